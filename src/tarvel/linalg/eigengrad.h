#pragma once
// Full eigendecomposition of Hermitian batches with a regularized gradient: the backward pass
// adds `epsilon` to every eigenvalue difference before dividing by it.
#include <ATen/ATen.h>

#include <optional>
#include <tuple>
#include <variant>

namespace tarvel {

// The regularizer: a number (added as a Python number would be, keeping the dtype of the
// difference matrix) or a tensor (added with ordinary type promotion and broadcasting).
using Epsilon = std::variant<at::Scalar, at::Tensor>;

// A: (..., n, n) Hermitian (real symmetric or complex). Returns (L, V) = linalg_eigh(A):
// L (..., n) real ascending, V (..., n, n) of A's dtype, column j belonging to L[..., j].
// On the CPU with more than one thread the batch is split over the threads, each matrix
// decomposed with BLAS on its own thread: the values are linalg_eigh's at one thread, bit for
// bit, whatever the number of threads (linalg_eigh's own last bits vary with it). A batch of
// one matrix of 4 MiB or more (n ≥ 725 in float64) has nothing to split and goes to
// linalg_eigh with BLAS on all threads: its values are linalg_eigh's at that number of threads.
std::tuple<at::Tensor, at::Tensor> eigengrad_forward(const at::Tensor& A);

// Gradient of A from the gradients of L (..., n) and V (..., n, n), either of which may be
// absent. With S = ½·(Vᴴ·grad_V − (Vᴴ·grad_V)ᴴ), returns V·M·Vᴴ where
// M[i, j] = S[i, j] / (L_j − L_i + epsilon) for i ≠ j and M[i, i] = grad_L[i] (S[i, i] /
// (1 + epsilon) without grad_L). Without grad_V it is V·diag(grad_L)·Vᴴ; without either the
// result is absent. For a complex V, throws RuntimeError "linalg_eig_backward: The loss
// depends on complex eigenvector phases, so it is ill-defined." when some
// |Im((Vᴴ·grad_V)[i, i])| exceeds 0.01 (or is NaN) anywhere in the batch.
std::optional<at::Tensor> eigengrad_backward(const at::Tensor& L, const at::Tensor& V,
                                             const std::optional<at::Tensor>& grad_L,
                                             const std::optional<at::Tensor>& grad_V,
                                             const Epsilon& epsilon);

}  // namespace tarvel
