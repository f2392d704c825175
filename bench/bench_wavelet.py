"""Wavelet Hamiltonian builders against the same formulas written with torch.einsum, and
against their limits.

T = 20 000 rows, P = 64 raw features, I = 16 wavelets, N = 16, complex64 and complex128
operators, float32 data. Cases: identity kernel (orthonormal rows), whole kernel, chunked kernel
(chunk 5, so the last block is shorter), and the masked builder with 0 % and 10 % missing values
(at 10 %, nearly every row holds a NaN). Every compared call is interleaved; ratios are medians
of per-round ratios.

1. time: tarvel's median, and einsum / tarvel (> 1: tarvel faster).
2. limit: tarvel's time over three limits (>= 1, lower is closer): "GEMM into" is the bare
   product into a preallocated buffer, "GEMM new" the same into a fresh tensor, on the
   operators' real view: (T, I) coefficients
   times (I, N·N) for the plain builder, (T, I(I+1)/2 + I) times (I(I+1)/2 + I, N·N) for the
   masked one with missing values (row kernels over the operator pairs, and the transformed
   values); "clone" copies a tensor of the result's size into a fresh one.
3. memory: peak resident growth of one masked call in a fresh process, as a multiple of the
   result's size (lower is better).
"""
import subprocess
import sys

import torch

from _timing import interleaved_times, peak_growth
from tarvel.constants import ctype
from tarvel.functions.general import build_hamiltonian_wavelet, build_masked_hamiltonian_wavelet


T, P, I, N = 20_000, 64, 16, 16
DTYPES = {"complex64": torch.complex64, "complex128": torch.complex128}


def einsum_wavelet(A, input, wavelet_basis, wavelet_kernel=None, chunk_size=None):
    eye = torch.eye(A.shape[1], device=A.device, dtype=A.dtype)
    input = input.to(dtype=A.dtype)
    wavelet_basis = wavelet_basis.to(dtype=A.dtype)
    if wavelet_kernel is None:
        wavelet_kernel = torch.einsum("ip,jp->ij", wavelet_basis, wavelet_basis)
    wavelet_kernel = wavelet_kernel.to(dtype=A.dtype)
    input_transformed = torch.einsum("ip,tp->ti", wavelet_basis, input)
    if torch.allclose(wavelet_kernel, torch.eye(wavelet_kernel.shape[0], dtype=wavelet_kernel.dtype,
                                                device=wavelet_kernel.device)):
        A2 = torch.einsum("iab,ibc->ac", A, A)
    elif chunk_size is None:
        A2 = torch.einsum("iab,jbc,ij->ac", A, A, wavelet_kernel)
    else:
        A2 = torch.zeros((A.shape[1], A.shape[2]), device=A.device, dtype=A.dtype)
        num_wavelets = A.shape[0]
        for i in range(0, num_wavelets, chunk_size):
            end_i = min(i + chunk_size, num_wavelets)
            A2 += torch.einsum("iab,jbc,ij->ac", A[i:end_i], A, wavelet_kernel[i:end_i])
    xA = torch.einsum("iab,ti->tab", A, input_transformed)
    xsq = torch.einsum("ab,tn->tab", eye, input * input)
    return 0.5 * (A2[None, ...] - 2 * xA + xsq)


def einsum_masked_wavelet(A, input, wavelet_basis, wavelet_kernel=None, chunk_size=None):
    if torch.isnan(input).all(axis=1).any():
        raise ValueError("Input tensor contains all NaN rows")
    eye = torch.eye(A.shape[1], device=A.device, dtype=A.dtype)
    H = torch.zeros(input.size(0), A.size(-2), A.size(-1), device=A.device, dtype=A.dtype)
    any_nan_mask = torch.isnan(input).any(axis=1)
    H[~any_nan_mask] = einsum_wavelet(A=A, input=input[~any_nan_mask], wavelet_basis=wavelet_basis,
                                      wavelet_kernel=wavelet_kernel, chunk_size=chunk_size)
    if any_nan_mask.any():
        input_with_nans = input[any_nan_mask].to(dtype=A.dtype)
        # The mask in ctype() meets complex128 operators with a type error; it takes their
        # dtype then.
        mask_type = ctype() if A.dtype != torch.complex128 else A.dtype
        mask = torch.ones(input_with_nans.shape).to(dtype=mask_type, device=A.device)
        mask[torch.isnan(input_with_nans)] = 0
        input_with_nans[torch.isnan(input_with_nans)] = 0
        W = wavelet_basis.to(dtype=A.dtype)
        y = torch.einsum("ip,tp,tp->ti", W, input_with_nans, mask)
        K = torch.einsum("ip,jp,tp->tij", W, W, mask)
        A2 = torch.einsum("iab,jbc,tij->tac", A, A, K)
        xA = torch.einsum("iab,ti->tab", A, y)
        xsq = torch.einsum("ij,tp,tp->tij", eye, input_with_nans * input_with_nans, mask)
        H[any_nan_mask] = 0.5 * A2 - xA + 0.5 * xsq
    return H


