"""The batched LOBPCG solver written in Python on PyTorch, step for step as the C++ driver of
tarvel.linalg.lobpcg runs it (kernels, working state, Rayleigh-Ritz, convergence test and
compaction, driver), with the same repairs: exact per-pair residual norms in the convergence
test, Ritz values moving with their member, members solved by their start block leaving before
the first step, broken Cholesky factors counted as infinitely ill-conditioned, a budget of
max(8n, 2000) and the checks of A and k. It is the baseline of bench_lobpcg.py and the
reference of the kernels and the working state in tests/python/test_lobpcg_*.py."""
import torch
from torch import einsum
from torch.linalg import matrix_norm


def batch_diag(A):
    return torch.diagonal(A, dim1=-2, dim2=-1)


def solve_rayleigh_ritz(AS, S):
    S2 = S.mH @ S
    D = batch_diag(S2) ** -0.5
    R, info = torch.linalg.cholesky_ex(D[:, :, None] * S2 * D[:, :, None].mT)
    R_inv = torch.linalg.solve_triangular(
        R, torch.eye(R.shape[-1], dtype=S.dtype, device=S.device), upper=False)
    RD = R_inv * D[:, :, None].mH
    Theta, Z = torch.linalg.eigh(einsum("tab,tbc,tcd->tad", RD, S.mH @ AS, RD.mH))
    return Theta, RD.mH @ Z


def solve_svqb(U):
    U2 = U.mH @ U
    D = batch_diag(U2) ** -0.5
    Theta, Z = torch.linalg.eigh(D[:, :, None] * U2 * D[:, :, None].mT)
    return U @ (D[:, :, None] * Z * (Theta ** -0.5).to(dtype=U.dtype)[:, None, :])


def solve_ortho(U, V, tolerance_ortho=0.001, max_outer_iteration=30, max_inner_iteration=30,
                passes=None):
    """`passes`, a list when given, receives the number of inner passes of each outer pass."""
    Ueye = torch.diag_embed(torch.ones(U.shape[0], U.shape[-1], device=U.device, dtype=U.dtype))
    V_norm = matrix_norm(V)
    VT = V.mH
    VT_U = VT @ U
    term1 = 2 * tolerance_ortho * torch.ones(U.shape[0])
    i1 = 0
    while i1 < max_outer_iteration and torch.all(tolerance_ortho < term1):
        i1 += 1
        i2 = 0
        U = U - V @ VT_U
        term2 = matrix_norm(U.mH @ U - Ueye)
        while i2 < max_inner_iteration and torch.all(tolerance_ortho < term2):
            i2 += 1
            U = solve_svqb(U)
            term2 = matrix_norm(U.mH @ U - Ueye)
        if passes is not None:
            passes.append(i2)
        VT_U = VT @ U
        term1 = matrix_norm(VT_U) / V_norm
    return U


def ill_conditioned(R, info):
    broken = (info != 0) | ~torch.isfinite(R).flatten(1).all(1)
    eye = torch.eye(R.shape[-1], dtype=R.dtype, device=R.device).expand_as(R)
    cond = torch.linalg.cond(torch.where(broken[:, None, None], eye, R))
    return cond.masked_fill(broken, float("inf"))


def solve_rayleigh_ritz_mod(S, XP=False, tolerance_skip=1e36):
    k = S.n_v
    if XP:
        ST_S = S.XP.mH @ S.XP
        ST_AS = S.XP.mH @ S.AS[:, :, : S.n_2]
    else:
        ST_S, ST_AS = S.ST_S, S.ST_AS
    D = batch_diag(ST_S) ** -0.5
    R, info = torch.linalg.cholesky_ex(D[:, :, None] * ST_S * D[:, None, :])
    if tolerance_skip is not None and torch.all(tolerance_skip < ill_conditioned(R, info)):
        raise StopIteration("Breaking out of Rayleigh Ritz due to condition number")
    m = R.shape[-1]
    R_inv = torch.linalg.solve_triangular(
        R, torch.eye(m, dtype=S.dtype, device=S.device), upper=False)
    RD = R_inv * D[:, None, :]
    Theta, Z = torch.linalg.eigh(einsum("tab,tbc,tcd->tad", RD, ST_AS, RD.mH))
    Q1oT, _ = torch.linalg.qr(Z[:, :k, k:].mH)
    C = torch.zeros(ST_S.shape[0], m, 2 * k, dtype=S.dtype, device=S.device)
    M = D[:, :, None] * R_inv.mH
    C[:, :, :k] = M @ Z[:, :, :k]
    C[:, :, k:] = einsum("tbc,tcd,tde->tbe", M, Z[:, :, k:], Q1oT)
    return (Theta, C) if Theta.shape[1] == S.n_2 else (Theta[:, :k], C)


