#pragma once
// Hamiltonian builders: H_t = ½ · Σ_k m_tk · (A_k − x_tk · I)² for every row t of a batch.
#include <ATen/ATen.h>

#include <optional>

namespace tarvel {

// A: (K, N, N) operators; input: (T, K) real features, NaN counted as a number.
// Returns the (T, N, N) Hamiltonians ½ · Σ_k (A_k − x_tk · I)², in A's dtype on A's device.
at::Tensor build_hamiltonian(const at::Tensor& A, const at::Tensor& input);

// A: (K, N, N) operators; input: (T, K) real features, NaN marking a missing feature.
// Returns the (T, N, N) Hamiltonians summed over each row's present features only, in A's
// dtype on A's device. Throws ValueError "Input tensor contains all NaN rows" when a row is
// NaN throughout (a batch with rows but no features included), before anything is computed.
at::Tensor build_masked_hamiltonian(const at::Tensor& A, const at::Tensor& input);

// Throws the ValueError above when some row of `input` is NaN throughout.
void check_no_all_nan_rows(const at::Tensor& input);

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

// input_operators: (K, N, N); central_operator: broadcastable to (1, N, N), usually (N, N);
// data: (T, K), converted to the operators' dtype, NaN counted as a number.
// Returns C + Σ_k x_tk · A_k for every row, (T, N, N), in the promotion of the two operators'
// dtypes.
at::Tensor build_linear_hamiltonian(const at::Tensor& input_operators,
                                    const at::Tensor& central_operator,
                                    const at::Tensor& data);

}  // namespace tarvel
