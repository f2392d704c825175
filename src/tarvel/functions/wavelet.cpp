#include "tarvel/functions/wavelet.h"

#include <algorithm>
#include <string>

#include "tarvel/errors.h"
#include "tarvel/functions/builder_checks.h"
#include "tarvel/functions/builder_gemm.h"
#include "tarvel/functions/general.h"

namespace tarvel {

namespace {

// The tensor whose complexness decides whether the coefficients of a wavelet contraction are
// complex: the basis when it is complex, else `other` (the input or the kernel). With complex
// operators and real coefficients, operator_factor then takes the real view.
const at::Tensor& coefficient_probe(const at::Tensor& basis, const at::Tensor& other) {
  return basis.is_complex() ? basis : other;
}

// Σ_{i0 ≤ i < i1} Σ_j K_ij · A_i · A_j as Σ_i A_i · C_i with C_i = Σ_j K_ij · A_j: one GEMM
// for the rows i0 … i1 − 1 of the kernel against all operators, then [A_i0 … A_i1−1]
// (N, b·N) times [C_i0; …; C_i1−1] (b·N, N). Added into `acc` when given.
at::Tensor kernel_square(const at::Tensor& A, const at::Tensor& kernel, int64_t i0, int64_t i1,
                         at::Tensor* acc) {
  const int64_t I = A.size(0), N = A.size(1), M = A.size(2), b = i1 - i0;
  OperatorFactor F = operator_factor(A, kernel, I);
  at::Tensor C = at::matmul(kernel.slice(0, i0, i1), F.flat);
  C = F.real_view ? at::view_as_complex(C.view({b, N, M, 2})) : C.view({b, N, M});
  at::Tensor left = A.slice(0, i0, i1).permute({1, 0, 2}).reshape({N, b * N});
  at::Tensor right = C.reshape({b * N, M});
  if (acc == nullptr) return at::mm(left, right);
  return acc->addmm_(left, right);
}

// A2 = Σ_ij K_ij · A_i · A_j by the first case that applies: a kernel within allclose's
// default tolerances of the identity gives Σ_i A_i · A_i; no chunk size gives the whole
// kernel at once; otherwise blocks of `chunk_size` kernel rows are added in ascending order.
at::Tensor wavelet_square(const at::Tensor& A, const at::Tensor& kernel,
                          std::optional<int64_t> chunk_size) {
  if (at::allclose(kernel, at::eye(kernel.size(0), kernel.options()))) {
    return sum_of_squares(A);
  }
  const int64_t I = A.size(0);
  if (!chunk_size) return kernel_square(A, kernel, 0, I, nullptr);
  const int64_t step = *chunk_size;
  // Python-level behaviour, kept on purpose: the blocks are a range() with this step, and a
  // zero step fails with range()'s error once the chunked contraction is reached.
  if (step == 0) throw ValueError("range() arg 3 must not be zero");
  // A negative step would form no block and silently drop the term.
  if (step < 0) {
    throw ValueError("chunk_size must be a positive number of wavelets, got " +
                     std::to_string(step));
  }
  at::Tensor A2 = at::zeros({A.size(1), A.size(2)}, A.options());
  for (int64_t i = 0; i < I; i += step) {
    kernel_square(A, kernel, i, std::min(i + step, I), &A2);
  }
  return A2;
}

}  // namespace

at::Tensor build_hamiltonian_wavelet(const at::Tensor& A, const at::Tensor& input,
                                     const at::Tensor& wavelet_basis,
                                     const std::optional<at::Tensor>& wavelet_kernel,
                                     std::optional<int64_t> chunk_size) {
  builder_checks::check_wavelet("build_hamiltonian_wavelet", A, input, wavelet_basis,
                                wavelet_kernel);
  const int64_t I = A.size(0), N = A.size(1);
  const at::Tensor& probe = coefficient_probe(
      wavelet_basis,
      wavelet_kernel && wavelet_kernel->is_complex() ? *wavelet_kernel : input);
  OperatorFactor F = operator_factor(A, probe, I);
  at::Tensor x = input.to(F.coef_type);
  at::Tensor W = wavelet_basis.to(F.coef_type);
  at::Tensor kernel = wavelet_kernel ? wavelet_kernel->to(F.coef_type) : at::matmul(W, W.t());
  at::Tensor A2 = wavelet_square(A, kernel, chunk_size);

  // H = ½ · A2 − Σ_i y_ti · A_i + ½ · Σ_p x_tp² · I with y = x · Wᵀ, every entry written
  // once by one GEMM.
  return quadratic_hamiltonians(A2, at::matmul(x, W.t()), x, F, N);
}

at::Tensor build_masked_hamiltonian_wavelet(const at::Tensor& A, const at::Tensor& input,
                                            const at::Tensor& wavelet_basis,
                                            const std::optional<at::Tensor>& wavelet_kernel,
                                            std::optional<int64_t> chunk_size) {
  builder_checks::check_input_batch("build_masked_hamiltonian_wavelet", input);
  check_no_all_nan_rows(input);
  builder_checks::check_wavelet("build_masked_hamiltonian_wavelet", A, input, wavelet_basis,
                                wavelet_kernel);

  at::Tensor nan = at::isnan(input);
  at::Tensor any_nan = nan.any(1);
  if (!any_nan.any().item<bool>()) {
    return build_hamiltonian_wavelet(A, input, wavelet_basis, wavelet_kernel, chunk_size);
  }
  const int64_t T = input.size(0), I = A.size(0), N = A.size(1);
  const bool is_tracked =
      tracked({A, input, wavelet_basis, wavelet_kernel ? *wavelet_kernel : at::Tensor()});
  at::Tensor rows = any_nan.nonzero().squeeze(1);
  const int64_t missing_rows = rows.size(0);
  const bool every_row = 2 * missing_rows > T;
  // Python-level behaviour, kept on purpose: the complete rows take the plain wavelet builder
  // with the caller's kernel and chunk size before anything else (so its errors come first),
  // even when there are none. When most rows are complete, it builds every row (the others are
  // overwritten below; zero-filled when a gradient is tracked, so that no NaN reaches it).
  at::Tensor complete;
  at::Tensor plain;
  if (every_row) {
    complete = any_nan.logical_not().nonzero().squeeze(1);
    plain = build_hamiltonian_wavelet(A, input.index_select(0, complete), wavelet_basis,
                                      wavelet_kernel, chunk_size);
  } else {
    plain = build_hamiltonian_wavelet(A, is_tracked ? input.masked_fill(nan, 0) : input,
                                      wavelet_basis, wavelet_kernel, chunk_size);
  }

  // The mask and the rows are taken in the operators' dtype (their real counterpart on the
  // real view), so any operator precision works, real operators included.
  const at::Tensor& probe = coefficient_probe(wavelet_basis, input);
  OperatorFactor F = operator_factor(A, probe, I);
  at::Tensor W = wavelet_basis.to(F.coef_type);

  // Row t: ½ · Σ_ij K_tij · A_i A_j − Σ_i y_ti · A_i + ½ · Σ_p m_tp · x_tp² · I, with the row
  // kernel K_tij = Σ_p m_tp · W_ip · W_jp and y_t = W · x_t. K_t is symmetric, so the pairs
  // i ≤ j suffice: S_ii = A_i A_i and S_ij = A_i A_j + A_j A_i. The kernels of a block of rows
  // are one GEMM of the mask with [W_ip · W_jp]_p,(i≤j) (P, M); then the coefficients
  // [K_t | y_t | ½ · Σ_p m_tp · x_tp²] (M + I + 1) times [½ · S ; −A ; vec(I)]
  // (M + I + 1, N·N[·2]) give the block in one GEMM.
  at::Tensor pair_index = at::triu_indices(I, I, 0, at::TensorOptions().device(A.device()));
  at::Tensor left = pair_index.select(0, 0), right_of_pair = pair_index.select(0, 1);
  const int64_t M = pair_index.size(1);
  at::Tensor Wt = W.t();
  at::Tensor WW = Wt.index_select(1, left) * Wt.index_select(1, right_of_pair);  // (P, M)
  at::Tensor products = at::matmul(A.unsqueeze(1), A.unsqueeze(0));               // (I, I, N, N)
  at::Tensor S = (products + products.transpose(0, 1)).index({left, right_of_pair});
  // ½ · S, with the diagonal pairs halved once more: ½ · (A_i A_i + A_i A_i) · ½ is exact.
  S.mul_(at::where(left == right_of_pair, 0.25, 0.5).to(S.scalar_type()).view({M, 1, 1}));
  OperatorFactor Fs = operator_factor(S, probe, M);
  const at::Tensor right =
      at::cat({Fs.flat, F.flat.neg(), identity_row(N, F.real_view, F.flat.options())}, 0);
  const int64_t cols = right.size(1);

  // The masked sums of the rows `in` (R, P) with NaN at `gaps`, into `out` when given.
  const MaskedSums sums = [&](const at::Tensor& in, const at::Tensor& gaps, at::Tensor* out) {
    // Out of place: the conversion may hand back the caller's own tensor.
    at::Tensor x = in.to(F.coef_type).masked_fill(gaps, 0);
    at::Tensor present = gaps.logical_not().to(F.coef_type);
    at::Tensor coef =
        at::cat({at::mm(present, WW), at::mm(x, Wt), x.mul(x).sum(1, true).mul_(0.5)}, 1);
    return as_hamiltonians(out ? at::mm_out(*out, coef, right) : at::mm(coef, right), N,
                           F.real_view);
  };
  const int64_t coef_bytes = (M + I + 1 + 2 * input.size(1)) * right.element_size();

  if (every_row) {
    // Most rows miss a value: every row gets its masked sum straight into the result, and the
    // few complete rows are then replaced by the plain Hamiltonian.
    at::Tensor H = is_tracked ? sums(input, nan, nullptr)
                           : masked_rows_into_result(input, nan, cols, right.options(),
                                                     coef_bytes, N, F.real_view, sums);
    return H.index_copy_(0, complete, plain);
  }

  // Most rows are complete: the rows with a missing value overwrite theirs in the plain result.
  at::Tensor& H = plain;
  if (is_tracked) {
    return H.index_copy_(
        0, rows, sums(input.index_select(0, rows), nan.index_select(0, rows), nullptr));
  }
  overwrite_masked_rows(H, input, nan, rows, cols, right.options(), coef_bytes, sums);
  return H;
}

}  // namespace tarvel
