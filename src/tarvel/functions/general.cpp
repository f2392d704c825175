#include "tarvel/functions/general.h"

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

at::Tensor build_masked_hamiltonian(const at::Tensor& A, const at::Tensor& input) {
  builder_checks::check_input_batch("build_masked_hamiltonian", input);
  check_no_all_nan_rows(input);
  builder_checks::check_operators_and_input("build_masked_hamiltonian", A, input);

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
  // The complete rows take the plain wavelet builder with the caller's kernel and chunk size.
  at::Tensor complete = any_nan.logical_not().nonzero().squeeze(1);
  at::Tensor plain = build_hamiltonian_wavelet(A, input.index_select(0, complete), wavelet_basis,
                                               wavelet_kernel, chunk_size);

  const int64_t I = A.size(0), N = A.size(1);
  // The mask and the rows are taken in the operators' dtype (their real counterpart on the
  // real view), so any operator precision works, real operators included.
  const at::Tensor& probe = coefficient_probe(wavelet_basis, input);
  OperatorFactor F = operator_factor(A, probe, I);
  // When most rows miss a value, the masked sums are formed for every row (a complete row's
  // is simply replaced afterwards), so the result needs no scatter of the many masked rows.
  at::Tensor rows = any_nan.nonzero().squeeze(1);
  const bool every_row = 2 * rows.size(0) > input.size(0);
  at::Tensor missing = every_row ? nan : nan.index_select(0, rows);
  // Out of place: the conversion may hand back the caller's own tensor.
  at::Tensor x = (every_row ? input : input.index_select(0, rows))
                     .to(F.coef_type)
                     .masked_fill(missing, 0);
  at::Tensor present = missing.logical_not().to(F.coef_type);
  at::Tensor W = wavelet_basis.to(F.coef_type);

  // Row t: ½ · Σ_ij K_tij · A_i A_j − Σ_i y_ti · A_i + ½ · Σ_p m_tp · x_tp² · I, with the row
  // kernel K_tij = Σ_p m_tp · W_ip · W_jp. K_t is symmetric, so the pairs i ≤ j suffice:
  // S_ii = A_i A_i and S_ij = A_i A_j + A_j A_i. The kernels of all rows are one GEMM of the
  // mask with [W_ip · W_jp]_p,(i≤j) (P, M), then [K_t] (T', M) times ½·S (M, N·N) and
  // − y (T', I) times A (I, N·N) accumulate into one buffer.
  at::Tensor pair_index = at::triu_indices(I, I, 0, at::TensorOptions().device(A.device()));
  at::Tensor left = pair_index.select(0, 0), right = pair_index.select(0, 1);
  const int64_t M = pair_index.size(1);
  at::Tensor Wt = W.t();
  at::Tensor WW = Wt.index_select(1, left) * Wt.index_select(1, right);  // (P, M)
  at::Tensor products = at::matmul(A.unsqueeze(1), A.unsqueeze(0));       // (I, I, N, N)
  at::Tensor S = (products + products.transpose(0, 1)).index({left, right});
  // ½ · S, with the diagonal pairs halved once more: ½ · (A_i A_i + A_i A_i) · ½ is exact.
  S.mul_(at::where(left == right, 0.25, 0.5).to(S.scalar_type()).view({M, 1, 1}));
  OperatorFactor Fs = operator_factor(S, probe, M);
  at::Tensor out = at::mm(at::mm(present, WW), Fs.flat);
  out.addmm_(at::mm(x, Wt), F.flat, /*beta=*/1, /*alpha=*/-1);
  at::Tensor masked = finish(out, x.mul(x).sum(1).mul_(0.5), N, F.real_view);

  if (every_row) return masked.index_copy_(0, complete, plain);
  at::Tensor H = at::empty({input.size(0), A.size(1), A.size(2)}, plain.options());
  return H.index_copy_(0, complete, plain).index_copy_(0, rows, masked);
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
