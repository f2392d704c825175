import pytest
import torch

from tarvel.functions.general import (build_hamiltonian, build_hamiltonian_wavelet,
                                      build_masked_hamiltonian_wavelet)

from conftest import generator, hermitian, tolerance

I, P, N, T = 5, 7, 4, 6


def close(a, b):
    return torch.allclose(a, b.to(a.dtype), **tolerance(a.dtype))


def operators(dtype, n=I, seed=0):
    return hermitian(n, N, N, dtype=dtype, seed=seed)


def data(rows=T, cols=P, seed=1, dtype=torch.float32):
    return torch.randn(rows, cols, generator=generator(seed), dtype=dtype)


def basis(seed=2, rows=I, cols=P):
    return torch.randn(rows, cols, generator=generator(seed))


def selection_basis():
    """Rows of the identity: orthonormal, and W·Wᵀ is exactly the identity."""
    return torch.eye(P)[[4, 0, 6, 2, 3]]


def reference(A, x, W, mask=None):
    """½ · Σ_p m_tp · (B_p − x_tp · I)² with B_p = Σ_i W_ip · A_i formed explicitly."""
    wide = torch.complex128 if A.is_complex() else torch.float64
    A, x, W = A.to(wide), x.to(torch.float64), W.to(wide)
    B = torch.einsum("ip,iab->pab", W, A)
    eye = torch.eye(N, dtype=wide)
    if mask is None:
        mask = torch.ones_like(x)
    x = torch.nan_to_num(x)
    D = B[None] - x[:, :, None, None] * eye  # (T, P, N, N)
    return 0.5 * torch.einsum("tp,tpab,tpbc->tac", mask.to(wide), D, D)


def kernel_reference(A, x, W, K):
    """½ · (Σ_ij K_ij A_i A_j − 2 Σ_i (W x)_i A_i + |x|² I), the expansion with a given kernel."""
    wide = torch.complex128 if A.is_complex() else torch.float64
    A, x, W, K = A.to(wide), x.to(wide), W.to(wide), K.to(wide)
    A2 = torch.einsum("ij,iab,jbc->ac", K, A, A)
    xA = torch.einsum("ip,tp,iab->tab", W, x, A)
    xsq = (x * x).sum(1)[:, None, None] * torch.eye(N, dtype=wide)
    return 0.5 * (A2 - 2 * xA + xsq)


# ---- plain builder ----------------------------------------------------------------------------

@pytest.mark.parametrize("dtype", [torch.complex64, torch.complex128, torch.float64])
@pytest.mark.parametrize("chunk_size", [None, 1, 2, 3, 5, 9])
def test_wavelet_hamiltonian_equals_the_explicit_operators(dtype, chunk_size):
    # I = 5 wavelets: chunks of 2 and 3 end with a shorter block, 5 and 9 form one block.
    A, x, W = operators(dtype), data(), basis()
    H = build_hamiltonian_wavelet(A, x, W, chunk_size=chunk_size)
    assert H.dtype == dtype and H.shape == (T, N, N)
    assert close(H, reference(A, x, W))


def test_chunked_sums_agree_with_the_whole_kernel():
    A, x, W = operators(torch.complex128), data(), basis()
    whole = build_hamiltonian_wavelet(A, x, W)
    for chunk_size in range(1, 8):
        assert close(build_hamiltonian_wavelet(A, x, W, None, chunk_size), whole)


@pytest.mark.parametrize("chunk_size", [None, 2])
def test_a_given_kernel_is_used_and_converted(chunk_size):
    A, x, W = operators(torch.complex64), data(), basis()
    K = torch.randn(I, I, dtype=torch.float64)
    H = build_hamiltonian_wavelet(A, x, W, K, chunk_size)
    assert close(H, kernel_reference(A, x, W, K))


def test_identity_kernel_wins_even_with_a_chunk_size():
    A, x, W = operators(torch.complex64), data(), selection_basis()
    default = build_hamiltonian_wavelet(A, x, W)
    # A chunk size of 0 would raise in the chunked case: the identity case never gets there.
    assert torch.equal(build_hamiltonian_wavelet(A, x, W, None, 0), default)
    assert torch.equal(build_hamiltonian_wavelet(A, x, W, torch.eye(I), 0), default)
    assert close(default, reference(A, x, W))
    # Within allclose's default tolerances is enough.
    near = torch.eye(I, dtype=torch.float64) + 1e-9
    assert close(build_hamiltonian_wavelet(A, x, W, near, 0), default)


@pytest.mark.parametrize("chunk_size, message", [
    (0, "range() arg 3 must not be zero"),
    (-1, "chunk_size"),
    (-3, "chunk_size"),
])
def test_chunk_sizes_that_form_no_block_raise(chunk_size, message):
    A, x, W = operators(torch.complex64), data(), basis()
    with pytest.raises(ValueError) as info:
        build_hamiltonian_wavelet(A, x, W, None, chunk_size)
    assert message in str(info.value)
    if chunk_size == 0:
        assert str(info.value) == message


