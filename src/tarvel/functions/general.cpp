#include "tarvel/functions/general.h"

#include <algorithm>

#include "tarvel/errors.h"
#include "tarvel/functions/builder_checks.h"
#include "tarvel/functions/builder_gemm.h"

namespace tarvel {

at::Tensor build_hamiltonian(const at::Tensor& A, const at::Tensor& input) {
  builder_checks::check_operators_and_input("build_hamiltonian", A, input);
  const int64_t K = A.size(0), N = A.size(1);
  OperatorFactor F = operator_factor(A, input, K);
  // H = ½ · A2 − x · A + ½ · Σ_k x_k² · I, every entry written once by one GEMM.
  return quadratic_hamiltonians(sum_of_squares(A), input, input, F, N);
}

void check_no_all_nan_rows(const at::Tensor& input) {
  if (at::isnan(input).all(1).any().item<bool>()) {
    throw ValueError("Input tensor contains all NaN rows");
  }
}

namespace {

// The coefficients [m | x | ½ · Σ x²] (R, 2K + 1) of the masked rows in `type`: m the
// presence mask (1 where the feature is present) and x the features with every NaN replaced
// by 0, so that no NaN reaches the values or the gradients.
at::Tensor masked_coefficients(const at::Tensor& input, const at::Tensor& nan,
                               at::ScalarType type) {
  // Out of place: the conversion may hand back the caller's own tensor.
  const at::Tensor x = input.to(type).masked_fill(nan, 0);
  return at::cat({nan.logical_not().to(type), x, x.mul(x).sum(1, true).mul_(0.5)}, 1);
}

}  // namespace

at::Tensor build_masked_hamiltonian(const at::Tensor& A, const at::Tensor& input) {
  builder_checks::check_input_batch("build_masked_hamiltonian", input);
  check_no_all_nan_rows(input);
  builder_checks::check_operators_and_input("build_masked_hamiltonian", A, input);

  at::Tensor nan = at::isnan(input);
  at::Tensor any_nan = nan.any(1);
  if (!any_nan.any().item<bool>()) return build_hamiltonian(A, input);

  const int64_t T = input.size(0), K = A.size(0), N = A.size(1);
  OperatorFactor F = operator_factor(A, input, K);
  // The masked rows take the operators' dtype (its real counterpart on the real view), so
  // any operator precision works with any real input. Row t:
  // ½ · Σ_k m_tk · A_k A_k − Σ_k x_tk · A_k + ½ · Σ_k m_tk · x_tk² · I, one GEMM of the
  // coefficients [m | x | ½ · Σ m · x²] (2K + 1) with [½ · A_k A_k ; −A_k ; vec(I)]
  // (2K + 1, N·N[·2]).
  OperatorFactor Fsq = operator_factor(at::matmul(A, A), input, K);
  const at::Tensor right = at::cat(
      {Fsq.flat.mul(0.5), F.flat.neg(), identity_row(N, F.real_view, F.flat.options())}, 0);
  const int64_t cols = right.size(1);
  const int64_t coef_bytes = (2 * K + 1) * right.element_size();
  const bool is_tracked = tracked({A, input});
  at::Tensor rows = any_nan.nonzero().squeeze(1);
  const int64_t missing_rows = rows.size(0);

  const MaskedSums sums = [&](const at::Tensor& in, const at::Tensor& gaps, at::Tensor* out) {
    return masked_sums(masked_coefficients(in, gaps, F.coef_type), right, N, F.real_view, out);
  };

  if (2 * missing_rows > T) {
    // Most rows miss a value: every row gets its masked sum straight into the result, and
    // the few complete rows are then replaced by the plain Hamiltonian.
    at::Tensor H = is_tracked ? sums(input, nan, nullptr)
                           : masked_rows_into_result(input, nan, cols, right.options(),
                                                     coef_bytes, N, F.real_view, sums);
    at::Tensor complete = any_nan.logical_not().nonzero().squeeze(1);
    return H.index_copy_(0, complete, build_hamiltonian(A, input.index_select(0, complete)));
  }

  // Most rows are complete: every row gets the plain Hamiltonian, then the rows with a
  // missing value are overwritten by their masked sums.
  if (is_tracked) {
    // Zero-filled features keep the overwritten values finite, so that no NaN reaches the
    // gradients of A or the input.
    at::Tensor H = build_hamiltonian(A, input.to(F.coef_type).masked_fill(nan, 0));
    return H.index_copy_(
        0, rows, sums(input.index_select(0, rows), nan.index_select(0, rows), nullptr));
  }
  at::Tensor H = build_hamiltonian(A, input);
  overwrite_masked_rows(H, input, nan, rows, cols, right.options(), coef_bytes, sums);
  return H;
}

}  // namespace tarvel
