// The plain and masked builders used from C++ alone, against the literal formula.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tarvel/errors.h"
#include "tarvel/functions/general.h"
#include "test_util.h"

namespace {

using namespace tarvel_test;

// ½ · Σ_k over present features of (A_k − x_k·I)², row by row.
at::Tensor literal(const at::Tensor& A, const at::Tensor& x) {
  // The result takes A's dtype, whatever the dtype of x.
  const int64_t N = A.size(-1);
  at::Tensor eye = at::eye(N, A.options());
  std::vector<at::Tensor> rows;
  for (int64_t t = 0; t < x.size(0); ++t) {
    at::Tensor H = at::zeros({N, N}, A.options());
    for (int64_t k = 0; k < x.size(1); ++k) {
      double value = x[t][k].item<double>();
      // A NaN feature adds nothing, so with no NaN this is the plain builder's sum over all
      // features.
      if (std::isnan(value)) continue;
      at::Tensor D = A[k] - eye * value;
      H = H + at::matmul(D, D);
    }
    rows.push_back(H * 0.5);
  }
  return at::stack(rows);
}

class Builders : public ::testing::TestWithParam<at::ScalarType> {
 protected:
  // Seeding in SetUp gives every dtype the same sequence of draws.
  void SetUp() override { at::manual_seed(0); }
};

TEST_P(Builders, PlainAndMaskedMatchLiteralFormula) {
  const at::ScalarType dtype = GetParam();
  at::Tensor A = hermitian({3, 4, 4}, dtype);
  // x stays double for every operator dtype; the results must still come back in A's dtype.
  at::Tensor x = at::randn({5, 3}, at::kDouble);
  at::Tensor plain = tarvel::build_hamiltonian(A, x);
  EXPECT_EQ(plain.scalar_type(), dtype);
  EXPECT_EQ(plain.sizes(), (at::IntArrayRef{5, 4, 4}));
  EXPECT_TRUE(close(plain, literal(A, x), tolerance(dtype)));

  // Row 1 lacks feature 0, and row 2 keeps only feature 0.
  x[1][0] = kNaN;
  x[2][1] = kNaN;
  x[2][2] = kNaN;
  at::Tensor before = x.clone();
  at::Tensor masked = tarvel::build_masked_hamiltonian(A, x);
  EXPECT_EQ(masked.scalar_type(), dtype);
  EXPECT_TRUE(close(masked, literal(A, x), tolerance(dtype)));
  // The masked builder must not write over the NaN in the caller's x while filling them.
  EXPECT_TRUE(at::equal(x.isnan(), before.isnan()));  // the caller's NaN are still there
}

INSTANTIATE_TEST_SUITE_P(OperatorTypes, Builders,
                         ::testing::Values(at::kComplexFloat, at::kComplexDouble, at::kFloat,
                                           at::kDouble));

TEST(MaskedBuilder, AllNaNRowIsRejected) {
  at::Tensor A = hermitian({2, 3, 3}, at::kComplexFloat);
  at::Tensor x = at::ones({3, 2});
  x[1].fill_(kNaN);
  EXPECT_EQ(message_of<tarvel::ValueError>([&] { tarvel::build_masked_hamiltonian(A, x); }),
            "Input tensor contains all NaN rows");
  // With zero features every row has nothing present, so it is refused like an all-NaN row.
  EXPECT_THROW(tarvel::build_masked_hamiltonian(A, at::zeros({2, 0})), tarvel::ValueError);
}

TEST(MaskedBuilder, EmptyBatchAndMissingFeatureAgainstReducedSet) {
  at::Tensor A = hermitian({3, 4, 4}, at::kComplexDouble);
  // An empty batch is not an error: it yields an empty stack of 4×4 matrices.
  EXPECT_EQ(tarvel::build_masked_hamiltonian(A, at::zeros({0, 3})).sizes(),
            (at::IntArrayRef{0, 4, 4}));
  at::Tensor x = at::randn({1, 3}, at::kDouble);
  x[0][1] = kNaN;
  // Dropping feature 1 must equal the plain builder over operators 0 and 2 and the matching
  // columns of x.
  at::Tensor keep = at::tensor({0, 2}, at::kLong);
  EXPECT_TRUE(close(tarvel::build_masked_hamiltonian(A, x),
                    tarvel::build_hamiltonian(A.index_select(0, keep), x.index_select(1, keep))));
}

}  // namespace