def test_zero_rows_and_nan_spread():
    A, W = operators(torch.complex64), basis()
    assert build_hamiltonian_wavelet(A, data(rows=0), W).shape == (0, N, N)
    assert build_masked_hamiltonian_wavelet(A, data(rows=0), W).shape == (0, N, N)
    x = data()
    x[2, 3] = float("nan")
    H = build_hamiltonian_wavelet(A, x, W)
    assert torch.isnan(H[2]).all() and not torch.isnan(H[[0, 1, 3, 4, 5]]).any()


def test_single_wavelet_single_feature_is_the_plain_hamiltonian():
    A = operators(torch.complex128, n=3)
    x = data(cols=3, dtype=torch.float64)
    assert close(build_hamiltonian_wavelet(A, x, torch.eye(3)), build_hamiltonian(A, x))


# ---- masked builder ---------------------------------------------------------------------------

def with_missing(x, positions):
    x = x.clone()
    for t, p in positions:
        x[t, p] = float("nan")
    return x


MISSING = [(0, 1), (2, 0), (2, 6), (3, 4), (3, 5), (3, 6), (5, 2)]  # most rows
FEW_MISSING = [(1, 3), (4, 0), (4, 5)]


@pytest.mark.parametrize("missing", [MISSING, FEW_MISSING])
@pytest.mark.parametrize("dtype", [torch.complex64, torch.complex128, torch.float32, torch.float64])
def test_masked_rows_sum_over_their_present_features(dtype, missing):
    # Real operators and complex128 ones take the mask in their own dtype.
    A, W = operators(dtype), basis()
    x = with_missing(data(), missing)
    H = build_masked_hamiltonian_wavelet(A, x, W, None, 2)
    assert H.dtype == dtype
    assert close(H, reference(A, x, W, mask=(~torch.isnan(x)).double()))


def test_one_missing_feature_is_the_plain_builder_over_the_reduced_basis():
    A, x, W = operators(torch.complex64), data(), basis()
    p = 3
    xm = with_missing(x, [(1, p)])
    keep = [q for q in range(P) if q != p]
    H = build_masked_hamiltonian_wavelet(A, xm, W)
    reduced = build_hamiltonian_wavelet(A, x[1:2, keep], W[:, keep])
    assert close(H[1:2], reduced)
    # The identity term is the squared norm of the observed values alone.
    assert close(H[1:2], kernel_reference(A, x[1:2, keep], W[:, keep], W[:, keep] @ W[:, keep].T))


def test_masked_without_nan_is_exactly_the_plain_builder():
    A, x, W = operators(torch.complex64), data(), basis()
    K = W @ W.T
    for kernel, chunk_size in [(None, None), (K, 2), (None, 3)]:
        assert torch.equal(build_masked_hamiltonian_wavelet(A, x, W, kernel, chunk_size),
                           build_hamiltonian_wavelet(A, x, W, kernel, chunk_size))


def test_complete_rows_take_the_callers_kernel_and_chunk_size():
    A, W = operators(torch.complex128), basis()
    x = with_missing(data(), [(4, 2)])
    K = torch.randn(I, I, dtype=torch.float64)
    H = build_masked_hamiltonian_wavelet(A, x, W, K, 2)
    complete = [0, 1, 2, 3, 5]
    assert close(H[complete], kernel_reference(A, x[complete], W, K))
    # The row with a missing value uses its own kernel, not K.
    assert close(H[4:5], reference(A, x[4:5], W, mask=(~torch.isnan(x[4:5])).double()))


def test_plain_builder_runs_even_without_complete_rows():
    A, W = operators(torch.complex64), basis()
    x = with_missing(data(rows=2), [(0, 0), (1, 1)])
    with pytest.raises(ValueError, match="range"):
        build_masked_hamiltonian_wavelet(A, x, W, None, 0)


@pytest.mark.parametrize("x", [
    with_missing(data(rows=3), [(1, p) for p in range(P)]),
    torch.zeros(2, 0),
])
def test_all_nan_rows_raise_before_anything(x):
    with pytest.raises(ValueError) as info:
        build_masked_hamiltonian_wavelet(torch.zeros(1), x, torch.zeros(1))
    assert str(info.value) == "Input tensor contains all NaN rows"


def test_caller_tensors_are_unchanged():
    A, W = operators(torch.complex64), basis()
    x = with_missing(data(), MISSING)
    K = W @ W.T
    saved = [t.clone() for t in (A, x, W, K)]
    build_masked_hamiltonian_wavelet(A, x, W, K, 2)
    build_hamiltonian_wavelet(A, torch.nan_to_num(x), W, K, 2)
    for before, after in zip(saved, (A, x, W, K)):
        torch.testing.assert_close(after, before, rtol=0, atol=0, equal_nan=True)


@pytest.mark.parametrize("missing", [[(1, 2)], [(0, 0), (1, 2)]])
@pytest.mark.parametrize("dtype", [torch.float64, torch.complex128])
def test_gradients_flow_through_both_builders(dtype, missing):
    A = operators(dtype, n=3).requires_grad_()
    W = basis(rows=3, cols=4).double()
    x = with_missing(data(rows=3, cols=4, dtype=torch.float64), missing)
    assert torch.autograd.gradcheck(lambda a: build_hamiltonian_wavelet(a, torch.nan_to_num(x), W, None, 2), (A,))
    assert torch.autograd.gradcheck(lambda a: build_masked_hamiltonian_wavelet(a, x, W), (A,))


