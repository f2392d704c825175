#include "tarvel/functions/general.h"

#include <c10/core/GradMode.h>

#include <algorithm>

#include "tarvel/errors.h"
#include "tarvel/functions/builder_checks.h"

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
  builder_checks::check_operators_and_input("build_hamiltonian", A, input);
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

namespace {

// The coefficients [m | x] (R, 2K) of the masked rows in `type`: m the presence mask (1 where
// the feature is present) and x the features with every NaN replaced by 0, so that no NaN
// reaches the values or the gradients.
at::Tensor masked_coefficients(const at::Tensor& input, const at::Tensor& nan,
                               at::ScalarType type) {
  const int64_t K = input.size(1);
  at::Tensor coef = at::empty({input.size(0), 2 * K}, input.options().dtype(type));
  coef.slice(1, 0, K).copy_(nan.logical_not());
  coef.slice(1, K, 2 * K).copy_(input).masked_fill_(nan, 0);
  return coef;
}

// Masked sums of the rows of `coef` written into `out` (R, N·N[·2]) as one GEMM of [m | x]
// with [½ · A_k A_k ; −A_k], then ½ · Σ_k m_k · x_k² added to the diagonals (x is 0 where
// m is). Into `out` when given (no autograd), else into a new tensor.
at::Tensor masked_sums(const at::Tensor& coef, const at::Tensor& right, int64_t N,
                       bool real_view, at::Tensor* out) {
  const int64_t K = coef.size(1) / 2;
  at::Tensor sums = out ? at::mm_out(*out, coef, right) : at::mm(coef, right);
  const at::Tensor x = coef.slice(1, K, 2 * K);
  return finish(sums, x.mul(x).sum(1).mul_(0.5), N, real_view);
}

// Rows per block of the masked sums when no gradient is tracked: the block's coefficients
// and, where a block is scattered, its sums stay within a few MB, while each GEMM keeps
// enough rows to run at full speed.
int64_t rows_per_block(int64_t bytes_per_row) {
  constexpr int64_t kBlockBytes = int64_t{8} << 20;
  return std::max<int64_t>(512, kBlockBytes / std::max<int64_t>(bytes_per_row, 1));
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
  // coefficients [m | x] (2K) with [½ · A_k A_k ; −A_k] (2K, N·N[·2]).
  OperatorFactor Fsq = operator_factor(at::matmul(A, A), input, K);
  const at::Tensor right = at::cat({Fsq.flat.mul(0.5), F.flat.neg()}, 0);
  const int64_t cols = right.size(1);
  const int64_t coef_bytes = 2 * K * right.element_size();
  const bool tracked =
      at::GradMode::is_enabled() && (A.requires_grad() || input.requires_grad());
  at::Tensor rows = any_nan.nonzero().squeeze(1);
  const int64_t missing_rows = rows.size(0);

  if (2 * missing_rows > T) {
    // Most rows miss a value: every row gets its masked sum straight into the result, and
    // the few complete rows are then replaced by the plain Hamiltonian.
    at::Tensor H;
    if (tracked) {
      H = masked_sums(masked_coefficients(input, nan, F.coef_type), right, N, F.real_view,
                      nullptr);
    } else {
      at::Tensor out = at::empty({T, cols}, right.options());
      const int64_t step = rows_per_block(coef_bytes);
      for (int64_t b0 = 0; b0 < T; b0 += step) {
        const int64_t b1 = std::min(b0 + step, T);
        at::Tensor block = out.slice(0, b0, b1);
        masked_sums(masked_coefficients(input.slice(0, b0, b1), nan.slice(0, b0, b1),
                                        F.coef_type),
                    right, N, F.real_view, &block);
      }
      H = F.real_view ? at::view_as_complex(out.view({T, N, N, 2})) : out.view({T, N, N});
    }
    at::Tensor complete = any_nan.logical_not().nonzero().squeeze(1);
    return H.index_copy_(0, complete, build_hamiltonian(A, input.index_select(0, complete)));
  }

  // Most rows are complete: every row gets the plain Hamiltonian, then the rows with a
  // missing value are overwritten by their masked sums.
  if (tracked) {
    // Zero-filled features keep the overwritten values finite, so that no NaN reaches the
    // gradients of A or the input.
    at::Tensor H = build_hamiltonian(A, input.to(F.coef_type).masked_fill(nan, 0));
    at::Tensor masked = masked_sums(
        masked_coefficients(input.index_select(0, rows), nan.index_select(0, rows),
                            F.coef_type),
        right, N, F.real_view, nullptr);
    return H.index_copy_(0, rows, masked);
  }
  at::Tensor H = build_hamiltonian(A, input);
  const int64_t step = rows_per_block(std::max(coef_bytes, cols * right.element_size()));
  at::Tensor buffer = at::empty({std::min(step, missing_rows), cols}, right.options());
  for (int64_t b0 = 0; b0 < missing_rows; b0 += step) {
    const int64_t b1 = std::min(b0 + step, missing_rows);
    at::Tensor picked = rows.slice(0, b0, b1);
    at::Tensor block = buffer.slice(0, 0, b1 - b0);
    at::Tensor sums = masked_sums(
        masked_coefficients(input.index_select(0, picked), nan.index_select(0, picked),
                            F.coef_type),
        right, N, F.real_view, &block);
    H.index_copy_(0, picked, sums);
  }
  return H;
}

}  // namespace tarvel

