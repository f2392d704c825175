// Hermitian operator sets packed as (diagonal, listed upper entries) and back.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "tarvel/functions/hermitian.h"
#include "test_util.h"

namespace {

using namespace tarvel_test;

constexpr int64_t N = 4;

TEST(HermitianPacking, RoundTripKeepsADiagonalView) {
  at::manual_seed(1);
  at::Tensor H = hermitian({3, N, N}, at::kComplexDouble);
  // The strict upper indices are shuffled, so the listed entries follow idx's order rather than
  // row order.
  at::Tensor idx = at::triu_indices(N, N, 1);
  idx = idx.index_select(1, at::randperm(idx.size(1)));
  auto [diag, triu] = tarvel::deconstruct_hermitian_matrix(H, idx);
  EXPECT_TRUE(at::equal(tarvel::construct_hermitian_matrix(diag, triu, idx), H));
  // Writing into diag changes H's diagonal, so the diagonal is returned as a view into H, not a
  // copy.
  diag.fill_(7.0);
  EXPECT_TRUE(at::equal(at::real(H.diagonal(0, -2, -1)), at::full({3, N}, 7.0, at::kDouble)));
}

}  // namespace
