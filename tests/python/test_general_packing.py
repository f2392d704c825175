import inspect
import warnings

import numpy as np
import pytest
import torch

import tarvel.functions.general as G
from tarvel.constants import ctype

FUNCTIONS = [
    "construct_hermitian_matrix",
    "deconstruct_hermitian_matrix",
    "build_hamiltonian",
    "build_masked_hamiltonian",
    "build_hamiltonian_wavelet",
    "build_masked_hamiltonian_wavelet",
    "construct_operator_matrices_from_diagonals",
]


@pytest.fixture
def float64_default():
    old = torch.get_default_dtype()
    torch.set_default_dtype(torch.float64)
    yield
    torch.set_default_dtype(old)


def test_module_defines_its_functions_in_order_without_keyword_only_parameters():
    defined = [name for name in vars(G) if name in FUNCTIONS]
    assert defined == FUNCTIONS
    for name in FUNCTIONS:
        kinds = {p.kind for p in inspect.signature(getattr(G, name)).parameters.values()}
        assert kinds == {inspect.Parameter.POSITIONAL_OR_KEYWORD}, name
    params = inspect.signature(G.construct_operator_matrices_from_diagonals).parameters
    assert [(p.name, p.default) for p in params.values()][1:] == [
        ("device", "cpu"), ("randomize_scale", 1e-05), ("complex", True)]


# ---- packing ------------------------------------------------------------------------------

def index_orders(n):
    rows_first = torch.triu_indices(n, n, 1)
    columns_first = rows_first[:, torch.argsort(rows_first[1] * n + rows_first[0])]
    shuffled = rows_first[:, torch.randperm(rows_first.shape[1], generator=torch.Generator().manual_seed(5))]
    return {"rows": rows_first, "columns": columns_first, "shuffled": shuffled}


def hermitian(k, n, dtype, seed=0):
    M = torch.randn(k, n, n, dtype=dtype, generator=torch.Generator().manual_seed(seed))
    return M + M.mH


def packed_reference(diag, triu, idx):
    """The matrices a compact set stands for, entry by entry."""
    k, n = diag.shape
    H = torch.zeros(k, n, n, dtype=triu.dtype)
    for a in range(k):
        for i in range(n):
            H[a, i, i] = diag[a, i]
        for j in range(idx.shape[1]):
            r, c = idx[0, j], idx[1, j]
            H[a, r, c] = triu[a, j]
            H[a, c, r] = triu[a, j].conj()
    return H


