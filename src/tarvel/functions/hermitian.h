#pragma once
// Hermitian operator sets packed as (diagonal, listed upper entries), and back.
#include <ATen/ATen.h>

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

// Throws ValueError unless `t` (the diagonal entries of Hermitian matrices) is real: a real
// dtype, or a complex one with no nonzero imaginary part. `fn` and `name` name the caller and
// the argument in the message.
void check_hermitian_diagonal(const char* fn, const char* name, const at::Tensor& t);

}  // namespace tarvel