def solve_rayleigh_ritz_ortho(S):
    k = S.n_v
    ST_AS = einsum("tms,tsi,tij->tmj", S.S.mH, S.A, S.S)
    Theta, Z = torch.linalg.eigh(ST_AS)
    Q1oT, _ = torch.linalg.qr(Z[:, :k, k:].mH)
    C = torch.zeros(S.S.shape[0], S.S.shape[-1], S.n_2, dtype=S.dtype, device=S.device)
    C[:, :, :k] = Z[:, :, :k]
    C[:, :, k:] = Z[:, :, k:] @ Q1oT
    return Theta[:, :k], C


class SObject:
    def __init__(self, A, k):
        b, n = A.shape[0], A.shape[-1]
        self.n_v, self.n_2, self.n_s = k, 2 * k, 3 * k
        self.n_working = b
        self.index_map = {i: i for i in range(b)}
        self.device, self.dtype = A.device, A.dtype
        z = dict(device=A.device, dtype=A.dtype)
        self._A = A.clone()
        self._R = torch.zeros(b, n, k, **z)
        self._Theta = torch.zeros(b, 3 * k, **z)
        self._C = torch.zeros(b, 3 * k, 3 * k, **z)
        self._S = torch.zeros(b, n, 3 * k, **z)
        self._ST_S = torch.zeros(b, 3 * k, 3 * k, **z)
        self._ST_AS = torch.zeros(b, 3 * k, 3 * k, **z)
        self._AS = torch.zeros(b, n, 3 * k, **z)
        self._A_norm = matrix_norm(torch.randn(b, k, n, **z) @ A)
        self.update_pointers()
        self.X[:] = torch.randn(b, n, k, **z)
        self.AX[:] = self._A @ self.X
        Theta, C = solve_rayleigh_ritz(self.AX, self.X)
        self._Theta[:, :k] = Theta
        self._C[:, :k, :k] = C
        self.X[:] = self.X @ C
        self.AX[:] = self.AX @ C
        self.R[:] = self.AX - self.X * self._Theta[:, None, :k]
        self.W[:] = self.R
        self.P[:] = self.R
        self.AP[:] = self._A @ self.P
        self.eigenvectors = torch.zeros(b, n, k, **z)
        self.eigenvalues = torch.zeros(b, k, **z)
        self.gaussian_matrix = torch.randn(self.n_working, self.A.shape[1], k, **z)

    def update(self):
        C = self.C[:, :, : self.n_2]
        self.XP[:] = self.S @ C
        self.AXP[:] = self.AS @ C
        self.R[:] = self.AX - self.X * self.Theta[:, None, : self.n_v]

    def update_W(self, W):
        self.W[:] = W
        self.AS[:, :, self.n_2 :] = self.A @ W
        self.ST_S[:] = self.S.mH @ self.S
        self.ST_AS[:] = self.S.mH @ self.AS

    def update_pointers(self):
        w, k = self.n_working, self.n_v
        self.S, self.AS = self._S[:w], self._AS[:w]
        self.A_norm, self.R, self.A = self._A_norm[:w], self._R[:w], self._A[:w]
        self.ST_S, self.ST_AS = self._ST_S[:w], self._ST_AS[:w]
        self.X, self.P, self.W = self.S[:, :, :k], self.S[:, :, k : 2 * k], self.S[:, :, 2 * k :]
        self.XP = self.S[:, :, : 2 * k]
        self.AX, self.AP, self.AXP = self.AS[:, :, :k], self.AS[:, :, k : 2 * k], self.AS[:, :, : 2 * k]
        self.Theta, self.C = self._Theta[:w], self._C[:w]

    def update_converged(self, tolerance):
        k = self.n_v
        r = torch.linalg.vector_norm(self.R, dim=1)
        x = torch.linalg.vector_norm(self.X, dim=1)
        denominator = (self.A_norm[:, None] + self.Theta[:, :k].abs()) * x
        ratio = (r / denominator).masked_fill((r == 0) & (x > 0), 0)
        converged_indices = torch.nonzero(ratio.amax(1) < tolerance).squeeze(-1)
        if len(converged_indices) == 0:
            return False
        locations = [self.index_map[p.item()] for p in converged_indices]
        converged_cnt = len(converged_indices)
        least_ptr, least_idx, max_ptr = 0, converged_indices[0].item(), converged_cnt - 1
        self.eigenvectors[locations] = self.X[converged_indices]
        self.eigenvalues[locations] = self._Theta[converged_indices, :k]
        targets, moves = [], []
        w = self.n_working
        for idx in range(w - 1, w - converged_cnt - 1, -1):
            if least_idx > idx or least_ptr > max_ptr:
                break
            if idx == converged_indices[max_ptr]:
                max_ptr -= 1
                continue
            targets.append(least_idx)
            moves.append(idx)
            self.index_map[least_idx] = self.index_map[idx]
            least_ptr += 1
            if least_ptr >= converged_cnt:
                break
            least_idx = converged_indices[least_ptr].item()
        if moves:
            for t in (self._A, self._S, self._AS, self._A_norm, self._R, self._Theta):
                t[targets] = t[moves]
        self.n_working = w - converged_cnt
        self.update_pointers()
        return not self.n_working


