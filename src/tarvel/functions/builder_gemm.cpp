#include "tarvel/functions/builder_gemm.h"

#include <c10/core/GradMode.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>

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

at::Tensor identity_row(int64_t N, bool real_view, const at::TensorOptions& options) {
  at::Tensor row = at::zeros({1, N * N * (real_view ? 2 : 1)}, options);
  // Entry (i, i) sits at i · (N + 1) of vec(I); its real part at twice that on the real view.
  row.slice(1, 0, row.size(1), (N + 1) * (real_view ? 2 : 1)).fill_(1);
  return row;
}

at::Tensor as_hamiltonians(const at::Tensor& out, int64_t N, bool real_view) {
  const int64_t T = out.size(0);
  return real_view ? at::view_as_complex(out.view({T, N, N, 2})) : out.view({T, N, N});
}

bool tracked(std::initializer_list<at::Tensor> tensors) {
  if (!at::GradMode::is_enabled()) return false;
  for (const at::Tensor& t : tensors) {
    if (t.defined() && t.requires_grad()) return true;
  }
  return false;
}

at::Tensor quadratic_hamiltonians(const at::Tensor& A2, const at::Tensor& y,
                                  const at::Tensor& features, const OperatorFactor& F, int64_t N) {
  const at::Tensor half_A2 =
      (F.real_view ? at::view_as_real(A2).reshape({1, -1}) : A2.reshape({1, -1})).mul(0.5);
  const at::Tensor right =
      at::cat({F.flat.neg(), identity_row(N, F.real_view, F.flat.options()), half_A2}, 0);
  const at::TensorOptions options = F.flat.options().dtype(F.coef_type);
  const int64_t T = y.size(0), K = y.size(1);
  if (tracked({y, features, right})) {
    const at::Tensor x = features.to(F.coef_type);
    const at::Tensor coef = at::cat(
        {y.to(F.coef_type), x.mul(x).sum(1, true).mul_(0.5), at::ones({T, 1}, options)}, 1);
    return as_hamiltonians(at::mm(coef, right), N, F.real_view);
  }
  // The coefficients are written into one buffer, the squares summed a block of rows at a time,
  // so that no (T, K)-sized temporary is made.
  at::Tensor coef = new_result({T, K + 2}, options);
  coef.slice(1, 0, K).copy_(y);
  coef.select(1, K + 1).fill_(1);
  const int64_t step = std::max<int64_t>(
      1, (int64_t{1} << 20) / std::max<int64_t>(1, features.size(1) * coef.element_size()));
  for (int64_t b0 = 0; b0 < T; b0 += step) {
    const int64_t b1 = std::min(b0 + step, T);
    const at::Tensor x = features.slice(0, b0, b1).to(F.coef_type);
    coef.select(1, K).slice(0, b0, b1).copy_(x.mul(x).sum(1).mul_(0.5));
  }
  at::Tensor out = new_result({T, right.size(1)}, right.options());
  return as_hamiltonians(at::mm_out(out, coef, right), N, F.real_view);
}

// Σ_k A_k · A_k as one GEMM: [A_1 … A_K] (N, K·N) times [A_1; …; A_K] (K·N, N).
at::Tensor sum_of_squares(const at::Tensor& A) {
  const int64_t K = A.size(0), N = A.size(-2);
  return at::matmul(A.permute({1, 0, 2}).reshape({N, K * A.size(-1)}),
                    A.reshape({K * A.size(-2), A.size(-1)}));
}

at::Tensor masked_sums(const at::Tensor& coef, const at::Tensor& right, int64_t N,
                       bool real_view, at::Tensor* out) {
  return as_hamiltonians(out ? at::mm_out(*out, coef, right) : at::mm(coef, right), N,
                         real_view);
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
  if (tracked({bias, x, flat})) return at::addmm(bias, x, flat, /*beta=*/1, alpha);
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

at::Tensor masked_rows_into_result(const at::Tensor& input, const at::Tensor& nan, int64_t cols,
                                   const at::TensorOptions& options, int64_t coef_bytes,
                                   int64_t N, bool real_view, const MaskedSums& sums) {
  const int64_t T = input.size(0);
  at::Tensor out = new_result({T, cols}, options);
  const int64_t step = rows_per_block(coef_bytes);
  for (int64_t b0 = 0; b0 < T; b0 += step) {
    const int64_t b1 = std::min(b0 + step, T);
    at::Tensor block = out.slice(0, b0, b1);
    sums(input.slice(0, b0, b1), nan.slice(0, b0, b1), &block);
  }
  return as_hamiltonians(out, N, real_view);
}

void overwrite_masked_rows(at::Tensor& H, const at::Tensor& input, const at::Tensor& nan,
                           const at::Tensor& rows, int64_t cols, const at::TensorOptions& options,
                           int64_t coef_bytes, const MaskedSums& sums) {
  const int64_t count = rows.size(0);
  const int64_t row_bytes = cols * static_cast<int64_t>(options.dtype().itemsize());
  const int64_t step = rows_per_block(std::max(coef_bytes, row_bytes));
  at::Tensor buffer = at::empty({std::min(step, count), cols}, options);
  for (int64_t b0 = 0; b0 < count; b0 += step) {
    const int64_t b1 = std::min(b0 + step, count);
    at::Tensor picked = rows.slice(0, b0, b1);
    at::Tensor block = buffer.slice(0, 0, b1 - b0);
    H.index_copy_(0, picked,
                  sums(input.index_select(0, picked), nan.index_select(0, picked), &block));
  }
}

}  // namespace tarvel
