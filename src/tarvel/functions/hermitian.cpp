#include "tarvel/functions/hermitian.h"

#include <string>
#include <vector>

#include "tarvel/checks.h"
#include "tarvel/errors.h"

namespace tarvel {

using at::indexing::Slice;

namespace {

namespace ck = tarvel::checks;

// triu_indices: (2, M) integers, each in [-N, N) (a negative index counts from the end, as in
// Python). Returns the indices with negatives wrapped, for the value checks.
at::Tensor check_triu_indices(const char* fn, const at::Tensor& triu_indices, int64_t N) {
  ck::dims(fn, "triu_indices", triu_indices, 2, "(2, M)");
  ck::size_is(fn, "triu_indices", triu_indices, 0, 2,
              "2 rows (the row and the column index of each entry)");
  ck::integer_valued(fn, "triu_indices", triu_indices);
  at::Tensor indices = triu_indices.to(at::kCPU, at::kLong);
  if (indices.numel() == 0) return indices;
  const int64_t low = indices.min().item<int64_t>(), high = indices.max().item<int64_t>();
  if (low < -N || high >= N) {
    ck::fail_value(fn, "triu_indices must index matrices of side " + std::to_string(N) +
                           ", but holds " + std::to_string(low < -N ? low : high));
  }
  return indices.remainder(N);
}

// The pairs must name off-diagonal entries, each entry and its mirror at most once in all:
// otherwise a value and the conjugate of another land in mirrored places, and the result is
// not Hermitian.
void check_hermitian_pairs(const char* fn, const at::Tensor& indices, int64_t N) {
  if (indices.numel() == 0) return;
  const at::Tensor rows = indices.select(0, 0), cols = indices.select(0, 1);
  const at::Tensor on_diagonal = rows.eq(cols).nonzero();
  if (on_diagonal.numel() > 0) {
    const int64_t j = on_diagonal[0][0].item<int64_t>();
    const int64_t r = rows[j].item<int64_t>();
    ck::fail_value(fn, "triu_indices must name entries off the diagonal, but pair " +
                           std::to_string(j) + " is (" + std::to_string(r) + ", " +
                           std::to_string(r) + ")");
  }
  const at::Tensor keys = at::minimum(rows, cols).mul(N).add(at::maximum(rows, cols));
  const at::Tensor sorted = std::get<0>(keys.sort());
  const at::Tensor repeated = sorted.slice(0, 1).eq(sorted.slice(0, 0, -1)).nonzero();
  if (repeated.numel() > 0) {
    const int64_t key = sorted[repeated[0][0].item<int64_t>()].item<int64_t>();
    ck::fail_value(fn, "triu_indices must name each entry once, but (" +
                           std::to_string(key / N) + ", " + std::to_string(key % N) +
                           ") is listed twice (itself or its mirror)");
  }
}

// The diagonal of a Hermitian matrix is real.
void check_real_values(const char* fn, const char* name, const at::Tensor& t) {
  if (t.is_complex() && at::imag(t).ne(0).any().item<bool>()) {
    ck::fail_value(fn, std::string(name) +
                           " must be real (the diagonal of a Hermitian matrix), but holds "
                           "nonzero imaginary parts");
  }
}

}  // namespace

at::Tensor construct_hermitian_matrix(const at::Tensor& diag, const at::Tensor& triu,
                                      const at::Tensor& triu_indices) {
  const char* fn = "construct_hermitian_matrix";
  ck::dims(fn, "diag", diag, 2, "(K, N)");
  ck::dims(fn, "triu", triu, 2, "(K, M)");
  ck::size_is(fn, "triu", triu, 0, diag.size(0),
              std::to_string(diag.size(0)) + " rows, one per row of diag");
  ck::dims(fn, "triu_indices", triu_indices, 2, "(2, M)");
  ck::size_is(fn, "triu_indices", triu_indices, 1, triu.size(1),
              std::to_string(triu.size(1)) + " columns, one per column of triu");
  check_hermitian_pairs(fn, check_triu_indices(fn, triu_indices, diag.size(1)), diag.size(1));
  check_real_values(fn, "diag", diag);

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
  const char* fn = "deconstruct_hermitian_matrix";
  ck::square_stack(fn, "hermitian_matrices", hermitian_matrices);
  check_triu_indices(fn, triu_indices, hermitian_matrices.size(1));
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
  const char* fn = "construct_operator_matrices_from_diagonals";
  ck::finite(fn, "randomize_scale", randomize_scale);
  check_real_values(fn, "diagonals", diagonals);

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
      // This operator cannot hold its random part: fail now, before the next draw.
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
