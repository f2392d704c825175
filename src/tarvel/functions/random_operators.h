#pragma once
// Random Hermitian operators around given diagonals.
#include <ATen/ATen.h>

#include <functional>

namespace tarvel {

// diagonals: (dim, K), column i the diagonal of operator i, used in its own dtype and device.
// Operator i is diag(column i) + U_i + U_iᴴ with U_i the strict upper triangle of a
// dim × dim standard normal draw times randomize_scale. One draw per operator, in operator
// order, from the default generator of `device`; `draw_dtype` is asked for the dtype of each
// draw just before it is taken. Returns the fresh (K, dim, dim) set. Throws ValueError when
// `diagonals` is not two-dimensional; ATen's errors (no columns, a complex draw into real
// diagonals, another device) propagate.
at::Tensor construct_operator_matrices_from_diagonals(
    const at::Tensor& diagonals, at::Device device, double randomize_scale,
    const std::function<at::ScalarType()>& draw_dtype);

// The same with complex draws in the complex counterpart of the default floating type when
// `complex` is true, real draws in the default floating type otherwise.
at::Tensor construct_operator_matrices_from_diagonals(const at::Tensor& diagonals,
                                                      at::Device device = at::kCPU,
                                                      double randomize_scale = 1e-05,
                                                      bool complex = true);

}  // namespace tarvel
