import os
import signal
import subprocess
import sys
import threading
import time

import pytest
import torch

from tarvel.linalg import lobpcg as L
from tarvel.linalg.spectrum import eigenDecomp

from conftest import generator, hermitian, tolerance

DTYPES = [torch.float64, torch.complex128, torch.float32, torch.complex64]
EXACT = [torch.float64, torch.complex128]


def real_of(dtype):
    return {torch.complex64: torch.float32, torch.complex128: torch.float64}.get(dtype, dtype)


def block(b, n, m, dtype, seed=1):
    return torch.randn(b, n, m, dtype=dtype, generator=generator(seed))


def eye_like(b, m, dtype):
    return torch.eye(m, dtype=dtype).expand(b, m, m)


def close(a, b, dtype):
    return torch.allclose(a, b, **tolerance(dtype))


def orthonormal(Q, dtype):
    return close(Q.mH @ Q, eye_like(Q.shape[0], Q.shape[-1], dtype), dtype)


# ---- reference of solve_ortho: the loops written out with plain torch --------------------


def ref_svqb(U):
    U2 = U.mH @ U
    D = torch.diagonal(U2, dim1=-2, dim2=-1) ** -0.5
    Theta, Z = torch.linalg.eigh(D[:, :, None] * U2 * D[:, None, :])
    return U @ (D[:, :, None] * Z * (Theta**-0.5).to(U.dtype)[:, None, :])


def ref_ortho(U, V, tolerance_ortho=0.001, max_outer=30, max_inner=30):
    Ueye = torch.eye(U.shape[-1], dtype=U.dtype).expand(U.shape[0], -1, -1)
    V_norm = torch.linalg.matrix_norm(V)
    VT_U = V.mH @ U
    term1 = 2 * tolerance_ortho * torch.ones(U.shape[0])
    passes = []
    i1 = 0
    while i1 < max_outer and torch.all(tolerance_ortho < term1):
        i1 += 1
        i2 = 0
        U = U - V @ VT_U
        term2 = torch.linalg.matrix_norm(U.mH @ U - Ueye)
        while i2 < max_inner and torch.all(tolerance_ortho < term2):
            i2 += 1
            U = ref_svqb(U)
            term2 = torch.linalg.matrix_norm(U.mH @ U - Ueye)
        passes.append(i2)
        VT_U = V.mH @ U
        term1 = torch.linalg.matrix_norm(VT_U) / V_norm
    return U, passes


def ref_ortho_each(U, V, *args):
    """Every member on its own, as the kernel treats it."""
    results = [ref_ortho(U[i : i + 1], V[i : i + 1], *args) for i in range(U.shape[0])]
    return torch.cat([r[0] for r in results]), [r[1] for r in results]


def test_every_parameter_may_be_given_by_keyword():
    U = block(2, 6, 2, torch.float64)
    V = torch.linalg.qr(block(2, 6, 2, torch.float64, seed=3))[0]
    assert torch.equal(L.solve_ortho(U=U, V=V, tolerance_ortho=0.01), L.solve_ortho(U, V, 0.01))


# ---- batch_diag ---------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", [torch.float32, torch.complex128])
def test_batch_diag(dtype):
    A = block(3, 4, 4, dtype)
    d = L.batch_diag(A)
    assert d.dtype == dtype and d.shape == (3, 4)
    assert torch.equal(d, torch.diagonal(A, dim1=-2, dim2=-1))
    d.zero_()  # a fresh tensor: the batch is not written
    assert A.abs().min() > 0
    # Mapped over the leading dimension, a batch of vectors becomes diagonal matrices.
    v = block(3, 4, 1, dtype)[..., 0]
    assert torch.equal(L.batch_diag(v), torch.stack([torch.diag(r) for r in v]))


# ---- solve_rayleigh_ritz -----------------------------------------------------------------


@pytest.mark.parametrize("dtype", DTYPES)
def test_rayleigh_ritz_invariants(dtype):
    b, n, m = 3, 10, 4
    A = hermitian(b, n, n, dtype=dtype)
    S = block(b, n, m, dtype)
    Theta, C = L.solve_rayleigh_ritz(A @ S, S)
    assert Theta.dtype == real_of(dtype) and C.dtype == dtype
    assert Theta.shape == (b, m) and C.shape == (b, m, m)
    Q = S @ C
    assert orthonormal(Q, dtype)
    assert close(Q.mH @ A @ Q, torch.diag_embed(Theta).to(dtype), dtype)
    assert torch.all(Theta[:, 1:] >= Theta[:, :-1])
    # The Ritz values are those of A on the span of S.
    Qs = torch.linalg.qr(S)[0]
    assert close(Theta, torch.linalg.eigvalsh(Qs.mH @ A @ Qs), dtype)
    # Scaling the columns of S by positive factors leaves them unchanged.
    scale = torch.tensor([0.01, 1.0, 30.0, 7.0], dtype=real_of(dtype)).to(dtype)
    Theta2, _ = L.solve_rayleigh_ritz(A @ (S * scale), S * scale)
    assert close(Theta2, Theta, dtype)


def test_rayleigh_ritz_rank_deficient_block_is_not_reported_by_the_factorization():
    A = hermitian(2, 6, 6, dtype=torch.float64)
    S = block(2, 6, 3, torch.float64)
    S[:, :, 2] = S[:, :, 1]
    G = S.mT @ S
    D = torch.diagonal(G, dim1=-2, dim2=-1) ** -0.5
    assert torch.linalg.cholesky_ex(D[:, :, None] * G * D[:, None, :]).info.any()
    # The factor is used as returned; an error can only come from a later step.
    try:
        Theta, C = L.solve_rayleigh_ritz(A @ S, S)
    except torch.linalg.LinAlgError as error:
        assert str(error).startswith("linalg.eigh")
    else:
        assert Theta.shape == (2, 3) and C.shape == (2, 3, 3)


# ---- solve_svqb ---------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", DTYPES)
def test_svqb_orthonormal_same_span(dtype):
    U = block(3, 9, 3, dtype) * torch.tensor([1.0, 100.0, 0.01]).to(dtype)
    Q = L.solve_svqb(U)
    assert Q.dtype == dtype and Q.shape == U.shape
    assert orthonormal(Q, dtype)
    assert close(Q @ (Q.mH @ U), U, dtype)
    assert close(Q, ref_svqb(U), dtype)


# ---- solve_ortho --------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", DTYPES)
def test_ortho_orthogonal_to_V_and_orthonormal(dtype):
    V = torch.linalg.qr(block(3, 12, 4, dtype, seed=5))[0]
    U = block(3, 12, 2, dtype)
    Q = L.solve_ortho(U, V)
    assert Q.dtype == dtype and Q.shape == U.shape
    assert close(V.mH @ Q, torch.zeros(3, 4, 2, dtype=dtype), dtype)
    assert orthonormal(Q, dtype)


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(tolerance_ortho=0.0),
        dict(tolerance_ortho=-1.0),
        dict(max_outer_iteration=0),
        dict(max_outer_iteration=-3),
    ],
)
def test_ortho_without_a_pass_returns_the_argument(kwargs):
    U = block(2, 8, 2, torch.float64)
    V = torch.linalg.qr(block(2, 8, 2, torch.float64, seed=5))[0]
    assert L.solve_ortho(U, V, **kwargs) is U