def operands(dtype):
    torch.manual_seed(0)
    B = torch.randn(I, N, N, dtype=dtype)
    A = 0.5 * (B + B.mH)
    x = torch.randn(T, P)
    orthonormal = torch.eye(P)[torch.randperm(P)[:I]]
    general = torch.randn(I, P) / P ** 0.5
    x_missing = x.clone()
    x_missing[torch.rand(T, P) < 0.1] = float("nan")
    return A, x, orthonormal, general, x_missing


def cases(dtype):
    A, x, orthonormal, general, x_missing = operands(dtype)
    M = I * (I + 1) // 2
    return [
        ("identity", build_hamiltonian_wavelet, einsum_wavelet, (A, x, orthonormal, None, 5), I),
        ("whole", build_hamiltonian_wavelet, einsum_wavelet, (A, x, general, None, None), I),
        ("chunked 5", build_hamiltonian_wavelet, einsum_wavelet, (A, x, general, None, 5), I),
        ("masked 0%", build_masked_hamiltonian_wavelet, einsum_masked_wavelet,
         (A, x, general, None, 5), I),
        ("masked 10%", build_masked_hamiltonian_wavelet, einsum_masked_wavelet,
         (A, x_missing, general, None, 5), M + I),
    ]


def limit_calls(A, width):
    """The bare GEMM (T, width) times (width, N·N) on the operators' real view, into a
    preallocated buffer and into a fresh tensor, and a clone of a tensor of the result's size."""
    real = torch.view_as_real(A).reshape(I, -1)
    factor = torch.randn(width, real.shape[1], dtype=real.dtype)
    coef = torch.randn(T, width, dtype=real.dtype)
    buffer = torch.empty(T, real.shape[1], dtype=real.dtype)
    result = torch.empty(T, N, N, dtype=A.dtype)
    return [lambda: torch.mm(coef, factor, out=buffer), lambda: torch.mm(coef, factor),
            lambda: result.clone()]


def peak_child(dtype_name, case):
    name, ours, _, args, _ = [c for c in cases(DTYPES[dtype_name]) if c[0] == case][0]
    growth = peak_growth(ours, *args, warm_up=lambda: ours(args[0], args[1][:2000], *args[2:]))
    print(growth / (T * N * N * args[0].element_size()))


def main():
    print(f"threads: {torch.get_num_threads()}")
    print("1.-2. time and limit (interleaved medians; einsum/tarvel > 1: tarvel faster;"
          " tarvel / limit >= 1: lower is closer to the limit)")
    print(f"{'case':<11} {'dtype':<11} {'tarvel s':>9} {'einsum/tarvel':>13} {'/GEMM into':>11}"
          f" {'/GEMM new':>11} {'/clone':>12}")
    memory = []
    for dtype_name, dtype in DTYPES.items():
        for name, ours, baseline, args, width in cases(dtype):
            (mine, *_), (_, speedup, *to_limits) = interleaved_times(
                [lambda: ours(*args), lambda: baseline(*args)] + limit_calls(args[0], width),
                repeat=5)
            limits = " ".join(f"{1 / r:>{w - 1}.2f}x" for r, w in zip(to_limits, (11, 11, 12)))
            print(f"{name:<11} {dtype_name:<11} {mine:>9.4f} {speedup:>12.2f}x {limits}")
            if name.startswith("masked"):
                out = subprocess.run([sys.executable, __file__, "--peak", dtype_name, name],
                                     check=True, capture_output=True, text=True).stdout
                memory.append((name, dtype_name, float(out)))
    print()
    print("3. memory: peak growth of one masked call / result size (fresh process; lower is"
          " better)")
    print(f"{'case':<11} {'dtype':<11} {'peak/result':>11}")
    for name, dtype_name, ratio in memory:
        print(f"{name:<11} {dtype_name:<11} {ratio:>10.2f}x")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--peak"]:
        peak_child(sys.argv[2], sys.argv[3])
    else:
        main()
