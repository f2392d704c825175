#pragma once
// Argument checks of the Hamiltonian builders, called first thing by each builder (the masked
// ones call check_input_batch, then apply their all-NaN-row rule, then the rest).
#include <ATen/ATen.h>

#include <optional>

namespace tarvel::builder_checks {

// input: a 2-D batch (T, features).
void check_input_batch(const char* fn, const at::Tensor& input);

// A: (K, N, N) floating or complex; input: (T, K) on A's device, not complex when A is real.
// The argument names default to the builders' own.
void check_operators_and_input(const char* fn, const at::Tensor& A, const at::Tensor& input,
                               const char* A_name = "A", const char* input_name = "input");

// As above with I wavelets for K and P raw features: wavelet_basis (I, P) and wavelet_kernel
// (I, I) on A's device, neither complex when A is real.
void check_wavelet(const char* fn, const at::Tensor& A, const at::Tensor& input,
                   const at::Tensor& wavelet_basis,
                   const std::optional<at::Tensor>& wavelet_kernel);

}  // namespace tarvel::builder_checks
