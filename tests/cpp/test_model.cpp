// The model Hamiltonians used from C++ alone, against their literal formulas.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "tarvel/errors.h"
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

// Data column k goes with input operator k and target column r with output operator r: of the
// widths that add up to K + Q, only data (T, K) with targets (T, Q) is accepted; widths that add
// up to anything else keep the masked builder's error.
TEST(FullHamiltonian, DataAndTargetsSplitAsTheOperators) {
  at::manual_seed(1);
  constexpr int64_t K = 3, Q = 2;
  const at::Tensor inputs = hermitian({K, N, N}, at::kComplexDouble);
  const at::Tensor outputs = hermitian({Q, N, N}, at::kComplexDouble);
  struct Case {
    int64_t P, R;
    std::string message;  // empty: the Hamiltonian is built
  };
  const Case cases[] = {
      {3, 2, ""},
      {4, 1,
       "build_hamiltonian_from_model: data must have 3 columns, one per operator of "
       "get_input_operators(), and targets 2 columns, one per operator of "
       "get_output_operators(), but got data of shape [6, 4] and targets of shape [6, 1]"},
      {2, 3,
       "build_hamiltonian_from_model: data must have 3 columns, one per operator of "
       "get_input_operators(), and targets 2 columns, one per operator of "
       "get_output_operators(), but got data of shape [6, 2] and targets of shape [6, 3]"},
      {4, 2,
       "build_masked_hamiltonian: input must have 5 columns, one per operator of A, but got "
       "shape [6, 6]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.P) + " data and " + std::to_string(c.R) + " target columns");
    const at::Tensor x = at::randn({T, c.P}, at::kDouble), y = at::randn({T, c.R}, at::kDouble);
    auto call = [&] { return tarvel::build_full_hamiltonian(inputs, outputs, x, y); };
    if (!c.message.empty()) {
      EXPECT_EQ(message_of<tarvel::RuntimeError>(call), c.message);
      continue;
    }
    // H_t = ½ · Σ_j (B_j − z_tj · I)² over B = [inputs; outputs] and z = [x | y].
    const at::Tensor B = at::cat({inputs, outputs}), z = at::cat({x, y}, 1);
    const at::Tensor D = B.unsqueeze(0) - z.to(at::kComplexDouble).unsqueeze(-1).unsqueeze(-1) *
                                              at::eye(N, of(at::kComplexDouble));
    EXPECT_TRUE(close(call(), 0.5 * at::matmul(D, D).sum(1), 1e-12));
  }
}

}  // namespace model_test
