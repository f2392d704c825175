#pragma once
// Random operator sets drawn from one normal distribution per operator.
//
// Every block of values is one draw on the default generator of `device`, made on tensors of
// per-entry means and standard deviations; the order of the blocks is fixed, so seeding the
// generator reproduces every set. Hermitian sets come in compact form: (diags, triu).
#include <ATen/ATen.h>
#include <c10/util/Optional.h>

#include <optional>
#include <tuple>
#include <vector>

namespace tarvel {

// dim ≥ 0; means, stds: (K) of any floating type, on any device (only read).
// Returns (K, dim) on `device` (unset: the current default device) whose row i is drawn from
// N(means[i], stds[i]²). The draw runs in the type that means and stds promote to with the
// default floating type, and is then cast to `dtype` (unset: the default floating type).
at::Tensor normal_initialization(int64_t dim, const at::Tensor& means, const at::Tensor& stds,
                                 c10::optional<at::Device> device,
                                 c10::optional<at::ScalarType> dtype = c10::nullopt);

// means, stds: (K). Returns the compact Hermitian set (diags (K, N) real, triu (K, M) with
// M = N(N−1)/2, complex when `complex`), both in the default floating type or its complex
// counterpart. Draws diagonals, then real parts, then imaginary parts. Throws ValueError
// "Length of means and stds must match." before any draw when the lengths differ.
std::tuple<at::Tensor, at::Tensor> initialize_operator_set(int64_t hilbert_space_dims,
                                                           const at::Tensor& means,
                                                           const at::Tensor& stds,
                                                           c10::optional<at::Device> device,
                                                           bool complex = true);

// Per-operator vectors laid out [inputs | outputs] (unset: mean 0, std 1/√(2N), T = I + O).
// Returns (input_diags (I, N), input_triu (I, M), output_diags, output_triu); the output set
// takes every entry after the first I.
std::vector<at::Tensor> initialize_input_output_operators_normal(
    int64_t input_operator_count, int64_t output_operator_count, int64_t hilbert_space_dims,
    const std::optional<at::Tensor>& initialization_mean_per_operator,
    const std::optional<at::Tensor>& initialization_std_per_operator,
    c10::optional<at::Device> device, bool complex = true);

// As above, but the output set is general: (O, N, N), every entry drawn independently, row by
// row. Returns (input_diags, input_triu, output_operators).
std::vector<at::Tensor> initialize_input_output_operators_normal_povm(
    int64_t input_operator_count, int64_t output_operator_count, int64_t hilbert_space_dims,
    const std::optional<at::Tensor>& initialization_mean_per_operator,
    const std::optional<at::Tensor>& initialization_std_per_operator,
    c10::optional<at::Device> device, bool complex = true);

// Vectors laid out [inputs | polynomial | parameter] (T = I + P + Q). Returns (input_diags,
// input_triu, polynomial_operators (P, N, N) general, parameter_diags, parameter_triu); the
// parameter set takes every entry after the first I + P.
std::vector<at::Tensor> initialize_input_polynomial_parameter_operators_normal_povm(
    int64_t input_operator_count, int64_t polynomial_operator_count,
    int64_t parameter_operator_count, int64_t hilbert_space_dims,
    const std::optional<at::Tensor>& initialization_mean_per_operator,
    const std::optional<at::Tensor>& initialization_std_per_operator,
    c10::optional<at::Device> device, bool complex = true);

}  // namespace tarvel
