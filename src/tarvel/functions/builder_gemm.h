#pragma once
// The GEMM pieces that the Hamiltonian builders (plain, masked, wavelet, linear) share; for the
// builders only, which check the arguments before calling them.
#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <initializer_list>

namespace tarvel {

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

// ops: (rows, N, N); input: the tensor whose complexness decides the coefficients' type.
OperatorFactor operator_factor(const at::Tensor& ops, const at::Tensor& input, int64_t rows);

// Whether autograd follows the builder: grad mode on and one of `tensors` (undefined ones
// skipped) requiring a gradient. Untracked builds may write into buffers; tracked ones stay
// differentiable.
bool tracked(std::initializer_list<at::Tensor> tensors);

// vec(I) as one row (1, N·N) in `options`' dtype, or (1, N·N·2) on the real view, where each
// diagonal entry's real part is 1: the right-hand row that a coefficient ½ · Σ x² multiplies.
at::Tensor identity_row(int64_t N, bool real_view, const at::TensorOptions& options);

// The GEMM result (T, N·N[·2]) seen as the (T, N, N) Hamiltonians in the operators' dtype.
at::Tensor as_hamiltonians(const at::Tensor& out, int64_t N, bool real_view);

// H_t = ½ · A2 − Σ_k y_tk · A_k + ½ · Σ_p x_tp² · I for every row t, as one GEMM that writes
// each entry once: the coefficients [y | ½ · Σ x² | 1] (T, K + 2) times
// [−A_k ; vec(I) ; ½ · A2] (K + 2, N·N[·2]). y (T, K) and the features x (T, P) are taken in
// the coefficients' dtype; differentiable when a gradient is tracked.
at::Tensor quadratic_hamiltonians(const at::Tensor& A2, const at::Tensor& y,
                                  const at::Tensor& features, const OperatorFactor& F, int64_t N);

// Σ_k A_k · A_k as one GEMM: [A_1 … A_K] (N, K·N) times [A_1; …; A_K] (K·N, N).
at::Tensor sum_of_squares(const at::Tensor& A);

// Masked sums of the rows of `coef` (R, 2K + 1) = [m | x | ½ · Σ m · x²] times `right`
// [½ · A_k A_k ; −A_k ; vec(I)] (2K + 1, N·N[·2]) as one GEMM, x being 0 where m is, into
// `out` (R, N·N[·2]) when given (no autograd), else into a new tensor; seen as Hamiltonians.
at::Tensor masked_sums(const at::Tensor& coef, const at::Tensor& right, int64_t N,
                       bool real_view, at::Tensor* out);

// A new tensor for a builder's result, which the builder writes once, whole. On Linux a large
// CPU result asks for transparent huge pages: the first write of fresh memory then faults once
// per 2 MB instead of once per 4 KB, and those faults, not the GEMM, were most of a large
// build's time. The tensor is an ordinary one of PyTorch's allocator either way.
at::Tensor new_result(at::IntArrayRef sizes, const at::TensorOptions& options);

// bias + alpha · (x · flat) (bias broadcast over the rows) as a new (T, cols) tensor: into
// new_result when no gradient is tracked, else by the differentiable addmm.
at::Tensor product_with_bias(const at::Tensor& bias, const at::Tensor& x, const at::Tensor& flat,
                             const at::Scalar& alpha);

// sums(rows, gaps, out): the masked Hamiltonians of the feature rows `rows` with NaN at `gaps`,
// written into `out` (R, N·N[·2]) when given, else into a new tensor.
using MaskedSums =
    std::function<at::Tensor(const at::Tensor& rows, const at::Tensor& gaps, at::Tensor* out)>;

// Every row's masked sum, a block of rows at a time (`coef_bytes` per row of coefficients),
// straight into a new (T, cols) result, seen as Hamiltonians. No autograd.
at::Tensor masked_rows_into_result(const at::Tensor& input, const at::Tensor& nan, int64_t cols,
                                   const at::TensorOptions& options, int64_t coef_bytes,
                                   int64_t N, bool real_view, const MaskedSums& sums);

// The rows `rows` of H overwritten by their masked sums, a block of rows at a time through one
// reused buffer. No autograd.
void overwrite_masked_rows(at::Tensor& H, const at::Tensor& input, const at::Tensor& nan,
                           const at::Tensor& rows, int64_t cols, const at::TensorOptions& options,
                           int64_t coef_bytes, const MaskedSums& sums);

// Rows per block of the masked sums when no gradient is tracked: the block's coefficients
// and, where a block is scattered, its sums stay within a few MB, while each GEMM keeps
// enough rows to run at full speed.
int64_t rows_per_block(int64_t bytes_per_row);

}  // namespace tarvel
