// Input-feature dropout used from C++ alone: its draws and the rows it must leave usable.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "tarvel/layers/dropout.h"
#include "test_util.h"

namespace {

using namespace tarvel_test;

// A zero rate in training and any rate outside training both return x's values unchanged, but in
// new storage, so the caller's tensor is never aliased.
TEST(InputDropout, EvalOrZeroRateIsAPlainCopy) {
  at::Tensor x = at::randn({6, 4});
  for (auto [p, train] : {std::pair{0.0, true}, std::pair{0.5, false}}) {
    at::Tensor out = tarvel::drop_input_features(x, p, train);
    EXPECT_TRUE(at::equal(out, x));
    EXPECT_NE(out.data_ptr(), x.data_ptr());
  }
}

TEST(InputDropout, MatchesTheMaskDrawnWithoutNaN) {
  at::Tensor x = at::randn({200, 3});
  // The same seed before both draws makes the reference mask the same random sequence the function
  // consumes.
  at::manual_seed(5);
  at::Tensor out = tarvel::drop_input_features(x, 0.8, true);
  at::manual_seed(5);
  // Dropped entries are the zeros of dropout applied to ones, taken here as a boolean mask.
  at::Tensor mask = at::dropout(at::ones_like(x), 0.8, true).eq(0);
  at::Tensor full = mask.all(1);
  // For each row in which every feature dropped, one column is drawn with randint(0, 3) in row
  // order and put back; this relies on the function making the same draw right after the dropout.
  at::Tensor cols = at::randint(0, 3, {full.sum().item<int64_t>()});
  mask.index_put_({full, cols}, false);
  EXPECT_TRUE(at::equal(out.isnan(), mask));
  at::Tensor kept = mask.logical_not();
  EXPECT_TRUE(at::equal(out.masked_select(kept), x.masked_select(kept)));
}

// With p = 1 every present entry would drop; instead row 0 keeps exactly one of its present
// columns 1 and 3, never a NaN column, and the all-NaN row 1 stays all NaN.
TEST(InputDropout, RowsWithNaNKeepOnePresentEntry) {
  at::Tensor x = at::tensor({kNaN, 1.0, kNaN, 2.0, kNaN, kNaN, kNaN, kNaN}).reshape({2, 4});
  // Fifty repetitions let both present columns of row 0 be chosen along the way.
  for (int i = 0; i < 50; ++i) {
    at::Tensor out = tarvel::drop_input_features(x, 1.0, true);
    at::Tensor kept = out.isnan().logical_not();
    EXPECT_EQ(kept[0].sum().item<int64_t>(), 1);
    EXPECT_FALSE(kept[0][0].item<bool>() || kept[0][2].item<bool>());
    EXPECT_EQ(kept[1].sum().item<int64_t>(), 0);
  }
}

}  // namespace
