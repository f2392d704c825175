
import pytest
import torch

from tarvel.functions.general import build_hamiltonian, build_masked_hamiltonian

from conftest import generator, hermitian, tolerance

NAN = float("nan")


def literal(A, x):
    """½ · Σ_k over the present features of (A_k − x_k · I)², one row at a time."""
    N = A.shape[-1]
    eye = torch.eye(N, dtype=A.dtype)
    out = []
    for row in x:
        H = torch.zeros(N, N, dtype=A.dtype)
        for k in range(len(row)):
            if not torch.isnan(row[k]):
                D = A[k] - row[k] * eye
                H = H + D @ D
        out.append(0.5 * H)
    return torch.stack(out) if out else torch.zeros(0, N, N, dtype=A.dtype)


OPERATOR_TYPES = [torch.complex64, torch.complex128, torch.float32, torch.float64]


@pytest.fixture(autouse=True)
def seed():
    torch.manual_seed(0)


def test_identity_example():
    H = build_hamiltonian(torch.eye(2)[None], torch.tensor([[3.0]]))
    assert torch.equal(H, 2 * torch.eye(2)[None])


@pytest.mark.parametrize("dtype", OPERATOR_TYPES)
@pytest.mark.parametrize("input_dtype", [torch.float32, torch.float64])
def test_plain_against_literal_formula(dtype, input_dtype):
    A = hermitian(3, 4, 4, dtype=dtype)
    x = torch.randn(5, 3, dtype=input_dtype)
    H = build_hamiltonian(A, x)
    assert H.dtype == dtype and H.device == A.device and H.shape == (5, 4, 4)
    torch.testing.assert_close(H, literal(A, x.to(dtype)), **tolerance(dtype))


@pytest.mark.parametrize("dtype", OPERATOR_TYPES)
@pytest.mark.parametrize("input_dtype", [torch.float32, torch.float64])
def test_masked_against_literal_formula(dtype, input_dtype):
    # Rows with and without missing values mixed, including a row whose only present value is 0.
    A = hermitian(3, 4, 4, dtype=dtype)
    x = torch.randn(6, 3, dtype=input_dtype)
    x[1, 0] = NAN
    x[3, 1:] = NAN
    x[4] = torch.tensor([NAN, 0.0, NAN])
    before = x.clone()
    H = build_masked_hamiltonian(A, x)
    assert H.dtype == dtype and H.shape == (6, 4, 4)
    torch.testing.assert_close(H, literal(A, x.to(dtype)), **tolerance(dtype))
    torch.testing.assert_close(H[4], 0.5 * A[1] @ A[1], **tolerance(dtype))
    assert torch.equal(x.isnan(), before.isnan()) and torch.equal(x.nan_to_num(), before.nan_to_num())


def test_masked_row_equals_plain_builder_on_reduced_operator_set():
    A = hermitian(4, 5, 5, dtype=torch.complex128)
    x = torch.randn(1, 4, dtype=torch.float64)
    x[0, 2] = NAN
    keep = [0, 1, 3]
    torch.testing.assert_close(build_masked_hamiltonian(A, x), build_hamiltonian(A[keep], x[:, keep]))


def test_masked_without_nan_equals_plain_exactly():
    A = hermitian(5, 3, 3, dtype=torch.complex64)
    x = torch.randn(7, 5)
    assert torch.equal(build_masked_hamiltonian(A, x), build_hamiltonian(A, x))


def test_plain_builder_spreads_nan_into_its_row_only():
    A = hermitian(2, 3, 3, dtype=torch.complex64)
    x = torch.tensor([[1.0, NAN], [0.5, 2.0]])
    H = build_hamiltonian(A, x)
    assert H[0].isnan().any() and not H[1].isnan().any()


@pytest.mark.parametrize(
    "x",
    [
        torch.tensor([[1.0, 2.0], [NAN, NAN]]),  # one row NaN throughout
        torch.zeros(3, 0),  # rows without feature columns
    ],
    ids=["all-nan-row", "no-features"],
)
def test_all_nan_rows_are_rejected_before_anything_else(x):
    malformed = torch.zeros(7)  # never reached
    with pytest.raises(ValueError, match="^Input tensor contains all NaN rows$"):
        build_masked_hamiltonian(malformed, x)