def lobpcg(A, k=1, iterations=None, tolerance=None, ignore_exeception=False):
    if A.dim() != 3 or A.shape[-1] != A.shape[-2]:
        raise ValueError(f"lobpcg needs a batch of square matrices (b, n, n), got shape {tuple(A.shape)}")
    b, n = A.shape[0], A.shape[-1]
    if k < 0 or 3 * k > n:
        raise ValueError(f"lobpcg needs 0 <= 3k <= n, got k = {k} and n = {n}")
    if k == 0:
        return A.new_empty(b, 0).real, A.new_empty(b, n, 0)
    if iterations is None:
        iterations = max(n * 8, 2000)
    if tolerance is None:
        tolerance = 10.0 * torch.finfo(A.dtype).resolution
    S = SObject(A, k)
    useOrtho = False
    done = iterations > 0 and S.update_converged(tolerance)
    for i in range(iterations if not done else 0):
        if i == 0:
            Theta, C = solve_rayleigh_ritz_mod(S, XP=True)
            S.Theta[:, : 2 * k] = Theta
            S.C[:, : 2 * k, : 2 * k] = C
        elif useOrtho:
            Theta, C = solve_rayleigh_ritz_ortho(S)
            S.Theta[:, :k], S.C[:, :, : 2 * k] = Theta, C
        else:
            try:
                Theta, C = solve_rayleigh_ritz_mod(S)
                S.Theta[:, :k], S.C[:, :, : 2 * k] = Theta, C
            except StopIteration:
                S.W[:] = solve_ortho(S.R, S.XP)
                Theta, C = solve_rayleigh_ritz_ortho(S)
                S.Theta[:, :k], S.C[:, :, : 2 * k] = Theta, C
                useOrtho = True
        S.update()
        if S.update_converged(tolerance):
            break
        S.update_W(solve_ortho(S.R, S.XP) if useOrtho else S.R)
    if S.n_working:
        message = f"Max number of iterations reached with {S.n_working} unconverged slices"
        if not ignore_exeception:
            raise RuntimeError(message)
        positions = list(range(S.n_working))
        locations = [S.index_map[p] for p in positions]
        S.eigenvectors[locations] = S.X[positions]
        S.eigenvalues[locations] = S.Theta[positions, :k]
    return S.eigenvalues.real, S.eigenvectors