@pytest.mark.parametrize(
    "tolerance,outer,inner",
    [(0.001, 30, 30), (0.001, 30, 0), (1e-30, 3, 2), (1e-30, 30, 30), (0.5, 1, 30)],
)
def test_ortho_follows_the_reference_loops(tolerance, outer, inner):
    V = torch.linalg.qr(block(3, 10, 3, torch.float64, seed=5))[0]
    U = block(3, 10, 2, torch.float64) * 50
    expected, _ = ref_ortho_each(U, V, tolerance, outer, inner)
    got = L.solve_ortho(U, V, tolerance, outer, inner)
    assert got is not U
    assert torch.allclose(got, expected, atol=1e-9)
    if inner == 0:  # only projected, never orthonormalized
        assert torch.allclose(got, U - V @ (V.mH @ U), atol=1e-9)
        assert not orthonormal(got, torch.float64)


def test_ortho_each_member_iterates_until_it_settles():
    V = torch.linalg.qr(block(2, 8, 2, torch.float64, seed=5))[0]
    U = block(2, 8, 2, torch.float64, seed=7) * 3
    # Member 0 is already orthonormal and orthogonal to its V; member 1 still needs passes.
    full = torch.linalg.qr(torch.cat([V[0], U[0]], dim=1))[0]
    U[0] = full[:, 2:]
    got = L.solve_ortho(U, V)
    assert torch.allclose(got[0], U[0], atol=1e-12)
    assert torch.allclose(got[1], ref_ortho(U[1:], V[1:])[0][0], atol=1e-12)
    assert orthonormal(got, torch.float64)
    assert torch.allclose(V.mT @ got, torch.zeros(2, 2, 2, dtype=torch.float64), atol=1e-12)


def test_ortho_zero_V_member_ends_after_one_pass():
    V = torch.linalg.qr(block(2, 8, 2, torch.float64, seed=5))[0]
    V[1] = 0
    U = block(2, 8, 2, torch.float64) * 3
    got = L.solve_ortho(U, V)
    expected, passes = ref_ortho_each(U, V)
    assert len(passes[1]) == 1  # the zero-V member stops after its first pass (NaN measure)
    assert torch.allclose(got, expected, atol=1e-10, equal_nan=True)
    assert orthonormal(got[:1], torch.float64)


# ---- SObject -------------------------------------------------------------------------------

STORAGE = {  # name: shape as a function of (b, n, k)
    "_A": lambda b, n, k: (b, n, n),
    "_R": lambda b, n, k: (b, n, k),
    "_Theta": lambda b, n, k: (b, 3 * k),
    "_C": lambda b, n, k: (b, 3 * k, 3 * k),
    "_S": lambda b, n, k: (b, n, 3 * k),
    "_ST_S": lambda b, n, k: (b, 3 * k, 3 * k),
    "_ST_AS": lambda b, n, k: (b, 3 * k, 3 * k),
    "_AS": lambda b, n, k: (b, n, 3 * k),
    "eigenvectors": lambda b, n, k: (b, n, k),
    "eigenvalues": lambda b, n, k: (b, k),
    "gaussian_matrix": lambda b, n, k: (b, n, k),
}
VIEWS = {  # name: (storage, column slice as a function of k)
    "S": ("_S", lambda k: slice(None)),
    "AS": ("_AS", lambda k: slice(None)),
    "R": ("_R", lambda k: slice(None)),
    "A": ("_A", lambda k: slice(None)),
    "ST_S": ("_ST_S", lambda k: slice(None)),
    "ST_AS": ("_ST_AS", lambda k: slice(None)),
    "X": ("_S", lambda k: slice(0, k)),
    "P": ("_S", lambda k: slice(k, 2 * k)),
    "W": ("_S", lambda k: slice(2 * k, 3 * k)),
    "XP": ("_S", lambda k: slice(0, 2 * k)),
    "AX": ("_AS", lambda k: slice(0, k)),
    "AP": ("_AS", lambda k: slice(k, 2 * k)),
    "AXP": ("_AS", lambda k: slice(0, 2 * k)),
    "Theta": ("_Theta", None),
    "C": ("_C", None),
    "A_norm": ("_A_norm", None),
}


@pytest.fixture(params=DTYPES, ids=str)
def state(request):
    dtype = request.param
    b, n, k = 4, 12, 2
    A = hermitian(b, n, n, dtype=dtype)
    A_before = A.clone()
    torch.manual_seed(1234)
    S = L.SObject(A, k)
    return dict(S=S, A=A, A_before=A_before, b=b, n=n, k=k, dtype=dtype)


def test_constructor_fields(state):
    S, A, b, n, k, dtype = (state[x] for x in ("S", "A", "b", "n", "k", "dtype"))
    assert (S.n_v, S.n_2, S.n_s, S.n_working) == (k, 2 * k, 3 * k, b)
    assert S.index_map == {i: i for i in range(b)}
    assert S.device == A.device and S.dtype == dtype
    for name, shape in STORAGE.items():
        t = getattr(S, name)
        assert t.dtype == dtype and t.shape == shape(b, n, k), name
    assert S._A_norm.dtype == real_of(dtype) and S._A_norm.shape == (b,)
    assert not S.X.requires_grad
    # The caller's matrices are copied, never written.
    assert torch.equal(S._A, A) and S._A.data_ptr() != A.data_ptr()


def test_constructor_invariants(state):
    S, A, b, n, k, dtype = (state[x] for x in ("S", "A", "b", "n", "k", "dtype"))
    X, theta = S.X, S.Theta[:, :k]
    assert orthonormal(X, dtype)
    assert close(X.mH @ A @ X, torch.diag_embed(theta), dtype)
    assert torch.all(theta.real[:, 1:] >= theta.real[:, :-1])
    assert not theta.is_complex() or torch.all(theta.imag == 0)
    assert close(S.AX, A @ X, dtype) and close(S.AP, A @ S.P, dtype)
    assert close(S.R, A @ X - X * theta[:, None, :], dtype)
    assert torch.equal(S.P, S.R) and torch.equal(S.W, S.R)
    # Zeros where nothing has been written yet.
    zero = [S._AS[:, :, 2 * k :], S._ST_S, S._ST_AS, S._Theta[:, k:], S._C[:, k:], S._C[:, :, k:]]
    zero += [S.eigenvectors, S.eigenvalues]
    assert all(torch.count_nonzero(z) == 0 for z in zero)


