#pragma once
// The GEMM pieces that the Hamiltonian builders (plain, masked, wavelet, linear) share; for the
// builders only, which check the arguments before calling them.
#include <ATen/ATen.h>

#include <cstdint>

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

// The GEMM result (T, N·N[·2]) as the (T, N, N) Hamiltonians in A's dtype, after adding
// `diag_add` (T) to every diagonal entry (to the real part for the real view).
at::Tensor finish(at::Tensor out, const at::Tensor& diag_add, int64_t N, bool real_view);

// Σ_k A_k · A_k as one GEMM: [A_1 … A_K] (N, K·N) times [A_1; …; A_K] (K·N, N).
at::Tensor sum_of_squares(const at::Tensor& A);

// Masked sums of the rows of `coef` written into `out` (R, N·N[·2]) as one GEMM of [m | x]
// with [½ · A_k A_k ; −A_k], then ½ · Σ_k m_k · x_k² added to the diagonals (x is 0 where
// m is). Into `out` when given (no autograd), else into a new tensor.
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

// Rows per block of the masked sums when no gradient is tracked: the block's coefficients
// and, where a block is scattered, its sums stay within a few MB, while each GEMM keeps
// enough rows to run at full speed.
int64_t rows_per_block(int64_t bytes_per_row);

}  // namespace tarvel
