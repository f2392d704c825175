// The LOBPCG kernels and working state used from C++ alone, on their defining invariants.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "tarvel/errors.h"
#include "tarvel/cancellation.h"
#include "tarvel/linalg/lobpcg.h"
#include "test_util.h"

namespace {

using namespace tarvel_test;
using tarvel::SObject;

class Lobpcg : public ::testing::TestWithParam<at::ScalarType> {
 protected:
  // The fixture runs once for each dtype given at instantiation, and its helpers use that dtype's
  // tolerance.
  at::ScalarType dtype() const { return GetParam(); }
  at::TensorOptions options() const { return of(dtype()); }
  bool close(const at::Tensor& a, const at::Tensor& b) const {
    return tarvel_test::close(a, b, tolerance(dtype()));
  }
  at::Tensor hermitian(int64_t b, int64_t n) const {
    return tarvel_test::hermitian({b, n, n}, dtype());
  }
  bool orthonormal(const at::Tensor& Q) const {
    // The identity is expanded to QᴴQ's batch shape so that close compares tensors of the same
    // shape.
    return close(at::matmul(Q.mH(), Q), at::eye(Q.size(-1), options()).expand_as(
                                             at::matmul(Q.mH(), Q)));
  }
};

TEST_P(Lobpcg, BatchDiagIsTheFreshDiagonal) {
  at::Tensor A = at::randn({3, 4, 4}, options());
  at::Tensor d = tarvel::batch_diag(A);
  // The diagonal must equal A's bit for bit and keep A's dtype.
  EXPECT_TRUE(at::equal(d, A.diagonal(0, -2, -1)));
  EXPECT_EQ(d.scalar_type(), dtype());
  // Zeroing the result leaves no zero in A, so batch_diag returns fresh storage, not a view.
  d.zero_();
  EXPECT_GT(A.abs().min().item<double>(), 0);
}

TEST_P(Lobpcg, RayleighRitzGivesOrthonormalRitzVectors) {
  at::manual_seed(11);
  at::Tensor A = hermitian(3, 10);
  at::Tensor S = at::randn({3, 10, 4}, options());
  // The Ritz pair is computed from A·S and S alone, without A.
  auto [Theta, C] = tarvel::solve_rayleigh_ritz(at::matmul(A, S), S);
  EXPECT_FALSE(Theta.is_complex());
  EXPECT_EQ(C.scalar_type(), dtype());
  at::Tensor Q = at::matmul(S, C);
  // Q = S·C must have orthonormal columns even though S is random and not orthonormal.
  EXPECT_TRUE(orthonormal(Q));
  // Q projects A onto diag(Theta), so Theta holds the Ritz values as real numbers.
  EXPECT_TRUE(close(at::matmul(Q.mH(), at::matmul(A, Q)), at::diag_embed(Theta).to(dtype())));
  // Each value is at least the one before it: the Ritz values come in ascending order.
  EXPECT_TRUE(at::all(Theta.narrow(1, 1, 3) >= Theta.narrow(1, 0, 3)).item<bool>());
  at::Tensor scale = at::tensor({0.01, 1.0, 30.0, 7.0}).to(dtype());
  // Scaling S's columns by factors from 0.01 to 30 keeps their span, so the Ritz values must not
  // change.
  auto [Theta2, C2] = tarvel::solve_rayleigh_ritz(at::matmul(A, S * scale), S * scale);
  EXPECT_TRUE(close(Theta2, Theta));
}

TEST_P(Lobpcg, SvqbAndOrtho) {
  at::manual_seed(12);
  at::Tensor U = at::randn({3, 12, 2}, options());
  // Q must be orthonormal and span U: projecting U onto Q reproduces U.
  at::Tensor Q = tarvel::solve_svqb(U);
  EXPECT_TRUE(orthonormal(Q));
  EXPECT_TRUE(close(at::matmul(Q, at::matmul(Q.mH(), U)), U));

  at::Tensor V = std::get<0>(at::linalg_qr(at::randn({3, 12, 4}, options())));
  // V comes from a QR factor, so it is orthonormal; O must be orthonormal and orthogonal to V.
  at::Tensor O = tarvel::solve_ortho(U, V);
  EXPECT_TRUE(orthonormal(O));
  EXPECT_TRUE(close(at::matmul(V.mH(), O), at::zeros({3, 4, 2}, options())));
  // Without a pass the very argument comes back.
  EXPECT_TRUE(tarvel::solve_ortho(U, V, 0.0).is_same(U));
  // is_same checks identity of the tensor, so not even a copy is made.
  EXPECT_TRUE(tarvel::solve_ortho(U, V, 0.001, 0).is_same(U));
  // Without inner passes it only projects.
  at::Tensor projected = tarvel::solve_ortho(U, V, 0.001, 30, 0);
  // With V orthonormal, a single projection is U − V·Vᴴ·U.
  EXPECT_TRUE(close(projected, U - at::matmul(V, at::matmul(V.mH(), U))));
}

TEST_P(Lobpcg, ConstructorSetsUpTheStartBlock) {
  const int64_t b = 4, n = 12, k = 2;
  at::manual_seed(13);
  at::Tensor A = hermitian(b, n);
  at::Tensor A_before = A.clone();
  // The seed right before construction fixes the object's draws so that they can be replayed
  // below.
  at::manual_seed(5);
  SObject S(A, k);
  // Construction must leave A untouched.
  EXPECT_TRUE(at::equal(A, A_before));
  EXPECT_EQ(S.n_working, b);
  // index_map starts as the identity over the 4 members.
  EXPECT_EQ(S.index_map, (std::vector<int64_t>{0, 1, 2, 3}));
  // The norm estimate is real, while the eigenvalues buffer keeps A's dtype, complex included.
  EXPECT_EQ(S.A_norm_.scalar_type(), c10::toRealValueType(dtype()));
  EXPECT_EQ(S.eigenvalues.scalar_type(), dtype());

  at::Tensor theta = S.Theta.narrow(1, 0, k);
  EXPECT_TRUE(orthonormal(S.X));
  EXPECT_TRUE(close(at::matmul(S.X.mH(), at::matmul(A, S.X)), at::diag_embed(theta)));
  // The residual is A·X − X·θ, with each member's Ritz value scaling its column.
  EXPECT_TRUE(close(S.R, at::matmul(A, S.X) - S.X * theta.unsqueeze(1)));
  // The residual is rounded exactly as the two-step formula: product, then difference.
  EXPECT_TRUE(at::equal(S.R, S.AX - S.X * theta.unsqueeze(1)));
  // P and W both start as exact copies of R.
  EXPECT_TRUE(at::equal(S.P, S.R));
  EXPECT_TRUE(at::equal(S.W, S.R));
  EXPECT_TRUE(close(S.AP, at::matmul(A, S.P)));
  // The third column block of AS, from 2k to 3k, starts at zero.
  EXPECT_EQ(S.AS.narrow(2, 2 * k, k).count_nonzero().item<int64_t>(), 0);
  EXPECT_EQ(S.ST_S_.count_nonzero().item<int64_t>(), 0);
  EXPECT_EQ(S.ST_AS_.count_nonzero().item<int64_t>(), 0);

  // Same seed, same object; the draws are (b, k, n), (b, n, k), (b, n, k) in that order.
  at::manual_seed(5);
  SObject T(A, k);
  EXPECT_TRUE(at::equal(S.S_, T.S_));
  EXPECT_TRUE(at::equal(S.gaussian_matrix, T.gaussian_matrix));
  at::manual_seed(5);
  at::Tensor G0 = at::randn({b, k, n}, options());
  at::Tensor X0 = at::randn({b, n, k}, options());
  EXPECT_TRUE(at::equal(at::randn({b, n, k}, options()), S.gaussian_matrix));
  // The norm estimate is the matrix norm of the first draw times A.
  EXPECT_TRUE(close(S.A_norm_, at::linalg_matrix_norm(at::matmul(G0, A))));
  // The starting X is the second draw times the leading k×k block of C_.
  EXPECT_TRUE(close(S.X, at::matmul(X0, S.C_.narrow(1, 0, k).narrow(2, 0, k))));
}

TEST_P(Lobpcg, UpdateAndUpdateWWriteThroughTheViews) {
  const int64_t b = 3, n = 10, k = 2;
  at::manual_seed(14);
  at::Tensor A = hermitian(b, n);
  SObject S(A, k);
  const void* basis = S.S_.data_ptr();

  // update_W writes W and recomputes AS and both Gram matrices from the new basis.
  S.update_W(S.R);
  EXPECT_TRUE(at::equal(S.W, S.R));
  EXPECT_TRUE(close(S.AS, at::matmul(A, S.S)));
  EXPECT_TRUE(close(S.ST_S, at::matmul(S.S.mH(), S.S)));
  EXPECT_TRUE(close(S.ST_AS, at::matmul(S.S.mH(), S.AS)));

  at::Tensor C = at::randn({b, 3 * k, 3 * k}, options());
  // Random coefficients are written through the C view into the object's own storage.
  S.C.copy_(C);
  at::Tensor old_basis = S.S.clone();
  S.update();
  // update forms [X | P] from the old basis and the first 2k columns of C.
  EXPECT_TRUE(close(S.XP, at::matmul(old_basis, C.narrow(2, 0, 2 * k))));
  EXPECT_TRUE(close(S.AXP, at::matmul(A, S.XP)));
  // The residual is recomputed from the new AX and X.
  EXPECT_TRUE(at::equal(S.R, S.AX - S.X * S.Theta.narrow(1, 0, k).unsqueeze(1)));
  // The basis storage is reused in place, not reallocated.
  EXPECT_EQ(S.S_.data_ptr(), basis);

  // Shrinking the working set only re-makes the views over the same storage.
  S.n_working = 1;
  S.update_pointers();
  EXPECT_EQ(S.X.size(0), 1);
  EXPECT_EQ(S.X.data_ptr(), basis);
  S.X.fill_(7);
  // Writing through X lands in member 0's first k columns of S_, so the view aliases the storage.
  EXPECT_TRUE(at::all(S.S_.select(0, 0).narrow(1, 0, k) == 7).item<bool>());
  // With no working members every view is empty, and update and update_W must still run without
  // error.
  S.n_working = 0;
  S.update_pointers();
  S.update();
  S.update_W(S.R);
  EXPECT_EQ(S.C.size(0), 0);
}

TEST_P(Lobpcg, DriverFromCppAlone) {
  at::manual_seed(15);
  at::Tensor A = hermitian(20, 12);
  // The cancellation hook is polled before every iteration.
  static int polls;
  polls = 0;
  tarvel::LobpcgHooks hooks;
  tarvel::LobpcgResult result;
  {
    const tarvel::CancellationScope counting([] { ++polls; });
    result = tarvel::lobpcg(A, 1, {}, {}, false, hooks);
  }
  EXPECT_EQ(result.n_unconverged, 0);
  // One poll per iteration: the count equals the number of iterations run.
  EXPECT_EQ(polls, result.iterations);
  EXPECT_EQ(result.eigenvalues.scalar_type(), c10::toRealValueType(dtype()));
  const double atol = single_precision(dtype()) ? 1e-4 : 1e-12;
  EXPECT_TRUE(at::allclose(result.eigenvalues, at::linalg_eigvalsh(A).narrow(1, 0, 1), 0, atol));
  // Each member converged after at least one iteration and no later than the whole run.
  for (int64_t it : result.member_iterations) {
    EXPECT_GT(it, 0);
    EXPECT_LE(it, result.iterations);
  }

  // Budget spent: the warning hook, then RuntimeError unless ignored.
  std::vector<std::string> warnings;
  hooks.warning = [&](const std::string& message) { warnings.push_back(message); };
  // Two iterations are not enough; without ignoring the budget the call throws after warning.
  EXPECT_THROW(tarvel::lobpcg(A, 1, 2, {}, false, hooks), tarvel::RuntimeError);
  // Ignoring the budget returns a result in which all 20 members are still unconverged.
  result = tarvel::lobpcg(A, 1, 2, {}, true, hooks);
  EXPECT_EQ(result.n_unconverged, 20);
  // Both calls warned, one warning each.
  EXPECT_EQ(warnings, std::vector<std::string>(
                          2, "Max number of iterations reached with 20 unconverged slices"));

  // A hook that throws abandons the solve; the exception reaches the caller unchanged.
  {
    const tarvel::CancellationScope cancelling([] { throw std::logic_error("cancelled"); });
    // The hook's own exception type reaches the caller, not a library error.
    EXPECT_THROW(tarvel::lobpcg(A, 1, {}, {}, false, hooks), std::logic_error);
  }
  // Five vectors need 15 basis columns, more than the 12 rows of each matrix.
  EXPECT_THROW(tarvel::lobpcg(A, 5), tarvel::ValueError);
  // A single 2-D matrix, without a batch dimension, is refused.
  EXPECT_THROW(tarvel::lobpcg(A.select(0, 0), 1), tarvel::RuntimeError);

  // A member that is not Hermitian is refused by name before anything is drawn.
  at::Tensor B = A.clone();
  // Only member 7 loses its symmetry: its entry at row 1, column 5 moves by 0.1.
  B.select(0, 7).select(0, 1).select(0, 5).add_(0.1);
  // The generator state is recorded so that it can be shown to be unchanged after the refusal.
  const at::Tensor generator_state = at::detail::getDefaultCPUGenerator().get_state();
  try {
    tarvel::lobpcg(B, 1);
    ADD_FAILURE() << "no ValueError";
  } catch (const tarvel::ValueError& error) {
    EXPECT_NE(std::string(error.what()).find("the matrix at batch index 7 is not"),
              std::string::npos)
        << error.what();
  }
  // An equal state shows the check ran before any random draw.
  EXPECT_TRUE(at::equal(at::detail::getDefaultCPUGenerator().get_state(), generator_state));
}

INSTANTIATE_TEST_SUITE_P(Dtypes, Lobpcg,
                         ::testing::Values(at::kDouble, at::kComplexDouble, at::kFloat,
                                           at::kComplexFloat),
                         [](const auto& info) { return std::string(c10::toString(info.param)); });

}  // namespace