@pytest.mark.parametrize("dtype", [torch.float32, torch.complex128])
def test_constructor_draws(dtype):
    b, n, k = 3, 9, 2
    A = hermitian(b, n, n, dtype=dtype)
    torch.manual_seed(7)
    S1 = L.SObject(A, k)
    after = torch.get_rng_state()
    torch.manual_seed(7)
    S2 = L.SObject(A, k)
    for name in list(STORAGE) + ["_A_norm"]:
        assert torch.equal(getattr(S1, name), getattr(S2, name)), name
    # The three draws, in order and shape: sketch of the norms, start block, fixed sketch.
    torch.manual_seed(7)
    G0 = torch.randn(b, k, n, dtype=dtype)
    X0 = torch.randn(b, n, k, dtype=dtype)
    G = torch.randn(b, n, k, dtype=dtype)
    assert torch.equal(torch.get_rng_state(), after)
    assert torch.equal(S1.gaussian_matrix, G)
    assert close(S1._A_norm, torch.linalg.matrix_norm(G0 @ A), dtype)
    assert close(S1.X, X0 @ S1._C[:, :k, :k], dtype)


def ref_rayleigh_ritz(AS, S):
    S2 = S.mH @ S
    D = torch.diagonal(S2, dim1=-2, dim2=-1) ** -0.5
    R, _ = torch.linalg.cholesky_ex(D[:, :, None] * S2 * D[:, :, None].mT)
    R_inv = torch.linalg.solve_triangular(R, torch.eye(R.shape[-1], dtype=S.dtype), upper=False)
    RD = R_inv * D[:, :, None].mH
    Theta, Z = torch.linalg.eigh(torch.einsum("tab,tbc,tcd->tad", RD, S.mH @ AS, RD.mH))
    return Theta, RD.mH @ Z


def ref_state(A, k):
    """The constructor, update() and update_W(W) as plain torch steps on a dict of tensors."""
    b, n = A.shape[0], A.shape[-1]
    z = dict(dtype=A.dtype)
    t = dict(_A=A.clone())
    for name, shape in [("_R", (b, n, k)), ("_Theta", (b, 3 * k)), ("_C", (b, 3 * k, 3 * k))]:
        t[name] = torch.zeros(shape, **z)
    for name, shape in [("_S", (b, n, 3 * k)), ("_ST_S", (b, 3 * k, 3 * k))]:
        t[name] = torch.zeros(shape, **z)
    t["_ST_AS"], t["_AS"] = torch.zeros(b, 3 * k, 3 * k, **z), torch.zeros(b, n, 3 * k, **z)
    t["_A_norm"] = torch.linalg.matrix_norm(torch.randn(b, k, n, **z) @ A)
    S, AS, R, Theta = t["_S"], t["_AS"], t["_R"], t["_Theta"]
    X, AX = S[:, :, :k], AS[:, :, :k]
    X[:] = torch.randn(b, n, k, **z)
    AX[:] = t["_A"] @ X
    theta, C = ref_rayleigh_ritz(AX, X)
    Theta[:, :k] = theta
    t["_C"][:, :k, :k] = C
    X[:] = X @ C
    AX[:] = AX @ C
    R[:] = AX - X * Theta[:, None, :k]
    S[:, :, 2 * k :] = R
    S[:, :, k : 2 * k] = R
    AS[:, :, k : 2 * k] = t["_A"] @ S[:, :, k : 2 * k]
    t["gaussian_matrix"] = torch.randn(b, n, k, **z)

    def update():
        XP = S @ t["_C"][:, :, : 2 * k]
        AXP = AS @ t["_C"][:, :, : 2 * k]
        S[:, :, : 2 * k], AS[:, :, : 2 * k] = XP, AXP
        R[:] = AX - X * Theta[:, None, :k]

    def update_W(W):
        S[:, :, 2 * k :] = W
        AS[:] = t["_A"] @ S
        t["_ST_S"][:] = S.mH @ S
        t["_ST_AS"][:] = S.mH @ AS

    return t, update, update_W


@pytest.mark.parametrize("dtype", DTYPES)
def test_state_follows_the_steps_bit_for_bit(dtype):
    b, n, k = 3, 10, 2
    A = hermitian(b, n, n, dtype=dtype)
    torch.manual_seed(21)
    S = L.SObject(A, k)
    torch.manual_seed(21)
    ref, update, update_W = ref_state(A, k)

    def same():
        return [name for name, t in ref.items() if not torch.equal(getattr(S, name), t)]

    assert same() == []
    S.update_W(S.R)
    update_W(ref["_R"].clone())
    assert same() == []
    C = torch.randn(b, 3 * k, 3 * k, dtype=dtype)
    S.C[:] = C
    ref["_C"][:] = C
    S.update()
    update()
    assert same() == []


def test_requires_grad_input_is_read_only():
    A = hermitian(2, 8, 8, dtype=torch.float64).requires_grad_()
    S = L.SObject(A, 2)
    assert A.grad is None and A._version == 0
    assert orthonormal(S.X, torch.float64)


def test_views_share_storage(state):
    S, b, k = state["S"], state["b"], state["k"]
    for name, (store, cols) in VIEWS.items():
        view, base = getattr(S, name), getattr(S, store)
        assert view.shape[0] == b, name
        expected = base if cols is None else base[:, :, cols(k)]
        assert view.shape == expected.shape and torch.equal(view, expected), name
        assert view.data_ptr() == expected.data_ptr(), name
        assert view.storage().data_ptr() == base.storage().data_ptr(), name
    # Writes in either direction are seen on the other side.
    S.W[1, 2, 0] = 42
    assert S._S[1, 2, 2 * k] == 42
    S._AS[0, 0, k] = -3
    assert S.AP[0, 0, 0] == -3 and S.AXP[0, 0, k] == -3
    S.Theta[:, :k] = 9
    assert torch.all(S._Theta[:, :k] == 9)


def test_update_pointers_follows_n_working(state):
    S, k = state["S"], state["k"]
    snapshot = {name: getattr(S, name).clone() for name in STORAGE}
    S.n_working = 2
    S.update_pointers()
    for name, (store, _) in VIEWS.items():
        assert getattr(S, name).shape[0] == 2, name
    assert torch.equal(S.X, S._S[:2, :, :k])
    S.n_working = 0
    S.update_pointers()
    for name in VIEWS:
        assert getattr(S, name).shape[0] == 0, name
    for name, before in snapshot.items():
        assert torch.equal(getattr(S, name), before), name


def test_index_map_reads_the_working_state(state):
    S = state["S"]
    assert type(S.index_map) is dict and S.index_map == {0: 0, 1: 1, 2: 2, 3: 3}
    # Assigning a whole map replaces the entries the solver reads.
    S.index_map = {0: 3, 1: 1, 2: 2, 3: 0}
    assert S.index_map == {0: 3, 1: 1, 2: 2, 3: 0}
    with pytest.raises(ValueError, match="one entry for every position"):
        S.index_map = {0: 1}
    # Every object has a map of its own.
    other = L.SObject(state["A"], state["k"])
    assert other.index_map == {0: 0, 1: 1, 2: 2, 3: 3}


def test_storage_and_views_cannot_be_rebound(state):
    S = state["S"]
    for name in list(VIEWS) + [s for s in STORAGE] + ["_A_norm"]:
        with pytest.raises(AttributeError):
            setattr(S, name, torch.zeros(1))
    S.C[:] = 1  # writes into them still reach the storage
    assert torch.all(S._C == 1)


