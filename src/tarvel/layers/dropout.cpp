#include "tarvel/layers/dropout.h"

#include <c10/core/WrapDimMinimal.h>

#include <limits>

#include "tarvel/checks.h"
#include "tarvel/errors.h"

namespace tarvel {

at::Tensor drop_input_features(const at::Tensor& x, double p, const DropoutFn& dropout) {
  // What torch.nn.Dropout says of a rate out of range, NaN included, in either mode.
  if (!(p >= 0 && p <= 1)) {
    throw ValueError("dropout probability has to be between 0 and 1, but got " +
                     checks::number(p));
  }
  if (p == 0) return x.clone();
  if (x.scalar_type() == at::kHalf && x.device().is_cpu()) {
    checks::fail("forward", "x must not be torch.float16 on the CPU, where PyTorch draws no "
                            "dropout mask in that dtype; cast it to float32 (or bfloat16) first");
  }

  at::Tensor dropout_mask = dropout(at::ones_like(x)).eq(0);
  // Wrapped like a reduction over dim 1, so a 0-dim x fails as such a reduction does.
  const int64_t F = x.size(c10::maybe_wrap_dim(1, x.dim()));
  // The copy with the selected entries blanked, made in one pass over x.
  at::Tensor x_clone = at::where(dropout_mask, std::numeric_limits<double>::quiet_NaN(), x);

  // Rows left NaN throughout: all their present entries were selected, or they came so.
  at::Tensor rows = at::isnan(x_clone).all(1).nonzero().squeeze(1);
  at::Tensor present = at::isnan(x.detach().index_select(0, rows)).logical_not_();
  at::Tensor counts = present.sum(1);
  at::Tensor complete = counts.eq(F);
  at::Tensor partial = counts.gt(0).logical_and_(counts.lt(F));

  // Rows without NaN of their own: one column each, uniform over all F columns. This draw is
  // made even when there are none, like the rest of the mask, on every call with p > 0.
  at::Tensor complete_rows = rows.masked_select(complete);
  at::Tensor kept_rows = complete_rows;
  at::Tensor kept_cols =
      at::randint(0, F, {complete_rows.size(0)}).to(x_clone.device());

  // Rows that already held NaN: one of their present entries, uniform among them.
  const int64_t n_partial = partial.sum().item<int64_t>();
  if (n_partial > 0) {
    at::Tensor partial_present = present.index({partial});
    at::Tensor k = counts.masked_select(partial);
    at::Tensor u = at::rand({n_partial}, at::kDouble).to(x_clone.device());
    at::Tensor j = u.mul_(k).floor_().to(at::kLong).minimum(k - 1);
    // The (j+1)-th present entry is the first place where the running count reaches j + 1.
    at::Tensor cols = partial_present.cumsum(1).eq(j.add(1).unsqueeze(1)).to(at::kByte).argmax(1);
    kept_rows = at::cat({kept_rows, rows.masked_select(partial)});
    kept_cols = at::cat({kept_cols, cols});
  }
  if (kept_rows.numel() > 0) {
    x_clone.index_put_({kept_rows, kept_cols}, x.index({kept_rows, kept_cols}));
  }
  return x_clone;
}

at::Tensor drop_input_features(const at::Tensor& x, double p, bool train) {
  return drop_input_features(
      x, p, [p, train](const at::Tensor& ones) { return at::dropout(ones, p, train); });
}

}  // namespace tarvel
