#pragma once
// The Hamiltonians of model objects: the linear model's, and the general full model's over
// its input and output operators.
#include <ATen/ATen.h>

namespace tarvel {

// input_operators: (K, N, N); central_operator: broadcastable to (1, N, N), usually (N, N);
// data: (T, K), converted to the operators' dtype, NaN counted as a number.
// Returns C + Σ_k x_tk · A_k for every row, (T, N, N), in the promotion of the two operators'
// dtypes.
at::Tensor build_linear_hamiltonian(const at::Tensor& input_operators,
                                    const at::Tensor& central_operator,
                                    const at::Tensor& data);


// The general full model's Hamiltonians: the masked Hamiltonians of the joined operator set
// [input_operators (K, N, N); output_operators (Q, N, N)] over the joined rows
// [data (T, K) | targets (T, Q)]. Data and targets whose widths add up to K + Q but split
// another way throw RuntimeError; other widths fail the masked builder's column check. Messages
// name build_hamiltonian_from_model and the model's getters.
at::Tensor build_full_hamiltonian(const at::Tensor& input_operators,
                                  const at::Tensor& output_operators, const at::Tensor& data,
                                  const at::Tensor& targets);

}  // namespace tarvel
