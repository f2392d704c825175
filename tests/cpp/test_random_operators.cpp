// Random Hermitian operators around given diagonals, and the order of their draws.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "tarvel/errors.h"
#include "tarvel/functions/random_operators.h"
#include "test_util.h"

namespace {

using namespace tarvel_test;

TEST(OperatorsAroundDiagonals, DrawsAreOnePerOperatorInOrder) {
  // Real values in a complex tensor, which can hold the complex random parts.
  at::Tensor diagonals = at::randn({3, 4}).to(at::kComplexFloat);
  at::manual_seed(5);
  at::Tensor ops = tarvel::construct_operator_matrices_from_diagonals(diagonals, at::kCPU, 0.5,
                                                                      /*complex=*/true);
  at::Tensor after = at::randn({2});
  at::manual_seed(5);
  for (int64_t i = 0; i < 4; ++i) {
    at::Tensor U = at::triu(at::randn({3, 3}, at::kComplexFloat) * 0.5, 1);
    at::Tensor expected = at::diag(diagonals.select(1, i)) + U + U.mH();
    EXPECT_TRUE(at::equal(ops[i], expected)) << i;
  }
  EXPECT_TRUE(at::equal(at::randn({2}), after));
  EXPECT_EQ(message_of<tarvel::ValueError>(
                [] { tarvel::construct_operator_matrices_from_diagonals(at::ones({3})); }),
            "not enough values to unpack (expected 2, got 1)");
}

}  // namespace