// ---- wavelet builders and the linear model's Hamiltonian ---------------------------------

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

  // H = ½ · A2 − Σ_i y_ti · A_i + ½ · Σ_p x_tp² · I with y = x · Wᵀ: one addmm with ½ · A2
  // as its bias, then a diagonal add.
  at::Tensor bias = F.real_view ? at::view_as_real(A2).reshape({-1}) : A2.reshape({-1});
  at::Tensor out = at::addmm(bias.mul(0.5), at::matmul(x, W.t()), F.flat, /*beta=*/1,
                             /*alpha=*/-1);
  return finish(out, x.mul(x).sum(1).mul_(0.5), N, F.real_view);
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
  const bool tracked = at::GradMode::is_enabled() &&
                       (A.requires_grad() || input.requires_grad() ||
                        wavelet_basis.requires_grad() ||
                        (wavelet_kernel && wavelet_kernel->requires_grad()));
  at::Tensor rows = any_nan.nonzero().squeeze(1);
  const int64_t missing_rows = rows.size(0);
  const bool every_row = 2 * missing_rows > T;
  // The complete rows take the plain wavelet builder with the caller's kernel and chunk size,
  // before anything else. When most rows are complete, it builds every row (the others are
  // overwritten below; zero-filled when a gradient is tracked, so that no NaN reaches it).
  at::Tensor complete;
  at::Tensor plain;
  if (every_row) {
    complete = any_nan.logical_not().nonzero().squeeze(1);
    plain = build_hamiltonian_wavelet(A, input.index_select(0, complete), wavelet_basis,
                                      wavelet_kernel, chunk_size);
  } else {
    plain = build_hamiltonian_wavelet(A, tracked ? input.masked_fill(nan, 0) : input,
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
  // [K_t | y_t] (M + I) times [½ · S ; −A] (M + I, N·N[·2]) give the block in one GEMM.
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
  const at::Tensor right = at::cat({Fs.flat, F.flat.neg()}, 0);
  const int64_t cols = right.size(1);

  // The masked sums of the rows `in` (R, P) with NaN at `gaps`, into `out` when given.
  auto masked_sums = [&](const at::Tensor& in, const at::Tensor& gaps, at::Tensor* out) {
    // Out of place: the conversion may hand back the caller's own tensor.
    at::Tensor x = in.to(F.coef_type).masked_fill(gaps, 0);
    at::Tensor present = gaps.logical_not().to(F.coef_type);
    at::Tensor coef = at::cat({at::mm(present, WW), at::mm(x, Wt)}, 1);
    at::Tensor sums = out ? at::mm_out(*out, coef, right) : at::mm(coef, right);
    return finish(sums, x.mul(x).sum(1).mul_(0.5), N, F.real_view);
  };
  const int64_t coef_bytes = (M + I + 2 * input.size(1)) * right.element_size();

  if (every_row) {
    // Most rows miss a value: every row gets its masked sum straight into the result, and the
    // few complete rows are then replaced by the plain Hamiltonian.
    at::Tensor H;
    if (tracked) {
      H = masked_sums(input, nan, nullptr);
    } else {
      at::Tensor out = at::empty({T, cols}, right.options());
      const int64_t step = rows_per_block(coef_bytes);
      for (int64_t b0 = 0; b0 < T; b0 += step) {
        const int64_t b1 = std::min(b0 + step, T);
        at::Tensor block = out.slice(0, b0, b1);
        masked_sums(input.slice(0, b0, b1), nan.slice(0, b0, b1), &block);
      }
      H = F.real_view ? at::view_as_complex(out.view({T, N, N, 2})) : out.view({T, N, N});
    }
    return H.index_copy_(0, complete, plain);
  }

  // Most rows are complete: the rows with a missing value overwrite theirs in the plain result.
  at::Tensor& H = plain;
  if (tracked) {
    return H.index_copy_(
        0, rows, masked_sums(input.index_select(0, rows), nan.index_select(0, rows), nullptr));
  }
  const int64_t step = rows_per_block(std::max(coef_bytes, cols * right.element_size()));
  at::Tensor buffer = at::empty({std::min(step, missing_rows), cols}, right.options());
  for (int64_t b0 = 0; b0 < missing_rows; b0 += step) {
    const int64_t b1 = std::min(b0 + step, missing_rows);
    at::Tensor picked = rows.slice(0, b0, b1);
    at::Tensor block = buffer.slice(0, 0, b1 - b0);
    H.index_copy_(0, picked,
                  masked_sums(input.index_select(0, picked), nan.index_select(0, picked), &block));
  }
  return H;
}

at::Tensor build_linear_hamiltonian(const at::Tensor& input_operators,
                                    const at::Tensor& central_operator,
                                    const at::Tensor& data) {
  builder_checks::check_operators_and_input("build_hamiltonian_from_model", input_operators,
                                            data, "input_operators", "data");
  const at::Tensor& A = input_operators;
  const int64_t K = A.size(0), N = A.size(1), M = A.size(2);
  OperatorFactor F = operator_factor(A, data, K);
  at::Tensor x = data.to(F.coef_type);
  const int64_t T = x.size(0);
  auto as_operators = [&](const at::Tensor& out) {
    return F.real_view ? at::view_as_complex(out.view({T, N, M, 2})) : out.view({T, N, M});
  };
  const at::Tensor& C = central_operator;
  if (C.dim() == 2 && C.size(0) == N && C.size(1) == M && C.scalar_type() == A.scalar_type() &&
      C.device() == A.device()) {
    // An (N, N) central operator is the bias of the one GEMM; any other shape is broadcast
    // against the batch, as C[None, ...] would be.
    at::Tensor bias = F.real_view ? at::view_as_real(C.resolve_conj()).reshape({-1})
                                  : C.reshape({-1});
    return as_operators(at::addmm(bias, x, F.flat));
  }
  return at::add(C.unsqueeze(0), as_operators(at::matmul(x, F.flat)));
}

}  // namespace tarvel
