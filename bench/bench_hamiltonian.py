"""Plain and masked Hamiltonian builders against the same formulas written with torch.einsum,
and against their limits.

K = 30 features, N = 8 and 32, complex64 and complex128 operators, float32 data with 0 % and
10 % missing values (at 10 %, 96 % of the rows hold a NaN). T = 100 000 rows, or fewer where the
result would pass about 820 MB. Three tables, every compared call interleaved:

1. time: tarvel's median, and the median per-round ratio einsum / tarvel (> 1: tarvel faster).
   The einsum forms run on at most 20 000 rows (the masked terms materialize a (T', K, N, N)
   intermediate); the column "(rows)" gives the rows of that comparison.
2. limit: tarvel's time over three limits (>= 1, lower is closer). "GEMM into" is the bare
   product into a preallocated buffer: the (T, K) features times the (K, N·N) operators for the
   plain builder, the (T, 2K) coefficients [mask | values] times [A_k·A_k ; A_k] for the masked
   one (real view for complex operators); "GEMM new" is the same product into a fresh tensor;
   "clone" copies a tensor of the result's size into a fresh one. "GEMM new" and "clone" pay
   the first touch of fresh 4 KB pages, which on this machine costs far more than the GEMM; a
   builder writes a large result into memory advised for huge pages, so "GEMM into" is the
   limit it is measured against.
3. memory: peak resident growth of one masked call in a fresh process, as a multiple of the
   result's size (lower is better; 1.0 is the result alone).
"""
import subprocess
import sys

import torch

from _timing import interleaved_times, peak_growth
from tarvel.constants import ctype
from tarvel.functions.general import build_hamiltonian, build_masked_hamiltonian

K = 30
DTYPES = {"complex64": torch.complex64, "complex128": torch.complex128}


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
        # The mask in ctype() meets complex128 operators with a type error; it takes their
        # dtype then.
        mask_type = ctype() if A.dtype != torch.complex128 else A.dtype
        mask = torch.ones(input_with_nans.shape).to(dtype=mask_type, device=A.device)
        mask[torch.isnan(input_with_nans)] = 0
        input_with_nans[torch.isnan(input_with_nans)] = 0
        A2 = torch.einsum("kab,kbc,tk->tac", A, A, mask)
        xA = torch.einsum("kab,tk,tk->tab", A, input_with_nans, mask)
        xsq = torch.einsum("ij,tk,tk->tij", eye, input_with_nans * input_with_nans, mask)
        H[any_nan_mask] = 0.5 * A2 - xA + 0.5 * xsq
    return H


def itemsize(dtype):
    return torch.empty((), dtype=dtype).element_size()


def rows_for(N, dtype):
    """100 000 rows, or as many as keep the result near 820 MB."""
    return min(100_000, int(820e6 // (N * N * itemsize(dtype))))


def operands(N, dtype, rows, missing):
    torch.manual_seed(0)
    B = torch.randn(K, N, N, dtype=dtype)
    A = 0.5 * (B + B.mH)
    x = torch.randn(rows, K)
    x[torch.rand(rows, K) < missing] = float("nan")
    x[torch.isnan(x).all(1), 0] = 1.0
    return A, x


def limit_calls(A, x, masked):
    """The bare GEMM of the builder's size into a preallocated buffer and into a fresh tensor,
    and a clone of a tensor of the result's size."""
    rows, N = x.shape[0], A.shape[-1]
    real = torch.view_as_real(A).reshape(K, -1)
    factor = torch.cat([real, real]) if masked else real
    coef = torch.randn(rows, factor.shape[0], dtype=real.dtype)
    buffer = torch.empty(rows, factor.shape[1], dtype=real.dtype)
    result = torch.empty(rows, N, N, dtype=A.dtype)
    return [lambda: torch.mm(coef, factor, out=buffer), lambda: torch.mm(coef, factor),
            lambda: result.clone()]


def peak_child(N, dtype_name, missing):
    dtype = DTYPES[dtype_name]
    A, x = operands(N, dtype, rows_for(N, dtype), missing)
    growth = peak_growth(build_masked_hamiltonian, A, x,
                         warm_up=lambda: build_masked_hamiltonian(A, x[:2000]))
    print(growth / (x.shape[0] * N * N * itemsize(dtype)))


def main():
    print(f"threads: {torch.get_num_threads()}")
    print("1.-2. time and limit (interleaved medians; einsum/tarvel > 1: tarvel faster;"
          " tarvel / limit >= 1: lower is closer to the limit)")
    print(f"{'builder':<8} {'N':>3} {'dtype':<11} {'missing':>7} {'rows':>7} {'tarvel s':>9}"
          f" {'einsum/tarvel':>13} {'(rows)':>7} {'/GEMM into':>11} {'/GEMM new':>11} {'/clone':>12}")
    memory = []
    for N in (8, 32):
        for dtype_name, dtype in DTYPES.items():
            rows = rows_for(N, dtype)
            for missing in (0.0, 0.1):
                A, x = operands(N, dtype, rows, missing)
                cases = [("masked", einsum_masked, build_masked_hamiltonian, True)]
                if missing == 0.0:
                    cases.insert(0, ("plain", einsum_plain, build_hamiltonian, False))
                for name, baseline, ours, masked in cases:
                    (mine, *_), (_, *to_limits) = interleaved_times(
                        [lambda: ours(A, x)] + limit_calls(A, x, masked), repeat=5)
                    # The einsum forms run on at most 20 000 rows (their time grows with the
                    # rows, and the masked terms take T'·K·N·N entries of A's dtype).
                    e_rows = min(rows, 20_000)
                    xe = x[:e_rows]
                    _, (_, speedup) = interleaved_times(
                        [lambda: ours(A, xe), lambda: baseline(A, xe)], repeat=3)
                    limits = " ".join(f"{1 / r:>{w - 1}.2f}x" for r, w in zip(to_limits, (11, 11, 12)))
                    print(f"{name:<8} {N:>3} {dtype_name:<11} {missing:>7.0%} {rows:>7} {mine:>9.4f}"
                          f" {speedup:>12.2f}x {e_rows:>7} {limits}")
                out = subprocess.run(
                    [sys.executable, __file__, "--peak", str(N), dtype_name, str(missing)],
                    check=True, capture_output=True, text=True).stdout
                memory.append((N, dtype_name, missing, float(out)))
    print()
    print("3. memory: peak growth of one build_masked_hamiltonian call / result size"
          " (fresh process; lower is better)")
    print(f"{'N':>3} {'dtype':<11} {'missing':>7} {'peak/result':>11}")
    for N, dtype_name, missing, ratio in memory:
        print(f"{N:>3} {dtype_name:<11} {missing:>7.0%} {ratio:>10.2f}x")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--peak"]:
        peak_child(int(sys.argv[2]), sys.argv[3], float(sys.argv[4]))
    else:
        main()
