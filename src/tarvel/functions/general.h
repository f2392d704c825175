#pragma once
// Hamiltonian builders: H_t = ½ · Σ_k m_tk · (A_k − x_tk · I)² for every row t of a batch.
#include <ATen/ATen.h>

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

}  // namespace tarvel
