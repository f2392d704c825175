#pragma once
// Input dropout: random entries of a copy of an input batch become NaN (missing features),
// never every present entry of one row.
#include <ATen/ATen.h>

#include <functional>

namespace tarvel {

// Applies a dropout to a tensor of ones and returns its output; an entry is selected for
// blanking where that output is 0.
using DropoutFn = std::function<at::Tensor(const at::Tensor&)>;

// x: (T, F) floating. Returns a copy of x (connected to x for autograd) in which the entries
// that `dropout` selects are NaN, when p > 0; otherwise the plain copy, drawing nothing.
// A row whose present (non-NaN) entries were all selected keeps one of them, chosen
// uniformly: on a row without NaN, by at::randint(0, F) on the default device, one draw per
// such row in ascending row order; on a row that already held NaN, by a second draw made only
// when such rows exist. A row that arrives NaN throughout stays so. Kept values are unscaled.
at::Tensor drop_input_features(const at::Tensor& x, double p, const DropoutFn& dropout);

// The same with at::dropout(ones, p, train) as the dropout.
at::Tensor drop_input_features(const at::Tensor& x, double p, bool train);

}  // namespace tarvel