@pytest.mark.parametrize("builder", [build_hamiltonian, build_masked_hamiltonian])
def test_empty_batch(builder):
    A = hermitian(3, 4, 4, dtype=torch.complex64)
    H = builder(A, torch.zeros(0, 3))
    assert H.shape == (0, 4, 4) and H.dtype == torch.complex64


def test_results_are_fresh_and_inputs_unchanged():
    A = hermitian(3, 4, 4, dtype=torch.complex64)
    x = torch.randn(4, 3)
    x[0, 0] = NAN
    A0, x0 = A.clone(), x.clone()
    for builder in (build_hamiltonian, build_masked_hamiltonian):
        H = builder(A, x)
        H.zero_()
        assert torch.equal(A, A0) and torch.equal(x.nan_to_num(), x0.nan_to_num())
        assert torch.equal(x.isnan(), x0.isnan())


def test_shape_mismatch_is_the_tensor_library_error():
    with pytest.raises(RuntimeError):
        build_hamiltonian(hermitian(3, 4, 4, dtype=torch.complex64), torch.randn(2, 5))


def test_gradients_reach_operators_and_input_through_masked_rows():
    A = hermitian(3, 4, 4, dtype=torch.complex128).requires_grad_()
    x = torch.randn(4, 3, dtype=torch.float64)
    x[1, 2] = NAN
    x.requires_grad_()
    H = build_masked_hamiltonian(A, x)
    H.abs().pow(2).sum().backward()
    assert torch.isfinite(torch.view_as_real(A.grad)).all()
    assert torch.isfinite(x.grad).all() and x.grad[1, 2] == 0

    # Against the literal formula's gradient.
    A2 = A.detach().clone().requires_grad_()
    x2 = x.detach().clone().requires_grad_()
    literal(A2, x2.to(A2.dtype)).abs().pow(2).sum().backward()
    torch.testing.assert_close(A.grad, A2.grad)
    torch.testing.assert_close(x.grad, x2.grad.nan_to_num())


def einsum_masked(A, x):
    """The masked terms as three contractions over the whole batch."""
    m = (~x.isnan()).to(A.dtype)
    x = x.nan_to_num().to(A.dtype)
    eye = torch.eye(A.shape[-1], dtype=A.dtype)
    A2 = torch.einsum("kab,kbc,tk->tac", A, A, m)
    xA = torch.einsum("kab,tk->tab", A, x)
    xsq = torch.einsum("ij,tk->tij", eye, x * x)
    return 0.5 * A2 - xA + 0.5 * xsq


def with_missing_rows(T, K, rows_missing, seed=0):
    g = generator(seed)
    x = torch.randn(T, K, dtype=torch.float64, generator=g)
    rows = torch.randperm(T, generator=g)[:rows_missing]
    for i, t in enumerate(rows.tolist()):
        x[t, torch.randperm(K, generator=g)[: 1 + i % (K - 1)]] = NAN
    return x


# The masked builder forms every row's masked sum when more than half of the rows miss a value,
# and only those rows' otherwise; 3, 4 and 5 rows of 8 lie below, on and above that point.
@pytest.mark.parametrize("dtype", [torch.complex64, torch.complex128, torch.float64])
@pytest.mark.parametrize("rows_missing", [3, 4, 5])
@pytest.mark.parametrize("tracked", [False, True])
def test_masked_on_both_sides_of_the_switch(dtype, rows_missing, tracked):
    A = hermitian(4, 3, 3, dtype=dtype).requires_grad_(tracked)
    x = with_missing_rows(8, 4, rows_missing).to(torch.empty(0, dtype=dtype).real.dtype)
    x.requires_grad_(tracked)
    H = build_masked_hamiltonian(A, x)
    assert H.dtype == dtype and H.shape == (8, 3, 3)
    torch.testing.assert_close(H, literal(A.detach(), x.detach().to(dtype)), **tolerance(dtype))
    complete = ~x.detach().isnan().any(1)
    assert torch.equal(H[complete], build_hamiltonian(A, x[complete]))
    if tracked:
        H.abs().pow(2).sum().backward()
        A2 = A.detach().clone().requires_grad_()
        x2 = x.detach().clone().requires_grad_()
        literal(A2, x2.to(dtype)).abs().pow(2).sum().backward()
        torch.testing.assert_close(A.grad, A2.grad, **tolerance(dtype))
        torch.testing.assert_close(x.grad, x2.grad.nan_to_num(), **tolerance(dtype))


