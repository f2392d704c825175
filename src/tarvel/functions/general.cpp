#include "tarvel/functions/general.h"

#include "tarvel/errors.h"

namespace tarvel {

namespace {

// The operators as the right-hand factor of one GEMM with the feature matrix.
//
// With complex operators and real features, the products x_tk · A_k are formed on the real
// view of the operators (K, N·N·2): half the arithmetic of a complex GEMM, and the same values,
// since the features have no imaginary part. Otherwise the features take the operators' dtype
// and the GEMM runs in it.
struct OperatorFactor {
  at::Tensor flat;           // (K, N·N) or (K, N·N·2) for the real view
  at::ScalarType coef_type;  // dtype of the coefficient matrix that multiplies `flat`
  bool real_view;
};

OperatorFactor operator_factor(const at::Tensor& ops, const at::Tensor& input,
                               int64_t rows) {
  if (ops.is_complex() && !input.is_complex()) {
    return {at::view_as_real(ops.resolve_conj()).reshape({rows, -1}),
            c10::toRealValueType(ops.scalar_type()), true};
  }
  return {ops.reshape({rows, -1}), ops.scalar_type(), false};
}

// The GEMM result (T, N·N[·2]) as the (T, N, N) Hamiltonians in A's dtype, after adding
// `diag_add` (T) to every diagonal entry (to the real part for the real view).
at::Tensor finish(at::Tensor out, const at::Tensor& diag_add, int64_t N, bool real_view) {
  const int64_t T = out.size(0);
  if (real_view) {
    at::Tensor H = out.view({T, N, N, 2});
    H.select(-1, 0).diagonal(0, 1, 2).add_(diag_add.unsqueeze(1));
    return at::view_as_complex(H);
  }
  at::Tensor H = out.view({T, N, N});
  H.diagonal(0, 1, 2).add_(diag_add.unsqueeze(1));
  return H;
}

// Σ_k A_k · A_k as one GEMM: [A_1 … A_K] (N, K·N) times [A_1; …; A_K] (K·N, N).
at::Tensor sum_of_squares(const at::Tensor& A) {
  const int64_t K = A.size(0), N = A.size(-2);
  return at::matmul(A.permute({1, 0, 2}).reshape({N, K * A.size(-1)}),
                    A.reshape({K * A.size(-2), A.size(-1)}));
}

}  // namespace

at::Tensor build_hamiltonian(const at::Tensor& A, const at::Tensor& input) {
  const int64_t K = A.size(0), N = A.size(1);
  OperatorFactor F = operator_factor(A, input, K);
  at::Tensor x = input.to(F.coef_type);

  // ½ · A2 enters as the bias of the GEMM, so H = ½ · A2 − x · A + ½ · Σ_k x_k² · I is one
  // addmm plus a diagonal add.
  at::Tensor A2 = sum_of_squares(A);
  at::Tensor bias = F.real_view ? at::view_as_real(A2).reshape({-1}) : A2.reshape({-1});
  at::Tensor out = at::addmm(bias.mul(0.5), x, F.flat, /*beta=*/1, /*alpha=*/-1);
  return finish(out, x.mul(x).sum(1).mul_(0.5), N, F.real_view);
}

void check_no_all_nan_rows(const at::Tensor& input) {
  if (at::isnan(input).all(1).any().item<bool>()) {
    throw ValueError("Input tensor contains all NaN rows");
  }
}

at::Tensor build_masked_hamiltonian(const at::Tensor& A, const at::Tensor& input) {
  check_no_all_nan_rows(input);

  at::Tensor nan = at::isnan(input);
  at::Tensor any_nan = nan.any(1);
  if (!any_nan.any().item<bool>()) return build_hamiltonian(A, input);

  const int64_t K = A.size(0), N = A.size(1);
  OperatorFactor F = operator_factor(A, input, K);
  // The mask and the rows with missing values are taken in the operators' dtype (their real
  // counterpart on the real view), so any operator precision works with any real input.
  at::Tensor x = input.to(F.coef_type).masked_fill(nan, 0);

  // Every row first gets the plain Hamiltonian of its zero-filled features; the rows with
  // missing values are then overwritten with their own masked sums. Zero-filling keeps the
  // overwritten values finite, so no NaN reaches the gradients of A or the input.
  at::Tensor H = build_hamiltonian(A, x);

  at::Tensor rows = any_nan.nonzero().squeeze(1);
  at::Tensor x_rows = x.index_select(0, rows);
  at::Tensor present = nan.index_select(0, rows).logical_not().to(F.coef_type);
  // Row t: ½ · Σ_k m_tk · A_k A_k − Σ_k x_tk · A_k + ½ · Σ_k x_tk² · I, as one GEMM of
  // [½·m | −x] (T', 2K) with [A_k A_k ; A_k] (2K, N·N[·2]).
  at::Tensor squares = at::matmul(A, A);
  OperatorFactor Fsq = operator_factor(squares, input, K);
  at::Tensor coef = at::cat({present.mul(0.5), x_rows.neg()}, 1);
  at::Tensor out = at::matmul(coef, at::cat({Fsq.flat, F.flat}, 0));
  at::Tensor masked = finish(out, x_rows.mul(x_rows).sum(1).mul_(0.5), N, F.real_view);
  return H.index_copy_(0, rows, masked);
}

}  // namespace tarvel
