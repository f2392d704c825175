#include "tarvel/linalg/eigengrad.h"

#include "tarvel/errors.h"

namespace tarvel {

namespace {

// 2·(E + epsilon), written into E when the sum keeps E's dtype and shape (a real number, or a
// tensor that broadcasts into E without promoting it), else into a new tensor. Doubling here
// folds the ½ of the skew-Hermitian projection into the denominator; both are exact scalings.
at::Tensor doubled_denominator(at::Tensor E, const Epsilon& epsilon) {
  if (const auto* number = std::get_if<at::Scalar>(&epsilon)) {
    if (at::result_type(E, *number) == E.scalar_type()) {
      return E.add_(*number).mul_(2);
    }
    return at::add(E, *number).mul_(2);
  }
  const at::Tensor& tensor = std::get<at::Tensor>(epsilon);
  if (at::result_type(E, tensor) == E.scalar_type() &&
      at::infer_size(E.sizes(), tensor.sizes()) == E.sizes()) {
    return E.add_(tensor).mul_(2);
  }
  return at::add(E, tensor).mul_(2);
}

}  // namespace

std::tuple<at::Tensor, at::Tensor> eigengrad_forward(const at::Tensor& A) {
  return at::linalg_eigh(A);
}

std::optional<at::Tensor> eigengrad_backward(const at::Tensor& L, const at::Tensor& V,
                                             const std::optional<at::Tensor>& grad_L,
                                             const std::optional<at::Tensor>& grad_V,
                                             const Epsilon& epsilon) {
  // Vᴴ with its conjugation carried out: a lazily conjugated operand sends complex matrix
  // products down a path about ten times slower than BLAS.
  const at::Tensor Vh = V.mH().resolve_conj();
  if (!grad_L && !grad_V) return std::nullopt;
  if (!grad_V) {
    // V·diag(grad_L)·Vᴴ: scale the columns of V, then one product.
    return at::matmul(V * grad_L->unsqueeze(-2), Vh);
  }

  const at::Tensor VhgV = at::matmul(Vh, *grad_V);
  if (V.is_complex()) {
    const at::Tensor imdiag_VhgV = at::imag(VhgV.diagonal(0, -2, -1));
    if (!at::allclose(imdiag_VhgV, at::zeros_like(imdiag_VhgV), 0.01, 0.01)) {
      throw RuntimeError(
          "linalg_eig_backward: The loss depends on complex eigenvector phases, so it is "
          "ill-defined.");
    }
  }

  // E[..., i, j] = L_j − L_i, with 1 on the diagonal; every entry gets epsilon, so the
  // denominators of (i, j) and (j, i) are not mirror images of each other.
  const at::Tensor Lconj = L.is_complex() ? L.conj() : L;
  at::Tensor E = Lconj.unsqueeze(-2) - Lconj.unsqueeze(-1);
  E.diagonal(0, -2, -1).fill_(1.0);
  const at::Tensor denominator = doubled_denominator(std::move(E), epsilon);

  // M = ½·(VhgV − VhgVᴴ) / (E + epsilon), the skew-Hermitian part divided in place.
  at::Tensor M = VhgV - VhgV.mH();
  if (at::result_type(M, denominator) == M.scalar_type() &&
      at::infer_size(M.sizes(), denominator.sizes()) == M.sizes()) {
    M.div_(denominator);
  } else {
    M = at::div(M, denominator);
  }
  if (grad_L) M.diagonal(0, -2, -1).copy_(*grad_L);
  return at::matmul(V, at::matmul(M, Vh));
}

}  // namespace tarvel