@pytest.mark.parametrize("order", ["rows", "columns", "shuffled"])
@pytest.mark.parametrize("dtype", [torch.complex64, torch.float64])
def test_round_trip_in_each_index_order(order, dtype):
    n = 5
    idx = index_orders(n)[order]
    H = hermitian(3, n, dtype)
    diag, triu = G.deconstruct_hermitian_matrix(H, idx)
    assert diag.shape == (3, n) and not diag.is_complex()
    assert triu.shape == (3, n * (n - 1) // 2) and triu.dtype == dtype
    assert torch.equal(triu, H[:, idx[0], idx[1]])
    assert torch.equal(G.construct_hermitian_matrix(diag, triu, idx), H)


def test_orders_hold_the_same_values_each_in_its_own_column_order():
    n = 4
    orders = index_orders(n)
    H = hermitian(2, n, torch.complex128)
    by_pair = {}
    for idx in orders.values():
        _, triu = G.deconstruct_hermitian_matrix(H, idx)
        for j in range(idx.shape[1]):
            pair = (int(idx[0, j]), int(idx[1, j]))
            by_pair.setdefault(pair, []).append(triu[:, j])
    for values in by_pair.values():
        assert len(values) == 3 and all(torch.equal(v, values[0]) for v in values)


def test_compact_set_gives_hermitian_matrices_in_the_triangle_dtype():
    n = 4
    idx = index_orders(n)["shuffled"]
    diag = torch.randn(3, n)
    triu = torch.randn(3, idx.shape[1], dtype=torch.complex128)
    H = G.construct_hermitian_matrix(diag, triu, idx)
    assert H.dtype == torch.complex128 and H.shape == (3, n, n)
    assert torch.equal(H, H.mH)
    assert torch.equal(H, packed_reference(diag.to(torch.complex128), triu, idx))


def test_construct_returns_fresh_memory_and_takes_a_complex_diagonal_with_zero_imaginary_parts():
    idx = torch.triu_indices(3, 3, 1)
    diag = torch.tensor([[1 + 0j, 3, 4]], dtype=torch.complex64)
    triu = torch.zeros(1, 3, dtype=torch.complex64)
    H = G.construct_hermitian_matrix(diag, triu, idx)
    assert H[0, 0, 0] == 1
    H.zero_()
    assert diag[0, 0] == 1 and diag[0, 2] == 4


def test_non_hermitian_input_comes_back_with_mirrored_upper_triangle_and_real_diagonal():
    n = 4
    idx = index_orders(n)["columns"]
    M = torch.randn(2, n, n, dtype=torch.complex64)
    out = G.construct_hermitian_matrix(*G.deconstruct_hermitian_matrix(M, idx), idx)
    upper = torch.triu(M, 1)
    expected = upper + upper.mH + torch.diag_embed(M.diagonal(dim1=-2, dim2=-1).real.to(M.dtype))
    assert torch.equal(out, expected)


@pytest.mark.parametrize("dtype", [torch.complex64, torch.float32])
def test_deconstructed_diagonal_is_a_view_and_triangle_a_copy(dtype):
    H = hermitian(2, 3, dtype)
    original = H.clone()
    diag, triu = G.deconstruct_hermitian_matrix(H, torch.triu_indices(3, 3, 1))
    triu.zero_()
    assert torch.equal(H, original)
    diag[1, 2] = 42.0
    assert H[1, 2, 2] == 42.0
    if not dtype.is_complex:
        assert diag.data_ptr() == H.data_ptr() and diag.dtype == dtype


def test_packing_names_the_malformed_argument():
    idx = torch.triu_indices(3, 3, 1)
    with pytest.raises(RuntimeError, match="hermitian_matrices must be a 3-D tensor"):
        G.deconstruct_hermitian_matrix(torch.zeros(3, 3), idx)
    with pytest.raises(RuntimeError, match="triu_indices must have 2 columns"):
        G.construct_hermitian_matrix(torch.zeros(2, 3), torch.zeros(2, 2), idx)


# ---- operator sets around diagonals ---------------------------------------------------------

def operators_reference(diagonals, device="cpu", randomize_scale=1e-05, complex=True):
    """The loop of one draw per operator, written out."""
    data_type = ctype() if complex else torch.get_default_dtype()
    if not torch.is_tensor(diagonals):
        diagonals = torch.from_numpy(diagonals).to(dtype=data_type, device=device)
    dim, count = diagonals.shape
    out = []
    for i in range(count):
        m = torch.diag(diagonals[:, i])
        r = torch.randn((dim, dim), dtype=ctype() if complex else torch.get_default_dtype(),
                        device=device) * randomize_scale
        r = torch.triu(r, diagonal=1)
        m += r + r.conj().T
        out.append(m)
    return torch.stack(out)


CASES = {
    "array complex": (lambda: np.arange(6.0).reshape(3, 2), {}),
    "array real": (lambda: np.arange(12.0).reshape(4, 3), {"complex": False}),
    "array truthy": (lambda: np.ones((2, 4), dtype=np.int64), {"complex": "yes", "randomize_scale": 2.0}),
    "tensor complex": (lambda: torch.randn(5, 3).to(torch.complex64), {"randomize_scale": 0.1}),
    "tensor real falsy": (lambda: torch.randn(4, 2, dtype=torch.float64), {"complex": 0}),
    "dim 1": (lambda: np.array([[1.0, 2.0, 3.0]]), {}),
}


@pytest.mark.parametrize("default", [torch.float32, torch.float64])
@pytest.mark.parametrize("case", CASES)
def test_operators_match_the_per_operator_draws(case, default):
    make, kwargs = CASES[case]
    saved = torch.get_default_dtype()
    torch.set_default_dtype(default)
    try:
        check_against_reference(make, kwargs)
    finally:
        torch.set_default_dtype(saved)


def check_against_reference(make, kwargs):
    torch.manual_seed(7)
    got = G.construct_operator_matrices_from_diagonals(make(), **kwargs)
    after = torch.randn(3)
    torch.manual_seed(7)
    expected = operators_reference(make(), **kwargs)
    assert torch.equal(torch.randn(3), after)  # the same number of draws was taken
    assert got.dtype == expected.dtype and got.device == expected.device
    assert torch.equal(got, expected)


def test_array_of_the_edge_case_list_gives_complex_hermitian_operators():
    diagonals = np.array([[1.0, 4.0], [2.0, 5.0], [3.0, 6.0]])
    ops = G.construct_operator_matrices_from_diagonals(diagonals)
    assert ops.dtype == torch.complex64 and ops.shape == (2, 3, 3) and ops.device.type == "cpu"
    assert torch.equal(ops.diagonal(dim1=-2, dim2=-1).T, torch.from_numpy(diagonals).to(ops.dtype))
    assert torch.equal(ops, ops.mH)
    off = ops - torch.diag_embed(ops.diagonal(dim1=-2, dim2=-1))
    assert 0 < off.abs().max() < 1e-3
    real = G.construct_operator_matrices_from_diagonals(diagonals, complex=False)
    assert real.dtype == torch.float32 and torch.equal(real, real.mT)


def test_zero_scale_gives_the_diagonal_matrices_and_still_draws():
    diagonals = torch.randn(3, 4).to(torch.complex64)
    before = diagonals.clone()
    torch.manual_seed(1)
    ops = G.construct_operator_matrices_from_diagonals(diagonals, randomize_scale=0)
    after = torch.randn(2)
    assert torch.equal(ops, torch.diag_embed(diagonals.T))
    ops[0, 0, 0] = 9
    assert torch.equal(diagonals, before)
    torch.manual_seed(1)
    for _ in range(4):
        torch.randn(3, 3, dtype=torch.complex64)
    assert torch.equal(torch.randn(2), after)


def test_complex_flag_is_tested_again_for_each_operator():
    class Flag:
        calls = 0

        def __bool__(self):
            Flag.calls += 1
            return True

    G.construct_operator_matrices_from_diagonals(np.ones((2, 3)), complex=Flag())
    assert Flag.calls == 1 + 3


def test_a_map_entry_that_is_no_dtype_fails_at_the_draw(monkeypatch):
    import tarvel.constants

    monkeypatch.setitem(tarvel.constants.CTYPE_MAP, torch.get_default_dtype(), "complex64")
    with pytest.raises(TypeError, match=r"^randn\(\): argument 'dtype' must be torch.dtype, not str$"):
        G.construct_operator_matrices_from_diagonals(torch.ones(2, 2, dtype=torch.complex64))


def test_default_float64_gives_complex128(float64_default):
    torch.manual_seed(2)
    ops = G.construct_operator_matrices_from_diagonals(np.ones((3, 2)))
    torch.manual_seed(2)
    assert ops.dtype == torch.complex128
    assert torch.equal(ops, operators_reference(np.ones((3, 2))))


@pytest.mark.parametrize("diagonals, error, message", [
    (torch.ones(3), ValueError, "not enough values to unpack (expected 2, got 1)"),
    (np.ones((2, 2, 2)), ValueError, "too many values to unpack (expected 2)"),
    (torch.ones(3, 2), RuntimeError, "cannot hold the random part drawn in torch.complex64"),
    (np.ones((3, 0)), RuntimeError, "non-empty"),
    ([[1.0], [2.0]], TypeError, "expected np.ndarray"),
])
def test_malformed_diagonals_fail(diagonals, error, message):
    with pytest.raises(error) as info:
        G.construct_operator_matrices_from_diagonals(diagonals)
    assert message in str(info.value)


def test_real_tensor_with_complex_draws_fails_at_the_first_operator():
    torch.manual_seed(4)
    with pytest.raises(RuntimeError):
        G.construct_operator_matrices_from_diagonals(torch.ones(3, 5))
    after = torch.randn(2)
    torch.manual_seed(4)
    torch.randn(3, 3, dtype=torch.complex64)
    assert torch.equal(torch.randn(2), after)


@pytest.mark.skipif(torch.cuda.is_available(), reason="needs a build without CUDA")
def test_a_cuda_draw_fails_as_torch_randn_does_without_cuda():
    with pytest.raises(Exception) as expected:
        torch.randn((2, 2), device="cuda")
    with pytest.raises(type(expected.value)) as info:
        G.construct_operator_matrices_from_diagonals(torch.ones(2, 2, dtype=torch.complex64),
                                                     device="cuda")
    assert str(info.value) == str(expected.value)


# ---- malformed calls -------------------------------------------------------------------------

IDX3 = torch.triu_indices(3, 3, 1)
PACKING_MALFORMED = {
    "extra row of indices": ((torch.zeros(1, 3), torch.zeros(1, 3), torch.cat([IDX3, IDX3[:1]])), RuntimeError,
                             r"triu_indices must have 2 rows"),
    "float indices": ((torch.zeros(1, 3), torch.zeros(1, 3), IDX3.double()), RuntimeError,
                      "triu_indices must be an integer tensor, but got torch.float64"),
    "index out of range": ((torch.zeros(1, 3), torch.zeros(1, 3), torch.tensor([[0, 0, 1], [1, 3, 2]])),
                           ValueError, "must index matrices of side 3, but holds 3"),
    "pair on the diagonal": ((torch.zeros(1, 3), torch.ones(1, 3, dtype=torch.complex64),
                              torch.tensor([[0, 1, 2], [1, 2, 2]])), ValueError, r"pair 2 is \(2, 2\)"),
    "pair and its mirror": ((torch.zeros(1, 3), torch.ones(1, 3), torch.tensor([[0, 1, 1], [1, 0, 2]])),
                            ValueError, r"\(0, 1\) is listed twice"),
    "complex diagonal": ((torch.tensor([[1j, 0, 0]]), torch.zeros(1, 3, dtype=torch.complex64), IDX3),
                         ValueError, "diag must be real"),
    "triu rows differ": ((torch.zeros(2, 3), torch.zeros(1, 3), IDX3), RuntimeError,
                         "triu must have 2 rows, one per row of diag"),
    "triu as a list": ((torch.zeros(1, 3), [[0.0] * 3], IDX3), TypeError, "argument 'triu' must be Tensor"),
}


@pytest.mark.parametrize("args, error, words", PACKING_MALFORMED.values(), ids=PACKING_MALFORMED.keys())
def test_malformed_packing_calls_are_rejected(args, error, words):
    with pytest.raises(error, match=words):
        G.construct_hermitian_matrix(*args)


@pytest.mark.parametrize("scale", [float("nan"), float("inf"), -float("inf")])
def test_a_scale_that_is_not_finite_is_rejected(scale):
    with pytest.raises(ValueError, match="randomize_scale must be a finite number"):
        G.construct_operator_matrices_from_diagonals(np.ones((3, 2)), randomize_scale=scale)


def test_complex_diagonals_around_which_no_hermitian_operator_exists_are_rejected():
    with pytest.raises(ValueError, match="diagonals must be real"):
        G.construct_operator_matrices_from_diagonals(torch.tensor([[1j], [2.0]]))


@pytest.fixture
def warn_always():
    torch.set_warn_always(True)
    yield
    torch.set_warn_always(False)


def test_an_aten_warning_inside_a_call_reaches_python_warnings(warn_always):
    # A complex diagonal with zero imaginary parts, cast to a real triangle's dtype.
    diag = torch.tensor([[1 + 0j, 2, 3]])
    with pytest.warns(UserWarning, match="discards the imaginary part"):
        H = G.construct_hermitian_matrix(diag, torch.zeros(1, 3), IDX3)
    assert torch.equal(H, torch.diag_embed(torch.tensor([[1.0, 2, 3]])))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="discards the imaginary part"):
            G.construct_hermitian_matrix(diag, torch.zeros(1, 3), IDX3)
