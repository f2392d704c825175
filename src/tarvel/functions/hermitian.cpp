#include "tarvel/functions/hermitian.h"

#include <string>
#include <vector>

#include "tarvel/errors.h"

namespace tarvel {

using at::indexing::Slice;

at::Tensor construct_hermitian_matrix(const at::Tensor& diag, const at::Tensor& triu,
                                      const at::Tensor& triu_indices) {
  at::Tensor rows = triu_indices.select(0, 0), cols = triu_indices.select(0, 1);
  at::Tensor H = at::diag_embed(diag).to(triu.device(), triu.scalar_type());
  // The mirrored conjugates go in last, so they win where a pair lies on the diagonal or
  // is listed together with its mirror.
  H.index_put_({Slice(), rows, cols}, triu);
  H.index_put_({Slice(), cols, rows}, triu.conj());
  return H;
}

std::tuple<at::Tensor, at::Tensor> deconstruct_hermitian_matrix(
    const at::Tensor& hermitian_matrices, const at::Tensor& triu_indices) {
  at::Tensor diag = at::real(hermitian_matrices.diagonal(0, -2, -1));
  at::Tensor triu = hermitian_matrices.index(
      {Slice(), triu_indices.select(0, 0), triu_indices.select(0, 1)});
  return {diag, triu};
}

at::Tensor construct_operator_matrices_from_diagonals(
    const at::Tensor& diagonals, at::Device device, double randomize_scale,
    const std::function<at::ScalarType()>& draw_dtype) {
  if (diagonals.dim() > 2) throw ValueError("too many values to unpack (expected 2)");
  if (diagonals.dim() < 2) {
    throw ValueError("not enough values to unpack (expected 2, got " +
                     std::to_string(diagonals.dim()) + ")");
  }
  const int64_t dim = diagonals.size(0), operator_count = diagonals.size(1);

  // The draws are the only per-operator work: one dim × dim draw each, in operator order.
  std::vector<at::Tensor> draws;
  draws.reserve(operator_count);
  for (int64_t i = 0; i < operator_count; ++i) {
    draws.push_back(
        at::randn({dim, dim}, at::TensorOptions().dtype(draw_dtype()).device(device)));
    const at::Tensor& d = draws.back();
    if (d.device() != diagonals.device() ||
        !at::canCast(at::promote_types(diagonals.scalar_type(), d.scalar_type()),
                     diagonals.scalar_type())) {
      // This operator cannot hold its random part: raise ATen's own error for it now,
      // before the next operator's draw.
      at::Tensor U = d.mul(randomize_scale).triu_(1);
      at::diag(diagonals.select(1, i)).add_(U + U.mH());
    }
  }
  // Fails on an empty list, before anything else is made.
  at::Tensor U = at::stack(draws).mul_(randomize_scale).triu_(1);
  // U and Uᴴ have disjoint supports off the diagonal, so their sum and its addition to the
  // diagonal matrices are exact: the values do not depend on the order of these additions.
  at::Tensor operators = at::diag_embed(diagonals.t());
  operators.add_(U + U.mH());
  return operators;
}

at::ScalarType default_complex_dtype() {
  const at::ScalarType real = c10::get_default_dtype_as_scalartype();
  switch (real) {
    case at::kFloat:
      return at::kComplexFloat;
    case at::kDouble:
      return at::kComplexDouble;
    case at::kHalf:
      throw KeyError("torch.float16");
    case at::kBFloat16:
      throw KeyError("torch.bfloat16");
    default:
      throw KeyError(std::string("torch.") + c10::toString(real));
  }
}

at::Tensor construct_operator_matrices_from_diagonals(const at::Tensor& diagonals,
                                                      at::Device device,
                                                      double randomize_scale, bool complex) {
  const at::ScalarType type =
      complex ? default_complex_dtype() : c10::get_default_dtype_as_scalartype();
  return construct_operator_matrices_from_diagonals(diagonals, device, randomize_scale,
                                                    [type] { return type; });
}

}  // namespace tarvel