# Many rows: the masked sums are formed in blocks of rows, on either side of the switch.
@pytest.mark.parametrize("dtype", [torch.complex64, torch.complex128])
@pytest.mark.parametrize("T, K, N, rows_missing", [(40_000, 30, 2, 36_000), (10_000, 4, 16, 3_000)])
def test_masked_blocks_of_many_rows(dtype, T, K, N, rows_missing):
    A = hermitian(K, N, N, dtype=dtype)
    x = with_missing_rows(T, K, rows_missing).float()
    H = build_masked_hamiltonian(A, x)
    torch.testing.assert_close(H, einsum_masked(A, x))
    complete = ~x.isnan().any(1)
    assert torch.equal(H[complete], build_hamiltonian(A, x[complete]))


# ---- malformed calls -------------------------------------------------------------------------

A3 = torch.randn(3, 4, 4, dtype=torch.float64)
MALFORMED = {
    "input not a tensor": (A3, [[1.0, 2.0, 3.0]], TypeError, "argument 'input' must be Tensor, not list"),
    "A not a tensor": (None, torch.zeros(2, 3), TypeError, "argument 'A' must be Tensor, not NoneType"),
    "A of rank 2": (torch.zeros(4, 4), torch.zeros(2, 4), RuntimeError, "A must be a 3-D tensor"),
    "A not square": (torch.zeros(3, 4, 5), torch.zeros(2, 3), RuntimeError, "4 by 5 matrices"),
    "A of integers": (torch.zeros(3, 4, 4, dtype=torch.long), torch.zeros(2, 3), RuntimeError,
                      "must be float32, float64, complex64 or complex128, but got torch.int64"),
    "input of rank 1": (A3, torch.zeros(3), RuntimeError, "input must be a 2-D tensor"),
    "too few features": (A3, torch.zeros(2, 2), RuntimeError, "input must have 3 columns, one per operator of A"),
    "complex input, real A": (A3, torch.zeros(2, 3, dtype=torch.complex128), RuntimeError,
                              "imaginary part would be lost"),
}


@pytest.mark.parametrize("builder", [build_hamiltonian, build_masked_hamiltonian])
@pytest.mark.parametrize("A, x, error, words", MALFORMED.values(), ids=MALFORMED.keys())
def test_malformed_calls_name_the_argument(builder, A, x, error, words):
    with pytest.raises(error, match=words) as info:
        builder(A, x)
    if error is RuntimeError:
        assert str(info.value).startswith(builder.__name__ + ": ")


def test_the_all_nan_rule_still_comes_before_the_argument_checks():
    with pytest.raises(ValueError, match="^Input tensor contains all NaN rows$"):
        build_masked_hamiltonian(torch.zeros(2, 4), torch.full((2, 3), NAN))
    with pytest.raises(ValueError, match="^Input tensor contains all NaN rows$"):
        build_masked_hamiltonian(A3, torch.zeros(2, 0))


# A result of tens of MB is written into memory advised for huge pages when no gradient is
# tracked; it holds what the tracked (autograd) product gives.
@pytest.mark.parametrize("builder", [build_hamiltonian, build_masked_hamiltonian])
def test_large_untracked_result_equals_the_tracked_one(builder):
    A = hermitian(8, 16, 16, dtype=torch.complex64)
    x = with_missing_rows(20_000, 8, 12_000).float()
    if builder is build_hamiltonian:
        x = x.nan_to_num()
    H = builder(A, x)
    tracked = builder(A.clone().requires_grad_(), x).detach()
    assert H.numel() * H.element_size() > 16 << 20 and not H.requires_grad
    torch.testing.assert_close(H, tracked, rtol=0, atol=0)
