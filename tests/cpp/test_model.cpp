// The linear model's Hamiltonian used from C++ alone, against its literal formula.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "tarvel/functions/model.h"
#include "test_util.h"

namespace model_test {

using namespace tarvel_test;

constexpr int64_t N = 4, T = 6;

TEST(LinearHamiltonian, CentralPlusWeightedOperators) {
  at::manual_seed(0);
  at::Tensor A = hermitian({3, N, N}, at::kComplexFloat), x = at::randn({T, 3}, at::kDouble);
  // A central operator of another shape is broadcast against the batch, never read as a bias.
  for (const at::Tensor& C : {at::randn({N, N}, at::kComplexFloat), at::randn({N, N}),
                              at::randn({1, N}, at::kComplexFloat),
                              at::randn({N, 1}, at::kComplexFloat)}) {
    at::Tensor H = tarvel::build_linear_hamiltonian(A, C, x);
    at::Tensor expected = C.unsqueeze(0) + at::einsum("kij,tk->tij", {A, x.to(A.scalar_type())});
    EXPECT_EQ(H.scalar_type(), at::kComplexFloat);
    EXPECT_TRUE(close(H, expected, 1e-5));
  }
  EXPECT_THROW(tarvel::build_linear_hamiltonian(A, at::randn({1, N * N}, at::kComplexFloat), x),
               c10::Error);
}

}  // namespace model_test