def test_update_ignores_W_when_its_rows_are_zero(state):
    S, A, b, n, k, dtype = (state[x] for x in ("S", "A", "b", "n", "k", "dtype"))
    g = generator(3)
    C = torch.randn(b, 3 * k, 3 * k, dtype=dtype, generator=g)
    C[:, 2 * k :] = 0
    theta = torch.randn(b, k, generator=g).sort(dim=1).values
    S.C[:] = C
    S.Theta[:, :k] = theta
    XP_old, AXP_old = S.XP.clone(), S.AXP.clone()
    # Garbage in the W block and the AW columns must not matter.
    S.W[:] = torch.randn(b, n, k, dtype=dtype, generator=g) * 1e3
    S._AS[:, :, 2 * k :] = 1e3
    S.update()
    C2 = C[:, : 2 * k, : 2 * k]
    assert close(S.XP, XP_old @ C2, dtype)
    assert close(S.AXP, AXP_old @ C2, dtype)
    assert close(S.AX, A @ S.X, dtype) and close(S.AP, A @ S.P, dtype)
    assert close(S.R, S.AX - S.X * theta.to(dtype)[:, None, :], dtype)


@pytest.mark.parametrize("dtype", EXACT)
def test_update_uses_the_old_basis_in_full(dtype):
    A = hermitian(3, 10, 10, dtype=dtype)
    S = L.SObject(A, 2)
    S.update_W(S.R.clone())
    g = generator(5)
    C = torch.randn(3, 6, 6, dtype=dtype, generator=g)
    S.C[:] = C
    basis, products = S.S.clone(), S.AS.clone()
    S.update()
    assert close(S.XP, basis @ C[:, :, :4], dtype)
    assert close(S.AXP, products @ C[:, :, :4], dtype)
    assert close(S.AXP, A @ S.XP, dtype)  # AW = A·W, so AX and AP follow X and P
    assert torch.equal(S.W, basis[:, :, 4:]) and torch.equal(S.AS[:, :, 4:], products[:, :, 4:])


def test_update_W(state):
    S, A, b, n, k, dtype = (state[x] for x in ("S", "A", "b", "n", "k", "dtype"))
    R = S.R.clone()
    S.update_W(S.R)
    assert torch.equal(S.W, R)
    assert close(S.AS[:, :, 2 * k :], A @ R, dtype)
    assert close(S.ST_S, S.S.mH @ S.S, dtype)
    assert close(S.ST_AS, S.S.mH @ A @ S.S, dtype)
    # A write straight into the W view leaves the products and the Gram pair as they were.
    pair = (S.AS.clone(), S.ST_S.clone(), S.ST_AS.clone())
    S.W[:] = 1
    assert all(torch.equal(a, b) for a, b in zip((S.AS, S.ST_S, S.ST_AS), pair))


def test_methods_work_on_the_working_rows_only(state):
    S, A, k, dtype = (state[x] for x in ("S", "A", "k", "dtype"))
    rest = {name: getattr(S, name)[2:].clone() for name in ("_S", "_AS", "_R", "_ST_S", "_ST_AS")}
    S.n_working = 2
    S.update_pointers()
    S.update_W(S.R.clone())
    S.C[:] = torch.eye(3 * k, dtype=dtype)
    S.update()
    assert S.X.shape[0] == 2
    assert close(S.AS, A[:2] @ S.S, dtype)
    for name, before in rest.items():
        assert torch.equal(getattr(S, name)[2:], before), name
    S.n_working = 0
    S.update_pointers()
    S.update()
    S.update_W(S.R)


@pytest.mark.parametrize("dtype", [torch.float32, torch.complex64])
def test_update_and_update_W_allocate_nothing(dtype):
    from torch.profiler import ProfilerActivity, profile

    S = L.SObject(hermitian(6, 16, 16, dtype=dtype), 2)
    R = S.R.clone()
    S.n_working = 4
    S.update_pointers()
    for step in (S.update, lambda: S.update_W(R[:4])):
        with profile(activities=[ProfilerActivity.CPU], profile_memory=True) as prof:
            step()
        assert [e.name for e in prof.events() if e.cpu_memory_usage > 0] == []


# ---- malformed calls, threads and interrupts --------------------------------------------------

SOBJECT_MALFORMED = {
    "A of rank 2": (lambda: torch.eye(6), 1, RuntimeError, r"SObject: A must be a 3-D tensor \(b, n, n\)"),
    "A not square": (lambda: torch.zeros(2, 6, 5), 1, RuntimeError, "6 by 5 matrices"),
    "A of integers": (lambda: torch.zeros(2, 6, 6, dtype=torch.long), 1, RuntimeError,
                      "floating point or complex tensor, but got torch.int64"),
    "3k > n": (lambda: hermitian(2, 6, 6, dtype=torch.float64), 3, ValueError, "3k <= n = 6.*got k = 3"),
    "k = 0": (lambda: hermitian(2, 6, 6, dtype=torch.float64), 0, ValueError, "1 <= k"),
    "A as a list": (lambda: [[1.0]], 1, TypeError, "argument 'A' must be Tensor, not list"),
}


@pytest.mark.parametrize("make, k, error, words", SOBJECT_MALFORMED.values(), ids=SOBJECT_MALFORMED.keys())
def test_malformed_working_states_are_not_built(make, k, error, words):
    with pytest.raises(error, match=words):
        L.SObject(make(), k)


def test_a_tolerance_that_is_not_a_number_is_a_type_error():
    with pytest.raises(TypeError, match="lobpcg\\(\\): argument 'tolerance' must be float or None, not str"):
        L.lobpcg(hermitian(2, 6, 6, dtype=torch.float64), tolerance="1e-6")


@pytest.mark.parametrize("W, words", [
    (torch.zeros(2, 9, 3, dtype=torch.float64), r"W must have the shape \(n_working, n, k\) = \[2, 9, 2\]"),
    (torch.zeros(2, 9, 2, dtype=torch.float32), "W must have the dtype of A, torch.float64, but got torch.float32"),
    (torch.zeros(9, 2, dtype=torch.float64), "W must be a 3-D tensor"),
])
def test_update_w_with_a_malformed_block_changes_nothing(W, words):
    torch.manual_seed(0)
    S = L.SObject(hermitian(2, 9, 9, dtype=torch.float64), 2)
    S.update_W(S.R)
    before = {name: getattr(S, name).clone() for name in ("_S", "_AS", "_ST_S", "_ST_AS")}
    with pytest.raises(RuntimeError, match=words):
        S.update_W(W)
    for name, value in before.items():
        assert torch.equal(getattr(S, name), value), name


INTERRUPTIBLE = {
    "solve_ortho": "L.solve_ortho(torch.randn(2, 30, 3, dtype=torch.float64), "
                   "torch.randn(2, 30, 2, dtype=torch.float64), 1e-30, 10**9, 1)",
    "lobpcg": "A = torch.randn(4, 30, 30, dtype=torch.float64); "
              "L.lobpcg(A + A.mT, k=2, iterations=10**9, tolerance=0.0)",
}


@pytest.mark.parametrize("call", INTERRUPTIBLE.values(), ids=INTERRUPTIBLE.keys())
def test_a_long_loop_stops_at_ctrl_c(call):
    code = f"import torch\nfrom tarvel.linalg import lobpcg as L\nprint('ready', flush=True)\n{call}\n"
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=os.environ.copy())
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert child.returncode != 0 and "KeyboardInterrupt" in err, err


