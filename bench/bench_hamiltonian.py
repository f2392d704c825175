"""Plain and masked Hamiltonian builders against the same formulas written with torch.einsum.

T = 100 000 rows, K = 30 features, N = 8 and 32, complex64 operators, float32 data with 0 % and
10 % missing values. Prints medians and the ratio baseline / tarvel (> 1 means tarvel is faster).
"""
import torch

from _timing import median_time
from tarvel.constants import ctype
from tarvel.functions.general import build_hamiltonian, build_masked_hamiltonian


def einsum_plain(A, input):
    eye = torch.eye(A.shape[1], device=A.device, dtype=A.dtype)
    input = input.to(dtype=A.dtype)
    A2 = torch.einsum("kab,kbc->ac", A, A)
    xA = torch.einsum("kab,tk->tab", A, input)
    xsq = torch.einsum("ij,tk->tij", eye, input * input)
    return 0.5 * (A2[None, ...] - 2 * xA + xsq)


def einsum_masked(A, input):
    if torch.isnan(input).all(axis=1).any():
        raise ValueError("Input tensor contains all NaN rows")
    eye = torch.eye(A.shape[1], device=A.device, dtype=A.dtype)
    H = torch.zeros(input.size(0), A.size(-2), A.size(-1), device=A.device, dtype=A.dtype)
    any_nan_mask = torch.isnan(input).any(axis=1)
    H[~any_nan_mask] = einsum_plain(A, input[~any_nan_mask])
    if any_nan_mask.any():
        input_with_nans = input[any_nan_mask]
        mask = torch.ones(input_with_nans.shape).to(dtype=ctype(), device=A.device)
        mask[torch.isnan(input_with_nans)] = 0
        input_with_nans[torch.isnan(input_with_nans)] = 0
        A2 = torch.einsum("kab,kbc,tk->tac", A, A, mask)
        xA = torch.einsum("kab,tk,tk->tab", A, input_with_nans, mask)
        xsq = torch.einsum("ij,tk,tk->tij", eye, input_with_nans * input_with_nans, mask)
        H[any_nan_mask] = 0.5 * A2 - xA + 0.5 * xsq
    return H


def main():
    torch.manual_seed(0)
    T, K = 100_000, 30
    print(f"{'builder':<8} {'N':>3} {'T':>7} {'missing':>8} {'einsum s':>10} {'tarvel s':>10} {'ratio':>7}")
    for N in (8, 32):
        B = torch.randn(K, N, N, dtype=torch.complex64)
        A = 0.5 * (B + B.mH)
        for missing in (0.0, 0.1):
            # The einsum form of the masked terms materializes a (T', K, N, N) intermediate:
            # about 23 GB at N = 32, more than the machine has, so that case runs on 10 000 rows.
            rows = T if N * N * K * T * 8 < 4e9 or missing == 0.0 else 10_000
            x = torch.randn(rows, K)
            x[torch.rand(rows, K) < missing] = float("nan")
            x[torch.isnan(x).all(1), 0] = 1.0
            cases = [("masked", einsum_masked, build_masked_hamiltonian)]
            if missing == 0.0:
                cases.insert(0, ("plain", einsum_plain, build_hamiltonian))
            for name, baseline, ours in cases:
                base = median_time(baseline, A, x)
                mine = median_time(ours, A, x)
                print(f"{name:<8} {N:>3} {rows:>7} {missing:>8.0%} {base:>10.4f} {mine:>10.4f} {base / mine:>6.2f}x")


if __name__ == "__main__":
    main()
