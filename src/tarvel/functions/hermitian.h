#pragma once
// Hermitian operator sets: packing to and from (diagonal, listed upper entries), and random
// Hermitian operators around given diagonals.
#include <ATen/ATen.h>

#include <functional>
#include <tuple>

namespace tarvel {

// diag: (K, N); triu: (K, M); triu_indices: (2, M) integer, column j the entry (r_j, c_j).
// Returns the fresh (K, N, N) set in triu's dtype on triu's device: diag on the main diagonal,
// triu[k, j] at (r_j, c_j) and its conjugate at (c_j, r_j), the conjugates written last.
at::Tensor construct_hermitian_matrix(const at::Tensor& diag, const at::Tensor& triu,
                                      const at::Tensor& triu_indices);

// hermitian_matrices: (K, N, N); triu_indices: (2, M) as above.
// Returns (diag, triu): diag (K, N) the real parts of the main diagonals, a view of the
// caller's matrices; triu (K, M) a copy of the listed entries, in the matrices' dtype.
std::tuple<at::Tensor, at::Tensor> deconstruct_hermitian_matrix(
    const at::Tensor& hermitian_matrices, const at::Tensor& triu_indices);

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

// The complex counterpart of the default floating type (float → complex64, double →
// complex128). Throws KeyError, naming the default type, for any other default.
at::ScalarType default_complex_dtype();

}  // namespace tarvel