@pytest.fixture
def one_thread():
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


def test_other_threads_run_while_a_kernel_runs(one_thread):
    # The kernel releases the GIL: a Python thread counts about as fast while the main thread
    # is inside one long solve_ortho as while it sleeps (holding the GIL, the call would
    # nearly freeze the count).
    count = [0]
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            count[0] += 1

    def rate(action):
        before, start = count[0], time.perf_counter()
        action()
        return (count[0] - before) / (time.perf_counter() - start)

    U = torch.randn(2, 40, 3, dtype=torch.float64)
    V = torch.randn(2, 40, 2, dtype=torch.float64)
    start = time.perf_counter()
    L.solve_ortho(U, V, 1e-30, 20, 1)
    passes = max(20, int(20 * 0.3 / (time.perf_counter() - start)))  # about 0.3 s
    worker = threading.Thread(target=counter)
    worker.start()
    try:
        sleeping = rate(lambda: time.sleep(0.3))
        solving = rate(lambda: L.solve_ortho(U, V, 1e-30, passes, 1))
    finally:
        stop.set()
        worker.join()
    assert solving > 0.2 * sleeping, (solving, sleeping)


# ---- Rayleigh-Ritz over the search basis ---------------------------------------------------


def snapshot(S):
    names = ["_A", "_S", "_AS", "_R", "_Theta", "_C", "_ST_S", "_ST_AS", "_A_norm"]
    return {name: getattr(S, name).clone() for name in names}


def unchanged(S, before):
    return [name for name, t in before.items() if not torch.equal(getattr(S, name), t)] == []


@pytest.mark.parametrize("dtype", DTYPES)
def test_rayleigh_ritz_over_the_basis(dtype):
    b, n, k = 3, 12, 2
    A = hermitian(b, n, n, dtype=dtype)
    torch.manual_seed(3)
    S = L.SObject(A, k)
    # Over [X | P], before any update_W: the stored Gram pair is still zero and not read.
    before = snapshot(S)
    Theta, C = L.solve_rayleigh_ritz_mod(S, XP=True)
    assert unchanged(S, before)
    assert Theta.dtype == real_of(dtype) and C.dtype == dtype
    assert Theta.shape == (b, 2 * k) and C.shape == (b, 2 * k, 2 * k)
    new = S.XP @ C
    assert orthonormal(new, dtype)
    X = new[:, :, :k]
    assert close(X.mH @ A @ X, torch.diag_embed(Theta[:, :k]).to(dtype), dtype)
    assert torch.all(Theta[:, 1:] >= Theta[:, :-1])
    Q = torch.linalg.qr(S.XP)[0]
    assert close(Theta, torch.linalg.eigvalsh(Q.mH @ A @ Q), dtype)

    # Over [X | P | W] with the pair that update_W stores (W = R = P would be singular).
    S.update_W(block(b, n, k, dtype, seed=9))
    before = snapshot(S)
    Theta, C = L.solve_rayleigh_ritz_mod(S)
    assert unchanged(S, before)
    assert Theta.shape == (b, k) and C.shape == (b, 3 * k, 2 * k)
    new = S.S @ C
    assert orthonormal(new, dtype)
    assert close(new[:, :, :k].mH @ A @ new[:, :, :k], torch.diag_embed(Theta).to(dtype), dtype)
    Q = torch.linalg.qr(S.S)[0]
    assert close(Theta, torch.linalg.eigvalsh(Q.mH @ A @ Q)[:, :k], dtype)

    # On an orthonormal basis whose stored pair is exact, both variants agree.
    S.S[:] = Q
    S.AS[:] = A @ Q
    S.update_W(S.W.clone())
    Theta_mod, _ = L.solve_rayleigh_ritz_mod(S)
    Theta_ortho, C_ortho = L.solve_rayleigh_ritz_ortho(S)
    assert Theta_ortho.shape == (b, k) and C_ortho.shape == (b, 3 * k, 2 * k)
    assert C_ortho.dtype == dtype and Theta_ortho.dtype == real_of(dtype)
    assert close(Theta_ortho, Theta_mod, dtype)
    assert orthonormal(S.S @ C_ortho, dtype)


@pytest.mark.parametrize("XP,columns", [(1, 4), ("yes", 4), ([], 2), (0, 2), (None, 2)])
def test_rayleigh_ritz_mod_tests_XP_for_truth(XP, columns):
    S = L.SObject(hermitian(2, 12, 12, dtype=torch.float64), 2)
    S.update_W(block(2, 12, 2, torch.float64))
    assert L.solve_rayleigh_ritz_mod(S, XP)[0].shape == (2, columns)


MESSAGE = "^Breaking out of Rayleigh Ritz due to condition number$"


def test_condition_test():
    A = hermitian(2, 12, 12, dtype=torch.float64)
    S = L.SObject(A, 2)
    S.update_W(block(2, 12, 2, torch.float64))
    # Condition numbers are at least 1, so 0.0 raises for a healthy basis; the object is left
    # as it was.
    before = snapshot(S)
    with pytest.raises(StopIteration, match=MESSAGE):
        L.solve_rayleigh_ritz_mod(S, tolerance_skip=0.0)
    with pytest.raises(StopIteration, match=MESSAGE):
        L.solve_rayleigh_ritz_mod(S, True, 0)
    assert unchanged(S, before)
    L.solve_rayleigh_ritz_mod(S, tolerance_skip=1e3)
    # A singular [X | P] in every member fails the factorization: infinitely ill-conditioned.
    S.P[:] = S.X
    with pytest.raises(StopIteration, match=MESSAGE):
        L.solve_rayleigh_ritz_mod(S, XP=True)
    # No test without a threshold; whatever the broken factor gives travels on.
    try:
        L.solve_rayleigh_ritz_mod(S, XP=True, tolerance_skip=None)
    except torch.linalg.LinAlgError:
        pass
    # One member healthy: no exception.
    S.P[1] = torch.linalg.qr(torch.randn(12, 2, dtype=torch.float64))[0]
    L.solve_rayleigh_ritz_mod(S, XP=True)


# ---- convergence test and compaction ---------------------------------------------------------


def ready(w, passing, n=8, k=1, dtype=torch.float64):
    """A working state of w members in which exactly the members at `passing` pass."""
    A = hermitian(w, n, n, dtype=dtype, seed=w)
    torch.manual_seed(w)
    S = L.SObject(A, k)
    S.R[passing] = 0  # an exactly zero residual beside a nonzero X passes at any tolerance
    return S, A


