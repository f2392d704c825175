"""SObject, the working state of tarvel.linalg.lobpcg: its constructor, views, update,
update_W and update_pointers, the Rayleigh-Ritz steps over its search basis, and the convergence
test with its compaction."""
import pytest
import torch

from tarvel.linalg import lobpcg as L

import lobpcg_python as reference  # bench/lobpcg_python.py (conftest puts bench/ on the path)
from conftest import (DTYPES, EXACT, RAYLEIGH_RITZ_BREAK, block, close, generator, hermitian,
                      orthonormal, real_of)


# ---- constructor, views and updates ---------------------------------------------------------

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
    theta, C = reference.solve_rayleigh_ritz(AX, X)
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


# ---- malformed calls ------------------------------------------------------------------------

SOBJECT_MALFORMED = {
    "A of rank 2": (lambda: torch.eye(6), 1, RuntimeError, r"SObject: A must be a 3-D tensor \(b, n, n\)"),
    "A not square": (lambda: torch.zeros(2, 6, 5), 1, RuntimeError, "6 by 5 matrices"),
    "A of integers": (lambda: torch.zeros(2, 6, 6, dtype=torch.long), 1, RuntimeError,
                      "must be float32, float64, complex64 or complex128, but got torch.int64"),
    "3k > n": (lambda: hermitian(2, 6, 6, dtype=torch.float64), 3, ValueError, "3k <= n = 6.*got k = 3"),
    "k = 0": (lambda: hermitian(2, 6, 6, dtype=torch.float64), 0, ValueError, "1 <= k"),
    "A as a list": (lambda: [[1.0]], 1, TypeError, "argument 'A' must be Tensor, not list"),
}


@pytest.mark.parametrize("make, k, error, words", SOBJECT_MALFORMED.values(), ids=SOBJECT_MALFORMED.keys())
def test_malformed_working_states_are_not_built(make, k, error, words):
    with pytest.raises(error, match=words):
        L.SObject(make(), k)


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


def test_condition_test():
    A = hermitian(2, 12, 12, dtype=torch.float64)
    S = L.SObject(A, 2)
    S.update_W(block(2, 12, 2, torch.float64))
    # Condition numbers are at least 1, so 0.0 raises for a healthy basis; the object is left
    # as it was.
    before = snapshot(S)
    with pytest.raises(StopIteration, match=RAYLEIGH_RITZ_BREAK):
        L.solve_rayleigh_ritz_mod(S, tolerance_skip=0.0)
    with pytest.raises(StopIteration, match=RAYLEIGH_RITZ_BREAK):
        L.solve_rayleigh_ritz_mod(S, True, 0)
    assert unchanged(S, before)
    L.solve_rayleigh_ritz_mod(S, tolerance_skip=1e3)
    # A singular [X | P] in every member fails the factorization: infinitely ill-conditioned.
    S.P[:] = S.X
    with pytest.raises(StopIteration, match=RAYLEIGH_RITZ_BREAK):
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
