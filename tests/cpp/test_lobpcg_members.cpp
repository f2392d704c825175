// The per-member LOBPCG loops called directly, each against the batched tensor step it stands
// in for, written out here with plain ATen products in double precision and compared within the
// tolerance of the loops' dtype (close in test_util.h). The members are the leading rows of a
// larger storage, as the working state hands them over: every kernel must write exactly its
// members' rows and the column blocks it is given, and read no column it is not meant to (those
// hold NaN where that can be checked).
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tarvel/linalg/lobpcg_members.h"
#include "test_util.h"

namespace {

using namespace tarvel_test;
namespace members = tarvel::members;

// Working members whose storage has `spare` rows after them (members that converged and were
// compacted away, or not yet used): random entries that no kernel may touch.
struct Storage {
  at::Tensor full, before, members;
  Storage(at::IntArrayRef shape, int64_t spare, at::ScalarType dtype) {
    std::vector<int64_t> sizes(shape.begin(), shape.end());
    const int64_t w = sizes[0];
    sizes[0] += spare;
    full = at::randn(sizes, of(dtype));
    before = full.clone();
    members = full.narrow(0, 0, w);
  }
  // Whether the rows after the members hold what they held when made.
  bool rest_untouched() const {
    const int64_t w = members.size(0);
    return at::equal(full.narrow(0, w, full.size(0) - w), before.narrow(0, w, full.size(0) - w));
  }
  // Whether the members' columns first … first + count − 1 hold what they held when made.
  bool columns_untouched(int64_t first, int64_t count) const {
    return at::equal(members.narrow(2, first, count),
                     before.narrow(0, 0, members.size(0)).narrow(2, first, count));
  }
};

// A copy of t in the dtype references are computed in: double precision, real or complex as t
// is.
at::Tensor wide(const at::Tensor& t) {
  return t.to(t.is_complex() ? at::kComplexDouble : at::kDouble, /*non_blocking=*/false,
              /*copy=*/true);
}

// Whether a and b hold the same values, NaN matching NaN.
bool same(const at::Tensor& a, const at::Tensor& b) {
  if (a.is_complex()) return same(at::view_as_real(a), at::view_as_real(b));
  return at::equal(a.isnan(), b.isnan()) && at::equal(a.nan_to_num(), b.nan_to_num());
}

class LobpcgMembers : public ::testing::TestWithParam<at::ScalarType> {
 protected:
  at::ScalarType dtype() const { return GetParam(); }
  at::TensorOptions options() const { return of(dtype()); }
  at::Tensor nan() const { return at::full({}, kNaN, options()); }
};

// The products step with and without the projection of the residual, the whole basis or its
// W block only, over A's matrices in order or picked per member, some of them from a second
// stack (the driver's members solved at another scale). The last
// side is past the largest that the loops sum themselves (one BLAS product per member into the
// member's column block); it runs in single precision only, which keeps the test's memory
// small.
struct ProductsCase {
  int64_t w, n, k;
  bool project, w_only, picked;
};

TEST_P(LobpcgMembers, ProductsMatchTheBatchedSteps) {
  const ProductsCase cases[] = {
      // w, n, k, project, w_only, picked
      {5, 7, 1, false, false, false},
      {5, 7, 1, true, true, true},
      {1, 9, 2, true, false, true},
      {9, 12, 2, true, true, false},
      {37, 10, 3, true, false, true},
      {6, 13, 3, false, true, true},
      {4, 40, 4, true, false, false},
      {3, 17, 4, true, true, true},
      {2, 2049, 1, true, true, true},
  };
  for (const ProductsCase& c : cases) {
    if (c.n > 2048 && !single_precision(dtype())) continue;
    SCOPED_TRACE("w " + std::to_string(c.w) + ", n " + std::to_string(c.n) + ", k " +
                 std::to_string(c.k) + (c.project ? ", projected" : "") +
                 (c.w_only ? ", W only" : "") + (c.picked ? ", picked from two stacks" : ""));
    at::manual_seed(c.w * 100 + c.n + c.k);
    const int64_t w = c.w, n = c.n, k = c.k, m = 3 * k;
    // Member p takes matrix t = rows[p] of A, or matrix far_rows[t] of the second stack when
    // that is not negative (every third matrix; the second stack holds them in reverse order,
    // with a row no member takes at its end). The products hold for any A, Hermitian or not.
    const int64_t matrices = c.picked ? w + 1 : w;
    const at::Tensor A = at::randn({matrices, n, n}, options());
    const at::Tensor A_before = A.clone();
    std::vector<int64_t> rows(static_cast<size_t>(w));
    std::vector<int64_t> far_rows(static_cast<size_t>(matrices), -1);
    int64_t far_count = 0;
    for (int64_t p = 0; p < w; ++p) {
      rows[static_cast<size_t>(p)] = c.picked ? (2 * p + 1) % matrices : p;
    }
    for (int64_t t = 0; c.picked && t < matrices; t += 3) {
      far_rows[static_cast<size_t>(t)] = far_count++;
    }
    for (int64_t& row : far_rows) {
      if (row >= 0) row = far_count - 1 - row;
    }
    const at::Tensor far = at::randn({far_count + 1, n, n}, options());
    const at::Tensor far_before = far.clone();
    Storage S({w, n, m}, 2, dtype()), AS({w, n, m}, 2, dtype()), ST_S({w, m, m}, 2, dtype()),
        ST_AS({w, m, m}, 2, dtype()), R({w, n, k}, 2, dtype());
    // [X | P] with nearly orthonormal columns, off by more than rounding, so that the second
    // projection pass changes W measurably.
    at::Tensor XP_in = S.members.narrow(2, 0, 2 * k);
    XP_in.copy_(std::get<0>(at::linalg_qr(XP_in)) + 0.01 / std::sqrt(double(n)) * XP_in);
    S.before.narrow(0, 0, w).copy_(S.members);
    const at::Tensor S_in = wide(S.members), AS_in = wide(AS.members), R_in = wide(R.members);

    const members::MatrixSource source{A, c.picked ? &rows : nullptr,
                                       c.picked ? &far : nullptr,
                                       c.picked ? &far_rows : nullptr};
    members::products(source, S.members, AS.members, ST_S.members, ST_AS.members, R.members, k,
                      c.project, c.w_only);

    // The batched steps: W ← R projected off [X | P] twice; A times the basis (or its W block);
    // the Gram pair.
    const at::Tensor XP = S_in.narrow(2, 0, 2 * k);
    at::Tensor W = c.project ? R_in : S_in.narrow(2, 2 * k, k);
    for (int pass = 0; c.project && pass < 2; ++pass) {
      W = W - at::matmul(XP, at::matmul(XP.mH(), W));
    }
    const at::Tensor basis = at::cat({XP, W}, 2);
    std::vector<at::Tensor> picked;
    for (int64_t t : rows) {
      const int64_t far_row = far_rows[static_cast<size_t>(t)];
      picked.push_back(far_row < 0 ? A[t] : far[far_row]);
    }
    const at::Tensor A_members = wide(at::stack(picked));
    const at::Tensor AS_ref = c.w_only ? at::cat({AS_in.narrow(2, 0, 2 * k),
                                                  at::matmul(A_members, W)}, 2)
                                       : at::matmul(A_members, basis);
    EXPECT_TRUE(close(S.members, basis));
    EXPECT_TRUE(close(AS.members, AS_ref));
    EXPECT_TRUE(close(ST_S.members, at::matmul(basis.mH(), basis)));
    EXPECT_TRUE(close(ST_AS.members, at::matmul(basis.mH(), AS_ref)));
    // X and P, the kept part of AS, R and A are left as they were, to the bit.
    EXPECT_TRUE(S.columns_untouched(0, c.project ? 2 * k : m));
    if (c.w_only) {
      EXPECT_TRUE(AS.columns_untouched(0, 2 * k));
    }
    EXPECT_TRUE(at::equal(R.full, R.before));
    EXPECT_TRUE(at::equal(A, A_before));
    EXPECT_TRUE(at::equal(far, far_before));
    for (const Storage* s : {&S, &AS, &ST_S, &ST_AS}) EXPECT_TRUE(s->rest_untouched());
  }
}

// The update of [X | P] and [AX | AP] by the Rayleigh-Ritz coefficients, and the residual.
TEST_P(LobpcgMembers, UpdateMatchesTheBatchedStep) {
  for (int64_t k = 1; k <= 4; ++k) {
    for (int64_t w : {1, 2, 23}) {
      SCOPED_TRACE("k " + std::to_string(k) + ", w " + std::to_string(w));
      at::manual_seed(200 + 10 * k + w);
      const int64_t n = 11, m = 3 * k;
      Storage S({w, n, m}, 3, dtype()), AS({w, n, m}, 3, dtype()), R({w, n, k}, 3, dtype());
      // Only the first 2k columns of C and the first k Ritz values are read.
      at::Tensor C = at::randn({w, m, m}, options());
      C.narrow(2, 2 * k, k).fill_(nan());
      // Real Ritz values, held in the basis's dtype.
      at::Tensor Theta = at::randn({w, m}, options().dtype(c10::toRealValueType(dtype())))
                             .abs()
                             .to(dtype());
      Theta.narrow(1, k, 2 * k).fill_(nan());
      const at::Tensor S_in = wide(S.members), AS_in = wide(AS.members);
      const at::Tensor coefficients = wide(C).narrow(2, 0, 2 * k);
      const at::Tensor C_before = C.clone(), Theta_before = Theta.clone();

      members::update(S.members, AS.members, C, Theta, R.members, k);

      const at::Tensor XP = at::matmul(S_in, coefficients);
      const at::Tensor AXP = at::matmul(AS_in, coefficients);
      const at::Tensor theta = wide(Theta).narrow(1, 0, k);
      const at::Tensor residual = AXP.narrow(2, 0, k) - XP.narrow(2, 0, k) * theta.unsqueeze(1);
      EXPECT_TRUE(close(S.members.narrow(2, 0, 2 * k), XP));
      EXPECT_TRUE(close(AS.members.narrow(2, 0, 2 * k), AXP));
      EXPECT_TRUE(close(R.members, residual));
      // W and AW stay, to the bit; so do the inputs and the rows after the members.
      EXPECT_TRUE(S.columns_untouched(2 * k, k));
      EXPECT_TRUE(AS.columns_untouched(2 * k, k));
      EXPECT_TRUE(same(C, C_before));
      EXPECT_TRUE(same(Theta, Theta_before));
      for (const Storage* s : {&S, &AS, &R}) EXPECT_TRUE(s->rest_untouched());
    }
  }
}

// The Gram pair of [X | P] and [AX | AP], the leading 2k columns of the basis.
TEST_P(LobpcgMembers, GramPairMatchesTheBatchedProducts) {
  for (int64_t k = 1; k <= 4; ++k) {
    SCOPED_TRACE("k " + std::to_string(k));
    at::manual_seed(300 + k);
    const int64_t w = 19, n = 14, m = 2 * k;
    Storage S({w, n, 3 * k}, 2, dtype()), AS({w, n, 3 * k}, 2, dtype());
    // The W block is not read.
    S.full.narrow(2, m, k).fill_(nan());
    AS.full.narrow(2, m, k).fill_(nan());
    const at::Tensor S_before = S.full.clone(), AS_before = AS.full.clone();
    Storage G({w, m, m}, 2, dtype()), H({w, m, m}, 2, dtype());

    members::gram(S.members, AS.members, m, G.members, H.members);

    const at::Tensor XP = wide(S.members).narrow(2, 0, m);
    EXPECT_TRUE(close(G.members, at::matmul(XP.mH(), XP)));
    EXPECT_TRUE(close(H.members, at::matmul(XP.mH(), wide(AS.members).narrow(2, 0, m))));
    EXPECT_TRUE(same(S.full, S_before));
    EXPECT_TRUE(same(AS.full, AS_before));
    EXPECT_TRUE(G.rest_untouched());
    EXPECT_TRUE(H.rest_untouched());
  }
}

// The convergence test's norms: each pair against its own Ritz value and the member's norm of
// A, a zero residual beside a nonzero X column passing, NaN failing.
TEST_P(LobpcgMembers, ConvergedMatchesTheBatchedNorms) {
  at::manual_seed(400);
  const int64_t k = 2, n = 9, m = 3 * k;
  const double tolerance = 1e-3;
  // Per member: the norm of each residual column against that of its X column, both Ritz
  // values, and the member's norm of A.
  struct Member {
    double residual0, residual1, theta, norm;
    bool passes;
  };
  const Member table[] = {
      {1e-6, 1e-6, 1.0, 1.0, true},   // both pairs well within
      {1e-6, 1.0, 1.0, 1.0, false},   // one pair out
      {0.0, 0.0, 0.0, 0.0, true},     // the zero matrix: zero residuals, zero denominators
      {0.0, 1e-6, 0.5, 0.0, true},    // a zero residual, and one within against |θ| alone
      {1e-6, 1e-6, -1.0, 1.0, true},  // |θ|, not θ: the denominator is 2, not 0
      {kNaN, 1e-6, 1.0, 1.0, false},  // NaN fails
      {1.0, 1.0, 1.0, 1e9, true},     // large residuals against a large norm of A
  };
  const int64_t w = static_cast<int64_t>(std::size(table));
  Storage S({w, n, m}, 2, dtype()), R({w, n, k}, 2, dtype());
  // Only X, the first k columns of the basis, is read.
  S.full.narrow(2, k, 2 * k).fill_(nan());
  // The Ritz values are real, held in the basis's dtype; only the first k are read.
  at::Tensor Theta = at::full({w, m}, kNaN, options());
  at::Tensor A_norm = at::empty({w}, options().dtype(c10::toRealValueType(dtype())));
  for (int64_t p = 0; p < w; ++p) {
    const Member& member = table[p];
    A_norm[p] = member.norm;
    Theta[p].narrow(0, 0, k).fill_(member.theta);
    const at::Tensor x = S.members[p].narrow(1, 0, k);
    const double sizes[] = {member.residual0, member.residual1};
    for (int64_t j = 0; j < k; ++j) {
      // A residual column of norm sizes[j]·‖x_j‖, or NaN throughout.
      at::Tensor r = at::randn({n}, options());
      r = r * (x.select(1, j).norm() / r.norm());
      R.members[p].select(1, j).copy_(std::isnan(sizes[j]) ? r * nan() : r * sizes[j]);
    }
  }
  std::vector<char> passed;
  members::converged(R.members, S.members, Theta, A_norm, k, tolerance, passed);

  // The batched form: column norms, the ratio, a zero residual beside a nonzero X passing.
  const at::Tensor r = at::linalg_vector_norm(wide(R.members), 2, {1});
  const at::Tensor x = at::linalg_vector_norm(wide(S.members).narrow(2, 0, k), 2, {1});
  const at::Tensor theta = wide(Theta).narrow(1, 0, k).abs();
  at::Tensor ratio = r / ((wide(A_norm).unsqueeze(1) + theta) * x);
  ratio.masked_fill_(r.eq(0).logical_and(x.gt(0)), 0);
  const at::Tensor expected = std::get<0>(ratio.max(1)).lt(tolerance);
  ASSERT_EQ(passed.size(), static_cast<size_t>(w));
  for (int64_t p = 0; p < w; ++p) {
    EXPECT_EQ(bool(passed[p]), expected[p].item<bool>()) << "member " << p;
    EXPECT_EQ(bool(passed[p]), table[p].passes) << "member " << p;
  }
}

// The factor step of the Rayleigh-Ritz step over the whole basis (m = 3k) or over [X | P]
// (the leading 2k × 2k blocks of Gram matrices of side 3k), and the checks of its results.
TEST_P(LobpcgMembers, FactorMatchesTheBatchedCholeskyStep) {
  for (int64_t k = 1; k <= 4; ++k) {
    for (bool leading : {false, true}) {
      SCOPED_TRACE("k " + std::to_string(k) + (leading ? ", leading block" : ""));
      at::manual_seed(500 + 2 * k + leading);
      const int64_t w = 13, n = 20, side = 3 * k, m = leading ? 2 * k : side;
      const at::Tensor basis = at::randn({w, n, side}, options());
      const at::Tensor A = hermitian({w, n, n}, dtype());
      at::Tensor G = at::matmul(basis.mH(), basis);
      at::Tensor H = at::matmul(basis.mH(), at::matmul(A, basis));
      if (leading) {
        // The rest of the stored matrices is not read.
        G.narrow(1, m, side - m).fill_(nan());
        G.narrow(2, m, side - m).fill_(nan());
        H.narrow(1, m, side - m).fill_(nan());
        H.narrow(2, m, side - m).fill_(nan());
      }
      // Member 1's Gram matrix is not positive definite (the identity with [[1, 2], [2, 1]] as
      // its leading 2 × 2 block): its factor fails at column 2.
      G[1].narrow(0, 0, m).narrow(1, 0, m).copy_(at::eye(m, options()));
      G[1][0][1] = 2;
      G[1][1][0] = 2;
      const at::Tensor G_before = G.clone(), H_before = H.clone();
      Storage factor({w, m, m}, 2, dtype()), RDH({w, m, m}, 2, dtype()),
          projected({w, m, m}, 2, dtype());
      const at::Tensor info = at::empty({w}, at::kInt);
      const at::Tensor bound = at::empty({w}, options().dtype(c10::toRealValueType(dtype())));

      members::factor(G, H, m, factor.members, info, RDH.members, projected.members, bound);

      const at::Tensor g = wide(G).narrow(1, 0, m).narrow(2, 0, m);
      const at::Tensor h = wide(H).narrow(1, 0, m).narrow(2, 0, m);
      const at::Tensor D = at::real(g.diagonal(0, -2, -1)).pow(-0.5).to(g.scalar_type());
      auto [L, L_info] = at::linalg_cholesky_ex(D.unsqueeze(-1) * g * D.unsqueeze(-2));
      const at::Tensor L_inv =
          at::linalg_solve_triangular(L, at::eye(m, g.options()), /*upper=*/false);
      const at::Tensor RD = L_inv * D.unsqueeze(-2);
      const at::Tensor expected_bound = at::linalg_matrix_norm(L) * at::linalg_matrix_norm(L_inv);
      EXPECT_TRUE(at::equal(info, L_info.to(at::kInt)));
      EXPECT_EQ(info[1].item<int>(), 2);
      for (int64_t p = 0; p < w; ++p) {
        if (info[p].item<int>() != 0) continue;  // what a failed factor holds is unspecified
        SCOPED_TRACE("member " + std::to_string(p));
        EXPECT_TRUE(close(factor.members[p], L[p]));
        EXPECT_TRUE(close(RDH.members[p], RD[p].mH()));
        EXPECT_TRUE(close(projected.members[p], at::matmul(at::matmul(RD[p], h[p]), RD[p].mH())));
        EXPECT_TRUE(close(bound[p], expected_bound[p]));
      }
      EXPECT_TRUE(same(G, G_before));
      EXPECT_TRUE(same(H, H_before));
      for (const Storage* s : {&factor, &RDH, &projected}) EXPECT_TRUE(s->rest_untouched());
    }
  }
}

// The checks of the factor step's results against their batched tensor form.
TEST_P(LobpcgMembers, UnusableAndWellConditionedMatchTheBatchedChecks) {
  const double limit = 1e3, threshold = 10;
  struct Member {
    int info;
    double bound;
    int nan_entry;  // 0: none, 1: a real part (or the real entry), 2: an imaginary part
  };
  const Member table[] = {
      {0, 2.0, 0}, {0, 50.0, 0}, {3, 2.0, 0}, {0, kNaN, 0}, {0, 1e4, 0},
      {0, std::numeric_limits<double>::infinity(), 0}, {0, 2.0, 1}, {0, 2.0, 2},
  };
  const int64_t w = static_cast<int64_t>(std::size(table)), m = 3;
  at::Tensor info = at::empty({w}, at::kInt);
  at::Tensor bound = at::empty({w}, options().dtype(c10::toRealValueType(dtype())));
  at::Tensor projected = at::randn({w, m, m}, options());
  for (int64_t p = 0; p < w; ++p) {
    info[p] = table[p].info;
    bound[p] = table[p].bound;
    if (table[p].nan_entry == 1) projected[p][2][1] = kNaN;
    if (table[p].nan_entry == 2 && projected.is_complex()) at::imag(projected)[p][1][2] = kNaN;
  }
  const at::Tensor flags = members::unusable(info, bound, projected, limit);
  const at::Tensor expected = info.ne(0)
                                  .logical_or(bound.isfinite().logical_not())
                                  .logical_or(bound.gt(limit))
                                  .logical_or(projected.isfinite().logical_not().flatten(1).any(1));
  EXPECT_EQ(flags.scalar_type(), at::kBool);
  EXPECT_TRUE(at::equal(flags, expected)) << flags << expected;

  const auto batched = [&](const at::Tensor& i, const at::Tensor& b) {
    return i.eq(0).logical_and(b.le(threshold)).any().item<bool>();
  };
  EXPECT_TRUE(members::some_well_conditioned(info, bound, threshold));
  EXPECT_EQ(members::some_well_conditioned(info, bound, threshold), batched(info, bound));
  // Among members 1 … 5 no intact factor is within the threshold: 2's failed, 3's bound is
  // NaN, the others' lie above it.
  const at::Tensor i_rest = info.narrow(0, 1, 5), b_rest = bound.narrow(0, 1, 5);
  EXPECT_FALSE(members::some_well_conditioned(i_rest, b_rest, threshold));
  EXPECT_EQ(members::some_well_conditioned(i_rest, b_rest, threshold), batched(i_rest, b_rest));
}

// The coefficients of the next X and P from the eigenvectors as linalg_eigh returns them
// (column-major) or in another layout, and the Q factor as linalg_qr returns it.
TEST_P(LobpcgMembers, CoefficientsMatchTheBatchedProducts) {
  for (int64_t k = 1; k <= 4; ++k) {
    for (bool row_major : {false, true}) {
      SCOPED_TRACE("k " + std::to_string(k) + (row_major ? ", row-major Z" : ""));
      at::manual_seed(600 + 2 * k + row_major);
      const int64_t r = 7, m = 3 * k;
      const at::Tensor RDH = at::randn({r, m, m}, options());
      at::Tensor Z = std::get<1>(at::linalg_eigh(hermitian({r, m, m}, dtype())));
      if (row_major) Z = Z.contiguous();
      const at::Tensor Q = std::get<0>(at::linalg_qr(Z.narrow(1, 0, k).narrow(2, k, m - k).mH()));
      Storage C({r, m, 2 * k}, 2, dtype());

      members::coefficients(RDH, Z, Q, k, C.members);

      const at::Tensor rdh = wide(RDH), z = wide(Z);
      EXPECT_TRUE(close(C.members.narrow(2, 0, k), at::matmul(rdh, z.narrow(2, 0, k))));
      EXPECT_TRUE(close(C.members.narrow(2, k, k),
                        at::matmul(at::matmul(rdh, z.narrow(2, k, m - k)), wide(Q))));
      EXPECT_TRUE(C.rest_untouched());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dtypes, LobpcgMembers,
                         ::testing::Values(at::kFloat, at::kDouble, at::kComplexFloat,
                                           at::kComplexDouble),
                         [](const auto& info) { return std::string(c10::toString(info.param)); });

}  // namespace
