#pragma once
// Wavelet Hamiltonians: the operators of the raw features are combinations of one operator
// per wavelet.
#include <ATen/ATen.h>

#include <optional>

namespace tarvel {

// Wavelet Hamiltonians: the operator of raw feature p is B_p = Σ_i W_ip · A_i, and row t gets
// ½ · Σ_p (B_p − x_tp · I)², computed with the kernel K = W · Wᵀ (no conjugation), never
// forming the B_p. A: (I, N, N) one operator per wavelet; input: (T, P) raw features;
// wavelet_basis W: (I, P); wavelet_kernel: (I, I), W · Wᵀ when absent; chunk_size: wavelets
// per block of the kernel contraction, the whole kernel at once when absent. A kernel within
// allclose's default tolerances of the identity takes Σ_i A_i · A_i, whatever the chunk size.
// Returns (T, N, N) in A's dtype on A's device. Throws ValueError "range() arg 3 must not be
// zero" for a chunk size of 0, and a ValueError for a negative one, once the chunked
// contraction is reached.
at::Tensor build_hamiltonian_wavelet(const at::Tensor& A, const at::Tensor& input,
                                     const at::Tensor& wavelet_basis,
                                     const std::optional<at::Tensor>& wavelet_kernel = {},
                                     std::optional<int64_t> chunk_size = {});

// The same with NaN marking a missing raw feature: row t gets ½ · Σ_p m_tp · (B_p − x_tp · I)²
// (every B_p still formed with all of W). Rows without NaN go through
// build_hamiltonian_wavelet with the given kernel and chunk size (always called, with zero
// rows if need be); rows with NaN use their own kernels K_t = Σ_p m_tp · W_ip · W_jp.
// Throws ValueError "Input tensor contains all NaN rows" first when a row is NaN throughout.
at::Tensor build_masked_hamiltonian_wavelet(const at::Tensor& A, const at::Tensor& input,
                                            const at::Tensor& wavelet_basis,
                                            const std::optional<at::Tensor>& wavelet_kernel = {},
                                            std::optional<int64_t> chunk_size = {});

}  // namespace tarvel
