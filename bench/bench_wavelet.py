"""Wavelet Hamiltonian builders against the same formulas written with torch.einsum.

T = 20 000 rows, P = 64 raw features, I = 16 wavelets, N = 16, complex64 operators, float32
data. Cases: identity kernel (orthonormal rows), whole kernel, chunked kernel (chunk 5, so the
last block is shorter), and the masked builder with 10 % missing values. Prints medians and the
ratio baseline / tarvel (> 1 means tarvel is faster).
"""
import torch

from _timing import median_time
from tarvel.constants import ctype
from tarvel.functions.general import build_hamiltonian_wavelet, build_masked_hamiltonian_wavelet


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
        mask = torch.ones(input_with_nans.shape).to(dtype=ctype(), device=A.device)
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


def main():
    torch.manual_seed(0)
    T, P, I, N = 20_000, 64, 16, 16
    B = torch.randn(I, N, N, dtype=torch.complex64)
    A = 0.5 * (B + B.mH)
    x = torch.randn(T, P)
    orthonormal = torch.eye(P)[torch.randperm(P)[:I]]
    general = torch.randn(I, P) / P ** 0.5
    x_missing = x.clone()
    x_missing[torch.rand(T, P) < 0.1] = float("nan")
    cases = [
        ("identity", build_hamiltonian_wavelet, einsum_wavelet, (A, x, orthonormal, None, 5)),
        ("whole", build_hamiltonian_wavelet, einsum_wavelet, (A, x, general, None, None)),
        ("chunked 5", build_hamiltonian_wavelet, einsum_wavelet, (A, x, general, None, 5)),
        ("masked 10%", build_masked_hamiltonian_wavelet, einsum_masked_wavelet,
         (A, x_missing, general, None, 5)),
    ]
    print(f"{'case':<11} {'einsum s':>10} {'tarvel s':>10} {'ratio':>7}")
    for name, ours, baseline, args in cases:
        base = median_time(baseline, *args)
        mine = median_time(ours, *args)
        print(f"{name:<11} {base:>10.4f} {mine:>10.4f} {base / mine:>6.2f}x")


if __name__ == "__main__":
    main()
