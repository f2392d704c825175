// The regularized eigendecomposition's forward and backward used from C++ alone, against the
// entry-by-entry rule.
#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include "tarvel/errors.h"
#include "tarvel/linalg/eigengrad.h"
#include "test_util.h"

namespace {

using namespace tarvel_test;

// V·M·Vᴴ with M built entry by entry for one (n, n) member.
at::Tensor reference(const at::Tensor& L, const at::Tensor& V, const at::Tensor& grad_L,
                     const at::Tensor& grad_V, double epsilon) {
  // S is the skew-Hermitian part of Vᴴ·grad_V; only it enters the off-diagonal of M.
  const at::Tensor VhgV = at::matmul(V.mH(), grad_V);
  const at::Tensor S = 0.5 * (VhgV - VhgV.mH());
  at::Tensor M = at::zeros_like(S);
  const int64_t n = L.size(-1);
  // The accessors require real double tensors, so this reference serves only the double-precision
  // cases.
  auto l = L.accessor<double, 1>();
  auto s = S.accessor<double, 2>();
  auto m = M.accessor<double, 2>();
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < n; ++j) {
      // Epsilon is added to the signed difference λ_j − λ_i, not to its size, so M is not
      // antisymmetric: with λ = (1, 2) and ε = 0.25, M[0][1] = S[0][1] / 1.25 but M[1][0] =
      // S[1][0] / (−0.75).
      m[i][j] = i == j ? grad_L[i].item<double>() : s[i][j] / (l[j] - l[i] + epsilon);
    }
  }
  return at::matmul(V, at::matmul(M, V.mH()));
}

// The forward pass must equal linalg_eigh bit for bit, complex batches included.
TEST(Eigengrad, ForwardIsEigh) {
  at::manual_seed(0);
  const at::Tensor A = hermitian({2, 3, 5, 5}, at::kComplexDouble);
  auto [L, V] = tarvel::eigengrad_forward(A);
  auto [L2, V2] = at::linalg_eigh(A);
  EXPECT_TRUE(at::equal(L, L2));
  EXPECT_TRUE(at::equal(V, V2));
}

TEST(Eigengrad, BackwardMatchesEntryByEntryRuleWithAsymmetricEpsilon) {
  at::manual_seed(1);
  auto [L, V] = at::linalg_eigh(hermitian({5, 5}, at::kDouble));
  const at::Tensor grad_L = at::randn({5}, at::kDouble);
  const at::Tensor grad_V = at::randn({5, 5}, at::kDouble);
  // Epsilon 0 checks the plain rule; 1e-8 and 0.25 check that the shift goes on the signed
  // difference.
  for (double epsilon : {0.0, 1e-8, 0.25}) {
    auto grad_A = tarvel::eigengrad_backward(L, V, grad_L, grad_V, at::Scalar(epsilon));
    ASSERT_TRUE(grad_A.has_value());
    EXPECT_TRUE(close(*grad_A, reference(L, V, grad_L, grad_V, epsilon)))
        << "epsilon " << epsilon;
  }
}

TEST(Eigengrad, BackwardIsBatchedOverLeadingDimensions) {
  at::manual_seed(2);
  auto [L, V] = at::linalg_eigh(hermitian({2, 3, 4, 4}, at::kDouble));
  const at::Tensor grad_L = at::randn({2, 3, 4}, at::kDouble);
  const at::Tensor grad_V = at::randn({2, 3, 4, 4}, at::kDouble);
  const at::Tensor batched =
      *tarvel::eigengrad_backward(L, V, grad_L, grad_V, at::Scalar(0.1));
  for (int64_t a = 0; a < 2; ++a) {
    for (int64_t b = 0; b < 3; ++b) {
      // Each 4×4 member is compared with its own single-matrix reference at the same epsilon.
      const at::Tensor one = reference(L[a][b], V[a][b], grad_L[a][b], grad_V[a][b], 0.1);
      EXPECT_TRUE(close(batched[a][b], one)) << a << "," << b;
    }
  }
}

// Matrices above the fused loop's side go through the batched form in chunks of the batch,
// several per thread and taken in no fixed order: every matrix's gradient must land at its own
// index, whatever the number of threads.
TEST(Eigengrad, BackwardOfLargerMatricesKeepsEveryMatrixInPlace) {
  at::manual_seed(7);
  const int64_t batch = 37, n = 20;
  auto [L, V] = at::linalg_eigh(hermitian({batch, n, n}, at::kDouble));
  const at::Tensor grad_L = at::randn({batch, n}, at::kDouble);
  const at::Tensor grad_V = at::randn({batch, n, n}, at::kDouble);
  // The thread count is a process-wide setting, so it is saved here and restored after the loop
  // for the tests that follow.
  const int before = at::get_num_threads();
  for (int threads : {1, 2, 3, 8}) {
    at::set_num_threads(threads);
    const at::Tensor grad_A = *tarvel::eigengrad_backward(L, V, grad_L, grad_V, at::Scalar(0.1));
    for (int64_t b = 0; b < batch; ++b) {
      EXPECT_TRUE(close(grad_A[b], reference(L[b], V[b], grad_L[b], grad_V[b], 0.1)))
          << threads << " threads, matrix " << b;
    }
  }
  // Restores the thread count recorded before the loop.
  at::set_num_threads(before);
}

