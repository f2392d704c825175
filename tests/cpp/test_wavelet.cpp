// The wavelet builders, the linear model's Hamiltonian and the Hermitian packing used from C++
// alone, against the explicit operators B_p = Σ_i W_ip · A_i and the literal formulas.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <string>

#include "tarvel/errors.h"
#include "tarvel/functions/general.h"
#include "tarvel/functions/hermitian.h"

namespace {

constexpr int64_t I = 5, P = 7, N = 4, T = 6;

at::Tensor hermitian(int64_t count, at::ScalarType dtype) {
  at::Tensor M = at::randn({count, N, N}, at::TensorOptions().dtype(dtype));
  return M + M.mH();
}

// ½ · Σ_p m_tp · (B_p − x_tp · I)², B_p formed explicitly, in complex128.
at::Tensor reference(const at::Tensor& A, const at::Tensor& x, const at::Tensor& W,
                     const at::Tensor& mask) {
  at::Tensor Ac = A.to(at::kComplexDouble), Wc = W.to(at::kComplexDouble);
  at::Tensor B = at::einsum("ip,iab->pab", {Wc, Ac});
  at::Tensor xs = at::nan_to_num(x.to(at::kDouble)).to(at::kComplexDouble);
  at::Tensor D = B.unsqueeze(0) -
                 xs.unsqueeze(-1).unsqueeze(-1) * at::eye(N, at::kComplexDouble);
  return 0.5 * at::einsum("tp,tpab,tpbc->tac", {mask.to(at::kComplexDouble), D, D});
}

bool close(const at::Tensor& a, const at::Tensor& b, double tol = 1e-4) {
  return at::allclose(a.to(at::kComplexDouble), b.to(at::kComplexDouble), tol, tol);
}

class Wavelet : public ::testing::Test {
 protected:
  void SetUp() override {
    at::manual_seed(3);
    A = hermitian(I, at::kComplexFloat);
    W = at::randn({I, P});
    x = at::randn({T, P});
  }
  at::Tensor A, W, x;
};

TEST_F(Wavelet, EveryKernelCaseEqualsTheExplicitOperators) {
  at::Tensor expected = reference(A, x, W, at::ones({T, P}));
  EXPECT_TRUE(close(tarvel::build_hamiltonian_wavelet(A, x, W), expected));
  for (int64_t chunk : {1, 2, 3, 5, 8}) {
    EXPECT_TRUE(close(tarvel::build_hamiltonian_wavelet(A, x, W, std::nullopt, chunk), expected))
        << chunk;
  }
  // Orthonormal rows: the kernel is the identity and a chunk size of 0 is never read.
  at::Tensor S = at::eye(P).index_select(0, at::arange(I) + 1);
  EXPECT_TRUE(close(tarvel::build_hamiltonian_wavelet(A, x, S, std::nullopt, 0),
                    reference(A, x, S, at::ones({T, P}))));
}

TEST_F(Wavelet, ChunkSizesThatFormNoBlockThrow) {
  for (int64_t chunk : {0, -2}) {
    try {
      tarvel::build_hamiltonian_wavelet(A, x, W, std::nullopt, chunk);
      FAIL() << "no error for chunk size " << chunk;
    } catch (const tarvel::ValueError& e) {
      if (chunk == 0) EXPECT_STREQ(e.what(), "range() arg 3 must not be zero");
      else EXPECT_NE(std::string(e.what()).find("chunk_size"), std::string::npos);
    }
  }
}

TEST_F(Wavelet, MaskedRowsSumOverPresentFeaturesInAnyOperatorDtype) {
  at::Tensor xm = x.clone();
  xm.index_put_({1, 2}, NAN);
  xm.index_put_({4, 0}, NAN);
  xm.index_put_({4, 6}, NAN);
  at::Tensor mask = at::isnan(xm).logical_not();
  for (at::ScalarType dtype : {at::kComplexFloat, at::kComplexDouble, at::kDouble}) {
    at::Tensor Ad = dtype == at::kDouble ? at::real(A).to(dtype) : A.to(dtype);
    at::Tensor H = tarvel::build_masked_hamiltonian_wavelet(Ad, xm, W, std::nullopt, 2);
    EXPECT_EQ(H.scalar_type(), dtype);
    EXPECT_TRUE(close(H, reference(Ad, xm, W, mask)));
  }
  EXPECT_TRUE(xm.index({1, 2}).isnan().item<bool>());  // the caller's NaN stays

  xm.index_put_({3}, NAN);
  EXPECT_THROW(tarvel::build_masked_hamiltonian_wavelet(A, xm, W), tarvel::ValueError);
}

TEST(LinearHamiltonian, CentralPlusWeightedOperators) {
  at::manual_seed(0);
  at::Tensor A = hermitian(3, at::kComplexFloat), x = at::randn({T, 3}, at::kDouble);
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

TEST(HermitianPacking, RoundTripKeepsADiagonalView) {
  at::manual_seed(1);
  at::Tensor H = hermitian(3, at::kComplexDouble);
  at::Tensor idx = at::triu_indices(N, N, 1);
  idx = idx.index_select(1, at::randperm(idx.size(1)));
  auto [diag, triu] = tarvel::deconstruct_hermitian_matrix(H, idx);
  EXPECT_TRUE(at::equal(tarvel::construct_hermitian_matrix(diag, triu, idx), H));
  diag.fill_(7.0);
  EXPECT_TRUE(at::equal(at::real(H.diagonal(0, -2, -1)), at::full({3, N}, 7.0, at::kDouble)));
}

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
  try {
    tarvel::construct_operator_matrices_from_diagonals(at::ones({3}));
    FAIL();
  } catch (const tarvel::ValueError& e) {
    EXPECT_STREQ(e.what(), "not enough values to unpack (expected 2, got 1)");
  }
}

}  // namespace