@pytest.mark.parametrize(
    "w,passing,moves,index_map",
    [
        (5, [0, 1, 3], {4: 0, 2: 1}, {0: 4, 1: 2, 2: 2, 3: 3, 4: 4}),
        (6, [1, 3, 5], {4: 1}, {0: 0, 1: 4, 2: 2, 3: 3, 4: 4, 5: 5}),
        (4, [3], {}, {0: 0, 1: 1, 2: 2, 3: 3}),
        (4, [0], {3: 0}, {0: 3, 1: 1, 2: 2, 3: 3}),
        (3, [0, 1, 2], {}, {0: 0, 1: 1, 2: 2}),
    ],
)
def test_compaction(w, passing, moves, index_map):
    S, A = ready(w, passing)
    before = snapshot(S)
    X = S.X.clone()
    done = S.update_converged(1e-14)
    left = w - len(passing)
    assert done == (left == 0) and S.n_working == left
    assert S.index_map == index_map
    assert all(getattr(S, name).shape[0] == left for name in VIEWS)
    # Each converged member is written at its batch index; the other rows stay zero.
    written = torch.zeros(w, dtype=torch.bool)
    written[passing] = True
    assert torch.equal(S.eigenvectors[passing], X[passing])
    assert torch.equal(S.eigenvalues[passing], before["_Theta"][passing, :1])
    assert torch.count_nonzero(S.eigenvectors[~written]) == 0
    # Rows move with their member: storage, norms and Ritz values; the rest stays.
    for name in ["_A", "_S", "_AS", "_A_norm", "_R", "_Theta"]:
        expected = before[name].clone()
        for source, target in moves.items():
            expected[target] = before[name][source]
        assert torch.equal(getattr(S, name), expected), name
    for name in ["_C", "_ST_S", "_ST_AS"]:
        assert torch.equal(getattr(S, name), before[name]), name
    for position in range(left):
        assert torch.equal(S.A[position], A[S.index_map[position]])


def test_nothing_passes_nothing_changes():
    S, _ = ready(4, [])
    before = snapshot(S)
    assert S.update_converged(1e-14) is False
    assert unchanged(S, before) and S.n_working == 4 and S.index_map == {i: i for i in range(4)}
    assert torch.count_nonzero(S.eigenvectors) == 0 and S.X.shape[0] == 4


def test_a_moved_member_is_written_at_its_batch_index():
    S, A = ready(5, [0, 1, 3])
    S.update_converged(1e-14)  # matrices 4 and 2 now work at positions 0 and 1
    S.R[0] = 0
    X = S.X[0].clone()
    assert S.update_converged(1e-14) is False
    assert torch.equal(S.eigenvectors[4], X) and S.index_map[0] == 2 and S.n_working == 1


@pytest.mark.parametrize("dtype", [torch.float64, torch.complex64])
def test_each_pair_against_its_own_ritz_value(dtype):
    S, A = ready(6, [], n=10, k=2, dtype=dtype)
    r = torch.linalg.vector_norm(S.R, dim=1)
    x = torch.linalg.vector_norm(S.X, dim=1)
    ratio = (r / ((S.A_norm[:, None] + S.Theta[:, :2].abs()) * x)).amax(1)
    # A member whose worst pair equals the tolerance fails; strictly below passes.
    tolerance = ratio.sort().values[3].item()
    passing = (ratio < tolerance).nonzero().squeeze(-1).tolist()
    assert len(passing) == 3
    S.update_converged(tolerance)
    assert S.n_working == 3
    assert sorted(S.index_map[p] for p in range(3)) == sorted(set(range(6)) - set(passing))


def test_the_test_of_a_member_does_not_depend_on_its_neighbours():
    S, _ = ready(2, [], n=10, k=1)
    r = torch.linalg.vector_norm(S.R[0], dim=0)
    tolerance = (r / ((S.A_norm[0] + S.Theta[0, 0].abs()) * torch.linalg.vector_norm(S.X[0]))).item()
    # A neighbour with huge Ritz values passes by its own denominator and lowers nobody else's
    # test value: member 0 still needs its own ratio below the tolerance.
    S.Theta[1] = 1e12
    S.update_converged(tolerance * 0.9999)
    assert S.n_working == 1 and S.index_map[0] == 0
    S.update_converged(tolerance * 1.0001)
    assert S.n_working == 0


# ---- the driver ------------------------------------------------------------------------------


def check_pairs(A, values, vectors, k, atol):
    """Ascending values equal to eigvalsh's lowest k and vectors that are their eigenvectors."""
    exact = torch.linalg.eigvalsh(A)[:, :k]
    assert torch.allclose(values, exact, atol=atol, rtol=0)
    residual = A @ vectors - vectors * values[:, None, :].to(A.dtype)
    assert residual.abs().max() < 100 * atol * max(1.0, exact.abs().max().item())
    assert torch.allclose(vectors.mH @ vectors, torch.eye(k, dtype=A.dtype).expand(A.shape[0], k, k), atol=1e-3)


@pytest.mark.parametrize("dtype", DTYPES)
def test_driver_finds_the_lowest_pairs(dtype):
    A = hermitian(40, 12, 12, dtype=dtype)
    A_before = A.clone()
    torch.manual_seed(0)
    pair = L.lobpcg(A)
    values, vectors = pair
    assert type(pair) is tuple and torch.equal(A, A_before)
    assert values.shape == (40, 1) and vectors.shape == (40, 12, 1)
    assert values.dtype == real_of(dtype) and vectors.dtype == dtype
    check_pairs(A, values, vectors, 1, 1e-12 if dtype in EXACT else 1e-4)


def test_results_follow_the_batch_order():
    # Scales far apart make the members converge in a scrambled order.
    A = hermitian(8, 10, 10, dtype=torch.float64) * torch.tensor([1, 1e-3, 1e3, 5, 1e2, 0.1, 7, 1e-2],
                                                       dtype=torch.float64)[:, None, None]
    torch.manual_seed(1)
    values, vectors = L.lobpcg(A, 2)
    check_pairs(A, values, vectors, 2, 1e-9)


@pytest.mark.parametrize("ignore", [False, 0, "", True, 1])
def test_budget_spent(ignore):
    from structlog.testing import capture_logs

    A = hermitian(5, 10, 10, dtype=torch.float64)
    torch.manual_seed(2)
    S = L.SObject(A, 2)
    torch.manual_seed(2)
    message = "Max number of iterations reached with 5 unconverged slices"
    with capture_logs() as logs:
        if ignore:
            values, vectors = L.lobpcg(A, 2, 0, None, ignore)
        else:
            with pytest.raises(RuntimeError, match=f"^{message}$"):
                L.lobpcg(A, 2, iterations=0, ignore_exeception=ignore)
    assert logs == [{"event": message, "log_level": "warning"}]
    if ignore:
        # The Rayleigh-Ritz pairs of the random start blocks, as the working state set them up.
        assert torch.equal(values, S.Theta[:, :2]) and torch.equal(vectors, S.X)


def test_warning_goes_through_the_module_logger_at_call_time(monkeypatch):
    events = []

    class Logger:
        def warning(self, *args, **kwargs):
            events.append((args, kwargs))

    monkeypatch.setattr(L, "logger", Logger())
    L.lobpcg(hermitian(3, 9, 9, dtype=torch.float64), 1, -4, None, True)
    assert events == [(("Max number of iterations reached with 3 unconverged slices",), {})]


