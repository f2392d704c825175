"""The kernels of tarvel.linalg.lobpcg: batch_diag, solve_rayleigh_ritz, solve_svqb and
solve_ortho, against bench/lobpcg_python.py, the same steps in Python."""
import pytest
import torch

from tarvel.linalg import lobpcg as L

import lobpcg_python as reference  # bench/lobpcg_python.py (conftest puts bench/ on the path)
from conftest import DTYPES, block, close, hermitian, orthonormal, real_of


def ref_ortho_each(U, V, *args):
    """Every member on its own, as the kernel treats it; with the inner passes of each member's
    outer passes."""
    passes = [[] for _ in range(U.shape[0])]
    Q = [reference.solve_ortho(U[i : i + 1], V[i : i + 1], *args, passes=passes[i])
         for i in range(U.shape[0])]
    return torch.cat(Q), passes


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
    assert close(Q, reference.solve_svqb(U), dtype)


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
    assert torch.allclose(got[1], reference.solve_ortho(U[1:], V[1:])[0], atol=1e-12)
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
