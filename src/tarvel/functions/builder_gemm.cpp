#include "tarvel/functions/builder_gemm.h"

#include <c10/core/GradMode.h>

#include <algorithm>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tarvel {

OperatorFactor operator_factor(const at::Tensor& ops, const at::Tensor& input, int64_t rows) {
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

at::Tensor new_result(at::IntArrayRef sizes, const at::TensorOptions& options) {
  at::Tensor out = at::empty(sizes, options);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  if (out.device().is_cpu() && out.nbytes() >= 4 * kHugePage) {
    // Only whole huge pages inside the tensor's own memory. The advice is a hint: where the
    // system declines it, the pages are ordinary ones and nothing else changes.
    const auto begin = reinterpret_cast<uintptr_t>(out.data_ptr());
    const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t last = (begin + out.nbytes()) & ~(kHugePage - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#endif
  return out;
}

at::Tensor product_with_bias(const at::Tensor& bias, const at::Tensor& x, const at::Tensor& flat,
                             const at::Scalar& alpha) {
  const bool tracked = at::GradMode::is_enabled() &&
                       (bias.requires_grad() || x.requires_grad() || flat.requires_grad());
  if (tracked) return at::addmm(bias, x, flat, /*beta=*/1, alpha);
  at::Tensor out = new_result({x.size(0), flat.size(1)}, flat.options());
  return at::addmm_out(out, bias, x, flat, /*beta=*/1, alpha);
}

// Rows per block of the masked sums when no gradient is tracked: the block's coefficients
// and, where a block is scattered, its sums stay within a few MB, while each GEMM keeps
// enough rows to run at full speed.
int64_t rows_per_block(int64_t bytes_per_row) {
  constexpr int64_t kBlockBytes = int64_t{8} << 20;
  return std::max<int64_t>(512, kBlockBytes / std::max<int64_t>(bytes_per_row, 1));
}

}  // namespace tarvel