def test_partial_convergence_with_ignore():
    from structlog.testing import capture_logs

    A = hermitian(30, 16, 16, dtype=torch.float64)
    torch.manual_seed(3)
    with capture_logs() as logs:
        values, vectors = L.lobpcg(A, 1, iterations=45, ignore_exeception=True)
    (event,) = logs
    left = int(event["event"].split(" with ")[1].split()[0])
    assert 0 < left < 30
    exact = torch.linalg.eigvalsh(A)[:, :1]
    accurate = ((values - exact).abs() < 1e-10).squeeze(1)
    assert accurate.sum() >= 30 - left
    # Every row is filled, the unconverged ones with their current blocks and own values.
    assert torch.all(torch.linalg.vector_norm(vectors, dim=1) > 0.99)
    rayleigh = (vectors.mH @ A @ vectors).squeeze(-1).squeeze(-1)
    assert torch.allclose(values.squeeze(1), rayleigh, atol=1e-8)


def test_a_zero_tolerance_is_used():
    with pytest.raises(RuntimeError, match="with 4 unconverged slices"):
        L.lobpcg(hermitian(4, 9, 9, dtype=torch.float64), 1, 30, 0.0)
    with pytest.raises(RuntimeError, match="with 4 unconverged slices"):
        L.lobpcg(hermitian(4, 9, 9, dtype=torch.float64), 1, 30, 0)


def test_stop_iteration_in_the_first_iteration_reaches_the_caller():
    # Every member's [X | P] is singular from the start: eight of nine eigenvalues are zero.
    n, k = 9, 3
    A = torch.diag_embed(torch.tensor([0.0] * (n - 1) + [1.0])).expand(4, n, n)
    torch.manual_seed(0)
    with pytest.raises(StopIteration, match=MESSAGE):
        L.lobpcg(A, k, iterations=1)