# 2, 3 and 4 rows of 6 with a missing value lie below, on and above the point where the masked
# builder forms every row's masked sum instead of only those rows'.
@pytest.mark.parametrize("rows_missing", [2, 3, 4])
@pytest.mark.parametrize("tracked", [False, True])
def test_masked_on_both_sides_of_the_switch(rows_missing, tracked):
    A = operators(torch.complex128).requires_grad_(tracked)
    W, K = basis(), torch.randn(I, I, dtype=torch.float64)
    x = with_missing(data(dtype=torch.float64), [(t, (2 * t) % P) for t in range(rows_missing)])
    x.requires_grad_(tracked)
    H = build_masked_hamiltonian_wavelet(A, x, W, K, 2)
    complete = ~torch.isnan(x.detach()).any(1)
    assert torch.equal(H[complete], build_hamiltonian_wavelet(A, x[complete], W, K, 2))
    rest = x.detach()[~complete]
    assert close(H[~complete], reference(A.detach(), rest, W, mask=(~torch.isnan(rest)).double()))
    if tracked:
        H.abs().pow(2).sum().backward()
        assert torch.isfinite(torch.view_as_real(A.grad)).all() and torch.isfinite(x.grad).all()
        assert (x.grad[torch.isnan(x.detach())] == 0).all()


# Many rows: the masked sums are formed in blocks of rows, on either side of the switch.
@pytest.mark.parametrize("rows, rows_missing", [(40_000, 36_000), (70_000, 32_000)])
def test_masked_blocks_of_many_rows(rows, rows_missing):
    A, W = operators(torch.complex128), basis()
    x = data(rows=rows, dtype=torch.float64)
    g = generator(3)
    picked = torch.randperm(rows, generator=g)[:rows_missing]
    x[picked, torch.randint(P, (rows_missing,), generator=g)] = float("nan")
    H = build_masked_hamiltonian_wavelet(A, x, W)
    complete = ~torch.isnan(x).any(1)
    assert torch.equal(H[complete], build_hamiltonian_wavelet(A, x[complete], W))
    rest = x[~complete]
    assert close(H[~complete], reference(A, rest, W, mask=(~torch.isnan(rest)).double()))


# ---- malformed calls -------------------------------------------------------------------------

def wavelet_case(**changes):
    args = dict(A=operators(torch.float64, n=3), input=data(cols=P), wavelet_basis=basis(rows=3))
    args.update(changes)
    return args


WAVELET_MALFORMED = {
    "identity kernel eye(1)": (wavelet_case(wavelet_kernel=torch.eye(1)), RuntimeError,
                               r"wavelet_kernel must be \(I, I\) = \(3, 3\).*shape \[1, 1\]"),
    "identity kernel eye(2)": (wavelet_case(wavelet_kernel=torch.eye(2)), RuntimeError, r"= \(3, 3\)"),
    "identity kernel eye(7)": (wavelet_case(wavelet_kernel=torch.eye(7)), RuntimeError, r"= \(3, 3\)"),
    "kernel as a list": (wavelet_case(wavelet_kernel=[[1.0]]), TypeError,
                         "argument 'wavelet_kernel' must be Tensor or None, not list"),
    "basis with a row too many": (wavelet_case(wavelet_basis=basis(rows=4)), RuntimeError,
                                  "wavelet_basis must have 3 rows, one per operator of A"),
    "basis with a feature too few": (wavelet_case(input=data(cols=P + 1)), RuntimeError,
                                     f"wavelet_basis must have {P + 1} columns, one per feature of input"),
    "complex basis, real A": (wavelet_case(wavelet_basis=basis(rows=3).to(torch.complex64)), RuntimeError,
                              "wavelet_basis is complex.*imaginary part would be lost"),
    "complex kernel, real A": (wavelet_case(wavelet_kernel=torch.eye(3, dtype=torch.complex64) * 2),
                               RuntimeError, "wavelet_kernel is complex"),
    "complex input, real A": (wavelet_case(input=data(cols=P).to(torch.complex64)), RuntimeError,
                              "input is complex"),
    "input of rank 1": (wavelet_case(input=torch.zeros(P)), RuntimeError, "input must be a 2-D tensor"),
    "A of rank 2": (wavelet_case(A=torch.eye(N)), RuntimeError, "A must be a 3-D tensor"),
}


@pytest.mark.parametrize("builder", [build_hamiltonian_wavelet, build_masked_hamiltonian_wavelet])
@pytest.mark.parametrize("args, error, words", WAVELET_MALFORMED.values(), ids=WAVELET_MALFORMED.keys())
def test_malformed_wavelet_calls_name_the_argument(builder, args, error, words):
    with pytest.raises(error, match=words):
        builder(**args)