TEST(Eigengrad, MissingGradients) {
  at::manual_seed(3);
  auto [L, V] = at::linalg_eigh(hermitian({2, 4, 4}, at::kComplexDouble));
  // With neither gradient given, backward returns an empty optional rather than a zero tensor.
  EXPECT_FALSE(tarvel::eigengrad_backward(L, V, std::nullopt, std::nullopt, at::Scalar(1e-8)));

  const at::Tensor grad_L = at::randn({2, 4}, at::kDouble);
  // A real grad_L against complex V still gives a complex result, V·diag(grad_L)·Vᴴ.
  const at::Tensor only_L = *tarvel::eigengrad_backward(L, V, grad_L, std::nullopt, 1e-8);
  const at::Tensor expected = at::matmul(at::matmul(V, at::diag_embed(grad_L).to(V.dtype())),
                                         V.mH());
  EXPECT_EQ(only_L.scalar_type(), at::kComplexDouble);
  EXPECT_TRUE(close(only_L, expected));

  // Without grad_L the diagonal of M keeps S[i, i] / (1 + epsilon): here i·0.005 / 1.5.
  const at::Tensor K =
      at::diag_embed(at::full({2, 4}, c10::complex<double>(0, 0.005), at::kComplexDouble));
  // grad_V = V·K makes Vᴴ·grad_V equal K, and the skew-Hermitian part of a purely imaginary
  // diagonal K is K itself.
  const at::Tensor only_V = *tarvel::eigengrad_backward(L, V, std::nullopt, at::matmul(V, K),
                                                        at::Scalar(0.5));
  // Since V is unitary, Vᴴ·grad_A·V recovers M.
  const at::Tensor M = at::matmul(at::matmul(V.mH(), only_V), V);
  EXPECT_TRUE(close(M, K / 1.5));
}

TEST(Eigengrad, PhaseCheckOnlyForComplexVectors) {
  at::manual_seed(4);
  auto [L, V] = at::linalg_eigh(hermitian({2, 3, 3}, at::kComplexDouble));
  at::Tensor K = at::zeros({2, 3, 3}, at::kComplexDouble);
  // A purely imaginary entry on member 1's diagonal gives Vᴴ·grad_V an imaginary diagonal, which
  // the check refuses.
  K[1][0][0] = c10::complex<double>(0, 0.5);
  EXPECT_EQ(message_of<tarvel::RuntimeError>([&] {
              tarvel::eigengrad_backward(L, V, std::nullopt, at::matmul(V, K), at::Scalar(1e-8));
            }),
            "linalg_eig_backward: The loss depends on complex eigenvector phases, so it is "
            "ill-defined.");
  // With real eigenvectors there is no phase, so even a random grad_V passes.
  auto [Lr, Vr] = at::linalg_eigh(hermitian({2, 3, 3}, at::kDouble));
  EXPECT_NO_THROW(
      tarvel::eigengrad_backward(Lr, Vr, std::nullopt, at::randn({2, 3, 3}, at::kDouble), 0.0));
}

TEST(Eigengrad, TensorEpsilonBroadcastsAndPromotesLikeAddition) {
  at::manual_seed(5);
  auto [L, V] = at::linalg_eigh(hermitian({2, 4, 4}, at::kFloat));
  const at::Tensor grad_V = at::randn({2, 4, 4}, at::kFloat);
  // A 0-dim double tensor keeps float32, like a Python number.
  const at::Tensor scalar = *tarvel::eigengrad_backward(L, V, std::nullopt, grad_V, 0.5);
  const at::Tensor zero_dim = *tarvel::eigengrad_backward(
      L, V, std::nullopt, grad_V, at::scalar_tensor(0.5, at::kDouble));
  EXPECT_EQ(zero_dim.scalar_type(), at::kFloat);
  // The number takes the fused small-matrix loop, the tensor the batched products: equal up
  // to rounding.
  EXPECT_TRUE(at::allclose(scalar, zero_dim, 1e-5, 1e-6));
  // One epsilon per batch member.
  const at::Tensor per_member = *tarvel::eigengrad_backward(
      L, V, std::nullopt, grad_V, at::tensor({0.5, 2.0}, at::kFloat).view({2, 1, 1}));
  // Member 1 alone with epsilon 2.0 is the expected result for the second entry of the per-member
  // epsilon.
  const at::Tensor second = *tarvel::eigengrad_backward(L[1], V[1], std::nullopt, grad_V[1], 2.0);
  EXPECT_TRUE(at::allclose(per_member[0], scalar[0]));
  EXPECT_TRUE(at::allclose(per_member[1], second));
}

}  // namespace
