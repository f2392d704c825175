// The wavelet builders used from C++ alone, against the explicit operators B_p = Σ_i W_ip · A_i.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <string>

#include "tarvel/errors.h"
#include "tarvel/functions/wavelet.h"
#include "test_util.h"

namespace wavelet_test {

using namespace tarvel_test;

// A holds I Hermitian N×N operators, W weights them into P operators, and x has T rows of P
// features.
constexpr int64_t I = 5, P = 7, N = 4, T = 6;

// ½ · Σ_p m_tp · (B_p − x_tp · I)², B_p formed explicitly, in complex128.
at::Tensor reference(const at::Tensor& A, const at::Tensor& x, const at::Tensor& W,
                     const at::Tensor& mask) {
  at::Tensor Ac = A.to(at::kComplexDouble), Wc = W.to(at::kComplexDouble);
  at::Tensor B = at::einsum("ip,iab->pab", {Wc, Ac});
  // NaNs become 0 before the einsum, because the mask's zeros alone would leave NaN, since 0·NaN
  // is NaN.
  at::Tensor xs = at::nan_to_num(x.to(at::kDouble)).to(at::kComplexDouble);
  at::Tensor D = B.unsqueeze(0) -
                 xs.unsqueeze(-1).unsqueeze(-1) * at::eye(N, at::kComplexDouble);
  // Each row t sums the squared shifted operators over p, weighted by the mask, giving (T, N, N).
  return 0.5 * at::einsum("tp,tpab,tpbc->tac", {mask.to(at::kComplexDouble), D, D});
}

class Wavelet : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixed seed gives every test the same A, W and x.
    at::manual_seed(3);
    A = hermitian({I, N, N}, at::kComplexFloat);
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
  auto message = [&](int64_t chunk) {
    return message_of<tarvel::ValueError>(
        [&] { tarvel::build_hamiltonian_wavelet(A, x, W, std::nullopt, chunk); });
  };
  // A chunk of 0 fails as a zero range step; a negative one names chunk_size in its message.
  EXPECT_EQ(message(0), "range() arg 3 must not be zero");
  EXPECT_NE(message(-2).find("chunk_size"), std::string::npos) << message(-2);
}

TEST_F(Wavelet, MaskedRowsSumOverPresentFeaturesInAnyOperatorDtype) {
  at::Tensor xm = x.clone();
  // Rows 1 and 4 each lose some features but keep others present.
  xm.index_put_({1, 2}, kNaN);
  xm.index_put_({4, 0}, kNaN);
  xm.index_put_({4, 6}, kNaN);
  at::Tensor mask = at::isnan(xm).logical_not();
  for (at::ScalarType dtype : {at::kComplexFloat, at::kComplexDouble, at::kDouble}) {
    // The real part of a Hermitian matrix is symmetric, so the double case still gets Hermitian
    // operators.
    at::Tensor Ad = dtype == at::kDouble ? at::real(A).to(dtype) : A.to(dtype);
    at::Tensor H = tarvel::build_masked_hamiltonian_wavelet(Ad, xm, W, std::nullopt, 2);
    EXPECT_EQ(H.scalar_type(), dtype);
    EXPECT_TRUE(close(H, reference(Ad, xm, W, mask)));
  }
  EXPECT_TRUE(xm.index({1, 2}).isnan().item<bool>());  // the caller's NaN stays

  // Row 3 now has no present feature at all, which the masked builder rejects.
  xm.index_put_({3}, kNaN);
  EXPECT_THROW(tarvel::build_masked_hamiltonian_wavelet(A, xm, W), tarvel::ValueError);
}

}  // namespace wavelet_test
