#include "tarvel/functions/random_operators.h"

#include <string>
#include <vector>

#include "tarvel/checks.h"
#include "tarvel/dtypes.h"
#include "tarvel/errors.h"
#include "tarvel/functions/hermitian.h"

namespace tarvel {

namespace ck = tarvel::checks;

at::Tensor construct_operator_matrices_from_diagonals(
    const at::Tensor& diagonals, at::Device device, double randomize_scale,
    const std::function<at::ScalarType()>& draw_dtype) {
  // Python-level behaviour, kept on purpose: the shape is unpacked as `dim, K = shape`, with
  // that statement's errors.
  if (diagonals.dim() > 2) throw ValueError("too many values to unpack (expected 2)");
  if (diagonals.dim() < 2) {
    throw ValueError("not enough values to unpack (expected 2, got " +
                     std::to_string(diagonals.dim()) + ")");
  }
  const int64_t dim = diagonals.size(0), operator_count = diagonals.size(1);
  const char* fn = "construct_operator_matrices_from_diagonals";
  ck::finite(fn, "randomize_scale", randomize_scale);
  check_hermitian_diagonal(fn, "diagonals", diagonals);

  // The draws are the only per-operator work: one dim × dim draw each, in operator order.
  // Python-level behaviour, kept on purpose: each draw's dtype is asked for just before it
  // (a truth test of `complex` per operator), and an operator that cannot hold its random
  // part fails right after its own draw, so the generator has advanced exactly as far.
  std::vector<at::Tensor> draws;
  draws.reserve(operator_count);
  for (int64_t i = 0; i < operator_count; ++i) {
    draws.push_back(
        at::randn({dim, dim}, at::TensorOptions().dtype(draw_dtype()).device(device)));
    const at::Tensor& d = draws.back();
    if (d.device() != diagonals.device() ||
        !at::canCast(at::promote_types(diagonals.scalar_type(), d.scalar_type()),
                     diagonals.scalar_type())) {
      if (d.device() != diagonals.device()) {
        ck::fail(fn, "diagonals are on " + diagonals.device().str() +
                         ", but the random part is drawn on " + d.device().str() +
                         " (the device argument)");
      }
      ck::fail(fn, "diagonals of dtype " + ck::dtype_of(diagonals) +
                       " cannot hold the random part drawn in " + ck::dtype_of(d) +
                       "; pass diagonals of that dtype (complex ones when complex is true)");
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

at::Tensor construct_operator_matrices_from_diagonals(const at::Tensor& diagonals,
                                                      at::Device device,
                                                      double randomize_scale, bool complex) {
  const at::ScalarType type =
      complex ? default_complex_dtype() : c10::get_default_dtype_as_scalartype();
  return construct_operator_matrices_from_diagonals(diagonals, device, randomize_scale,
                                                    [type] { return type; });
}

}  // namespace tarvel