@pytest.mark.parametrize(
    "shape,k,match",
    [
        ((4, 9, 9), 4, "got k = 4 and n = 9"),
        ((4, 9, 9), -1, "got k = -1 and n = 9"),
        ((4, 2, 2), 1, "got k = 1 and n = 2"),
        ((9, 9), 1, r"got shape \(9, 9\)"),
        ((2, 4, 9, 9), 1, r"got shape \(2, 4, 9, 9\)"),
        ((3, 8, 9), 1, r"got shape \(3, 8, 9\)"),
        # 3k is not representable in 64 bits.
        ((4, 9, 9), (2**64 + 2) // 3, "got k = 6148914691236517206 and n = 9"),
    ],
)
def test_arguments_that_cannot_work_raise_before_any_draw(shape, k, match):
    A = torch.zeros(shape, dtype=torch.float64)
    state = torch.get_rng_state()
    with pytest.raises(ValueError, match=match):
        L.lobpcg(A, k)
    assert torch.equal(torch.get_rng_state(), state)


def test_a_nan_tolerance_raises_before_any_draw():
    state = torch.get_rng_state()
    with pytest.raises(ValueError, match="lobpcg: tolerance must be a number or None, but got nan"):
        L.lobpcg(hermitian(2, 6, 6), tolerance=float("nan"))
    assert torch.equal(torch.get_rng_state(), state)


NON_FINITE = [(torch.float32, float("nan")), (torch.float32, float("inf")),
              (torch.float64, -float("inf")), (torch.complex128, float("nan")),
              (torch.complex64, complex(0, float("inf")))]


@pytest.mark.parametrize("dtype, value", NON_FINITE)
@pytest.mark.parametrize("ignore", [False, True])
def test_a_non_finite_member_is_named_before_any_draw(dtype, value, ignore):
    A = hermitian(5, 9, 9, dtype=dtype)
    A[3, 4, 1] = value
    A[4, 0, 0] = value
    state = torch.get_rng_state()
    message = "lobpcg: A must be finite, but the matrix at batch index 3 has a NaN or infinite entry"
    with pytest.raises(ValueError, match=message):
        L.lobpcg(A, 2, ignore_exeception=ignore)
    with pytest.raises(ValueError, match=message):
        eigenDecomp(A, lobpcg_k=1)
    assert torch.equal(torch.get_rng_state(), state)


@pytest.mark.parametrize("dtype", [torch.float64, torch.complex64])
@pytest.mark.parametrize("b, k", [(3, 0), (0, 1), (0, 2)])
def test_an_empty_pair_returns_at_once(dtype, b, k):
    state = torch.get_rng_state()
    values, vectors = L.lobpcg(hermitian(b, 7, 7, dtype=dtype), k)
    assert values.shape == (b, k) and vectors.shape == (b, 7, k)
    assert values.dtype == real_of(dtype) and vectors.dtype == dtype
    assert torch.equal(torch.get_rng_state(), state)


# Scales far beyond the range in which the squares of a Gram matrix stay representable, beside
# an ordinary member; each member must be as accurate, against its own spectrum, as alone.
FAR_SCALES = {torch.float32: (1e-30, 1.0, 1e30), torch.complex64: (1e-30, 1.0, 1e30),
              torch.float64: (1e-160, 1.0, 1e200), torch.complex128: (1e-300, 1.0, 1e200)}


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("k", [1, 4])
def test_members_at_far_scales_are_solved_as_accurately_as_ordinary_ones(dtype, k):
    scales = FAR_SCALES[dtype]
    base = hermitian(8 * len(scales), 24, 24, dtype=dtype, seed=k)
    factor = torch.tensor(scales, dtype=real_of(dtype)).repeat_interleave(8)
    wide = torch.complex128 if dtype.is_complex else torch.float64
    exact = torch.linalg.eigvalsh(base.to(wide))[:, :k]
    spread = exact.abs().amax(1, keepdim=True)
    errors = []
    for A in (base[8:16], base * factor[:, None, None]):
        torch.manual_seed(2)
        values, vectors = L.lobpcg(A, k)
        rows = slice(8, 16) if A.shape[0] == 8 else slice(None)
        scale = factor[rows, None].double()
        errors.append(((values.double() / scale - exact[rows]) / spread[rows]).abs().max().item())
        # At each member's own scale: the norm of the residual would square it.
        V = vectors.to(wide)
        residual = (A.to(wide) * (1 / scale)[:, :, None]) @ V - V * (values.double() / scale).to(wide)[:, None, :]
        relative = torch.linalg.vector_norm(residual, dim=1) / spread[rows]
        assert relative.max().item() < (1e-4 if dtype in (torch.float32, torch.complex64) else 1e-12)
    ordinary, mixed = errors
    assert mixed <= max(4 * ordinary, 10 * torch.finfo(real_of(dtype)).eps)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("sign", [1, -1])
def test_a_member_far_from_the_ordinary_range_gives_the_bits_of_its_scaled_problem(dtype, sign):
    # Largest entries in [0.5, 1): the batch scaled by a far power of two is solved as the
    # batch itself, every product brought back exactly.
    A = hermitian(6, 12, 12, dtype=dtype)
    A = A / (1.01 * A.abs().amax(dim=(1, 2), keepdim=True))
    exponent = sign * (60 if dtype in (torch.float32, torch.complex64) else 400)
    results = []
    for batch in (A, A * 2.0**exponent):
        torch.manual_seed(9)
        results.append(L.lobpcg(batch, 2))
    (values, vectors), (far_values, far_vectors) = results
    assert torch.equal(far_vectors, vectors)
    assert torch.equal(far_values, values * 2.0**exponent)


@pytest.mark.parametrize("dtype", DTYPES)
def test_members_solved_by_their_start_block(dtype):
    n = 10
    A = hermitian(8, n, n, dtype=dtype)
    A[0] = 0
    A[1] = torch.eye(n)
    A[2] = 2 * torch.eye(n)
    A[3] = torch.diag(torch.arange(n, dtype=torch.float64).flip(0)).to(dtype)
    A[4] = torch.diag(torch.randn(n, dtype=torch.float64)).to(dtype)
    torch.manual_seed(4)
    values, vectors = L.lobpcg(A)
    assert not values.isnan().any() and not vectors.isnan().any()
    check_pairs(A, values, vectors, 1, 1e-12 if dtype in EXACT else 1e-4)


def test_a_member_alone_and_beside_large_scale_members():
    A = hermitian(16, 12, 12, dtype=torch.float64) * 1e6
    A[0] /= 1e6
    results = []
    for batch in (A[:1], A):
        torch.manual_seed(6)
        values, vectors = L.lobpcg(batch)
        residual = batch[0] @ vectors[0] - vectors[0] * values[0]
        results.append(torch.linalg.vector_norm(residual).item())
    assert max(results) < 1e-13


def test_float32_k1_does_not_pass_unconverged_blocks():
    # A random projection of the residual can be near zero for one column; the exact column
    # norms cannot.
    worst = 0.0
    for seed in range(2):
        A = hermitian(1000, 12, 12, dtype=torch.float32, seed=seed)
        torch.manual_seed(seed)
        values, vectors = L.lobpcg(A)
        A64, V, lam = A.double(), vectors.double(), values.double()
        r = torch.linalg.vector_norm(A64 @ V - V * lam[:, None, :], dim=1)
        norm = torch.linalg.matrix_norm(A64, ord=2)[:, None]
        worst = max(worst, (r / ((norm + lam.abs()) * torch.linalg.vector_norm(V, dim=1))).max().item())
    assert worst < 1e-3


@pytest.mark.parametrize("n", [8, 12, 16])
def test_default_budget_suffices_for_random_batches(n):
    A = hermitian(1000, n, n, dtype=torch.float64, seed=n)
    torch.manual_seed(n)
    values, vectors = L.lobpcg(A)
    check_pairs(A, values, vectors, 1, 1e-12)


def test_gil_is_released_while_iterating():
    import threading

    A = hermitian(400, 24, 24, dtype=torch.float64)
    ticks = []
    done = threading.Event()

    def solve():
        L.lobpcg(A, 2, iterations=30, ignore_exeception=True)
        done.set()

    worker = threading.Thread(target=solve)
    worker.start()
    while not done.is_set():
        ticks.append(None)
        done.wait(0.001)
    worker.join()
    assert len(ticks) > 5


def hard_batch(b, n, k, dtype, seed):
    """Random members with, in front, a member whose lowest eigenvalue is repeated k + 1 times,
    the zero matrix, 2·I, a diagonal matrix and a member scaled by 1e6."""
    A = hermitian(b, n, n, dtype=dtype, seed=seed)
    g = generator(seed)
    Q = torch.linalg.qr(torch.randn(n, n, dtype=dtype, generator=g))[0]
    values = torch.arange(1, n + 1, dtype=torch.float64)
    values[: k + 1] = -1
    A[0] = (Q * values.to(dtype)) @ Q.mH
    A[1] = 0
    A[2] = 2 * torch.eye(n)
    A[3] = torch.diag(torch.randn(n, dtype=torch.float64, generator=g)).to(dtype)
    A[4] *= 1e6
    return A


@pytest.mark.parametrize(
    "n,k,dtype",
    [(8, 2, torch.float32), (10, 3, torch.float64), (10, 3, torch.complex64),
     (16, 4, torch.float64), (16, 4, torch.float32), (16, 4, torch.complex128)],
)
def test_k_above_one_converges_with_defaults(n, k, dtype):
    # Once some pairs of a member converge, their residual columns are rounding noise inside
    # span[X | P]; the basis of that member loses rank. With k close to n / 3 that happens in
    # nearly every call.
    for seed in range(2):
        A = hard_batch(60, n, k, dtype, seed)
        torch.manual_seed(seed)
        values, vectors = L.lobpcg(A, k)
        exact = torch.linalg.eigvalsh(A.to(torch.complex128 if dtype.is_complex else torch.float64))
        scale = exact.abs().amax(-1, keepdim=True).clamp_min(1e-300)
        error = ((values.double() - exact[:, :k]) / scale).abs().max().item()
        assert error < (1e-13 if dtype in EXACT else 1e-5)
        assert not vectors.isnan().any()


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("n,k", [(12, 1), (10, 3)])
def test_per_member_loops_agree_with_the_batched_steps(dtype, n, k):
    # A contiguous batch of small matrices is iterated by hand-written per-member loops; the
    # same values laid out with other strides take the batched ATen steps. Same draws, so the
    # pairs agree to rounding (a member may converge one iteration apart).
    A = hermitian(30, n, n, dtype=dtype)
    strided = A.transpose(1, 2).contiguous().transpose(1, 2)
    assert torch.equal(strided, A) and not strided.is_contiguous()
    torch.manual_seed(5)
    values, vectors = L.lobpcg(A, k)
    torch.manual_seed(5)
    values_ref, vectors_ref = L.lobpcg(strided, k)
    atol = 1e-11 if dtype in EXACT else 1e-4
    assert torch.allclose(values, values_ref, rtol=0, atol=atol)
    projector = vectors @ vectors.mH
    assert torch.allclose(projector, vectors_ref @ vectors_ref.mH, rtol=0, atol=100 * atol)


@pytest.mark.parametrize("dtype", [torch.float64, torch.complex128])
@pytest.mark.parametrize("k", [1, 3, 5])
def test_large_matrices_pass_on_their_true_residual(dtype, k):
    # For k >= 2 at this size the driver multiplies A with the W block only in most iterations
    # and carries AX along by the Rayleigh-Ritz coefficients in between (k = 3 through the
    # per-member loops, k = 5 through the batched steps); k = 1 takes the whole product. Every
    # pair returned must still meet the tolerance with its true residual, measured as the
    # convergence test measures it (the sketched norm is redrawn from the same seed).
    b, n = 6, 136
    A = hermitian(b, n, n, dtype=dtype)
    A[0] *= 1e6
    torch.manual_seed(3)
    A_norm = torch.linalg.matrix_norm(torch.randn(b, k, n, dtype=dtype) @ A)
    torch.manual_seed(3)
    values, vectors = L.lobpcg(A, k)
    theta = values.to(dtype)
    r = torch.linalg.vector_norm(A @ vectors - vectors * theta[:, None, :], dim=1)
    x = torch.linalg.vector_norm(vectors, dim=1)
    ratio = r / ((A_norm[:, None] + values.abs()) * x)
    assert ratio.max() < 1e-14
    check_pairs(A, values, vectors, k, 1e-8 * A.abs().max().item())
