#include "tarvel/linalg/lobpcg.h"
#include "tarvel/linalg/lobpcg_members.h"

#include "tarvel/cancellation.h"
#include "tarvel/checks.h"
#include "tarvel/linalg/vector_lanes.h"

#include <ATen/core/grad_mode.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>
#include <type_traits>

#include "tarvel/errors.h"

namespace tarvel {

namespace {

// From these sides on, and for blocks of two or more columns, the driver multiplies A with the
// W block only in most iterations: there the product with the whole basis, 3k columns, costs
// up to three times what A·W does, and bounds the iteration. The per-member loops, which do
// the rest of an iteration in a fraction of the batched steps' time, gain from it sooner. With
// k = 1 their product streams A at the same cost for one column or three, and the partial form
// was measured slower.
// AX and AP, carried along by the Rayleigh-Ritz coefficients in between, drift from A·X and
// A·P by rounding, so every kFullProductEvery-th product takes the whole basis, and a member's
// residual is recomputed from A·X before it is tested for good (refresh_passing).
constexpr int64_t kPartialProductsAbove = 128;
constexpr int64_t kPartialMemberProductsAbove = 64;
constexpr int64_t kFullProductEvery = 8;

// D[:, :, None] * G * D[:, :, None].mT: the Gram matrix G (w, m, m) scaled to unit diagonal.
at::Tensor scale_both_sides(const at::Tensor& G, const at::Tensor& D) {
  const at::Tensor column = D.unsqueeze(-1);
  return column * G * column.mT();
}

// R ← AX − X·diag(θ) for θ (w, k): the product is rounded before the subtraction, as the two
// elementwise steps do (addcmul would fuse them and round once, which differs in the last bit).
void form_residual(at::Tensor& R, const at::Tensor& AX, const at::Tensor& X,
                   const at::Tensor& theta) {
  at::mul_out(R, X, theta.unsqueeze(1));
  at::sub_out(R, AX, R);
}

// Row indices as a long tensor on `device`.
at::Tensor index_tensor(const std::vector<int64_t>& rows, const at::Device& device) {
  return at::tensor(rows, at::TensorOptions().dtype(at::kLong)).to(device);
}

// Whether every member's Cholesky factor R (w, m, m) has a 2-norm condition number above
// `threshold`. A factorization that failed (info ≠ 0) or a factor with a non-finite entry
// counts as infinitely ill-conditioned: its condition number is not computed (the SVD of a
// NaN factor fails).
bool all_ill_conditioned(const at::Tensor& R, const at::Tensor& info, double threshold) {
  const at::Tensor broken = info.ne(0).logical_or(R.isfinite().logical_not().flatten(1).any(1));
  at::Tensor cond;
  if (broken.any().item<bool>()) {
    const at::Tensor eye = at::eye(R.size(-1), R.options()).expand_as(R);
    cond = at::linalg_cond(at::where(broken.view({-1, 1, 1}), eye, R));
    cond.masked_fill_(broken, std::numeric_limits<double>::infinity());
  } else {
    cond = at::linalg_cond(R);
  }
  return cond.gt(threshold).all().item<bool>();
}

// Resolution (10 to the minus the number of exact decimal digits) of a floating dtype's real
// counterpart.
double resolution(at::ScalarType dtype) {
  switch (c10::toRealValueType(dtype)) {
    case at::kDouble: return 1e-15;
    case at::kFloat: return 1e-06;
    case at::kHalf: return 1e-03;
    case at::kBFloat16: return 1e-02;
    default: return std::nan("");
  }
}

// The limits of the real type in which a dtype's kernels compute: double for double
// precision, float otherwise.
struct RealLimits {
  double epsilon;          // the distance from 1 to the next larger number
  double smallest_normal;  // the smallest positive normal number
  int min_exponent;        // 2^(min_exponent − 1) is the smallest positive normal number
  int max_exponent;        // 2^max_exponent is the first power of two that overflows
};

template <typename R>
constexpr RealLimits real_limits_of() {
  using L = std::numeric_limits<R>;
  return {L::epsilon(), L::min(), L::min_exponent, L::max_exponent};
}

RealLimits real_limits(at::ScalarType dtype) {
  return c10::toRealValueType(dtype) == at::kDouble ? real_limits_of<double>()
                                                    : real_limits_of<float>();
}

}  // namespace

at::Tensor batch_diag(const at::Tensor& A) {
  if (A.dim() == 3) return A.diagonal(0, -2, -1).clone(at::MemoryFormat::Contiguous);
  if (A.dim() == 2) return at::diag_embed(A);
  // Anything else is not a batch of vectors or matrices: let ATen say so for one member.
  return at::diag(A.dim() > 0 ? A.select(0, 0) : A);
}

std::tuple<at::Tensor, at::Tensor> solve_rayleigh_ritz(const at::Tensor& AS,
                                                        const at::Tensor& S) {
  const at::Tensor S2 = at::matmul(S.mH(), S);
  const at::Tensor D = batch_diag(S2).pow(-0.5);
  // The factorization status is deliberately ignored: a rank-deficient block travels on.
  const at::Tensor R = std::get<0>(at::linalg_cholesky_ex(scale_both_sides(S2, D)));
  const at::Tensor R_inv =
      at::linalg_solve_triangular(R, at::eye(R.size(-1), S.options()), /*upper=*/false);
  const at::Tensor RD = R_inv * D.conj().unsqueeze(-2);
  const at::Tensor ST_AS = at::matmul(S.mH(), AS);
  const at::Tensor RDST_ASDR = at::einsum("tab,tbc,tcd->tad", {RD, ST_AS, RD.mH()});
  auto [Theta, Z] = at::linalg_eigh(RDST_ASDR);
  return {Theta, at::matmul(RD.mH(), Z)};
}

at::Tensor solve_svqb(const at::Tensor& U) {
  const at::Tensor U2 = at::matmul(U.mH(), U);
  const at::Tensor D = batch_diag(U2).pow(-0.5);
  auto [Theta, Z] = at::linalg_eigh(scale_both_sides(U2, D));
  const at::Tensor coefficients =
      D.unsqueeze(-1) * Z * Theta.pow(-0.5).to(U.scalar_type()).unsqueeze(-2);
  return at::matmul(U, coefficients);
}

at::Tensor solve_ortho(const at::Tensor& U, const at::Tensor& V, double tolerance_ortho,
                       int64_t max_outer_iteration, int64_t max_inner_iteration) {
  const int64_t w = U.size(0);
  const at::Tensor Ueye = at::diag_embed(at::ones({w, U.size(-1)}, U.options()));
  const at::Tensor V_norm = at::linalg_matrix_norm(V);
  const at::Tensor VT = V.mH();
  at::Tensor VT_U = at::matmul(VT, U);
  // Every member iterates on its own until its measures meet the tolerance (or turn NaN) or a
  // cap is reached; a member that has settled is left as it is while the others go on.
  // The first outer pass runs for every member whenever the tolerance is positive.
  at::Tensor outer = at::full({w}, tolerance_ortho > 0, U.options().dtype(at::kBool));

  at::Tensor result = U;
  int64_t i1 = 0;
  while (i1 < max_outer_iteration && outer.any().item<bool>()) {
    poll_cancellation();
    ++i1;
    const at::Tensor outer_rows = outer.view({-1, 1, 1});
    result = at::where(outer_rows, result - at::matmul(V, VT_U), result);
    at::Tensor inner =
        outer.logical_and(at::linalg_matrix_norm(at::matmul(result.mH(), result) - Ueye)
                              .gt(tolerance_ortho));
    for (int64_t i2 = 0; i2 < max_inner_iteration && inner.any().item<bool>(); ++i2) {
      poll_cancellation();
      result = at::where(inner.view({-1, 1, 1}), solve_svqb(result), result);
      inner = inner.logical_and(
          at::linalg_matrix_norm(at::matmul(result.mH(), result) - Ueye).gt(tolerance_ortho));
    }
    VT_U = at::matmul(VT, result);
    outer = outer.logical_and((at::linalg_matrix_norm(VT_U) / V_norm).gt(tolerance_ortho));
  }
  return result;
}

namespace {

// A batch of square matrices A (b, n, n) of a supported dtype, and a block width k for which
// the basis [X | P | W] can have full rank: least <= k and 3k <= n (tested as k <= n / 3, as
// 3k may not be representable). Returns k.
int64_t checked_block_width(const char* fn, const at::Tensor& A, int64_t k, int64_t least) {
  checks::square_stack(fn, "A", A, "(b, n, n)");
  checks::supported_dtype(fn, "A", A);
  const int64_t n = A.size(-1);
  if (k < least || k > n / 3) {
    checks::fail_value(fn, "k must satisfy " + std::to_string(least) + " <= k and 3k <= n = " +
                               std::to_string(n) +
                               " (the basis [X | P | W] has 3k columns of length n), but got "
                               "k = " + std::to_string(k));
  }
  return k;
}

// x (r, …) ← x·2^powers[i] row by row, in x's dtype. A power of two beyond the dtype's normal
// range is applied in two steps, each a power within it: the first, by the power's larger
// half, is exact for every entry whose result is not zero, so each entry is rounded once at
// most, when the result falls below the normal range.
void scale_rows(const at::Tensor& x, const std::vector<int>& powers) {
  const at::ScalarType real = c10::toRealValueType(x.scalar_type());
  const RealLimits limits = real_limits(real);
  const int lowest = limits.min_exponent - 1, highest = limits.max_exponent - 1;
  std::vector<double> first, second;
  bool two_steps = false;
  for (int power : powers) {
    const bool split = power < lowest || power > highest;
    two_steps = two_steps || split;
    const int half = split ? power - power / 2 : power;
    first.push_back(std::ldexp(1.0, half));
    second.push_back(std::ldexp(1.0, power - half));
  }
  const at::Tensor parts = x.is_complex() ? at::view_as_real(x) : x;
  std::vector<int64_t> shape(static_cast<size_t>(parts.dim()), 1);
  shape[0] = -1;
  auto factors = [&](const std::vector<double>& values) {
    return at::tensor(values, at::TensorOptions().dtype(at::kDouble))
        .to(x.device(), real)
        .view(shape);
  };
  parts.mul_(factors(first));
  if (two_steps) parts.mul_(factors(second));
}

}  // namespace

SObject::SObject(const at::Tensor& A_in, int64_t k) : SObject(A_in, k, false) {}

SObject::SObject(const at::Tensor& A_in, int64_t k, bool share_A, std::vector<int> exponents)
    : n_v(checked_block_width("SObject", A_in, k, 1)),
      n_2(2 * k),
      n_s(3 * k),
      n_working(A_in.size(0)),
      index_map(static_cast<size_t>(A_in.size(0))),
      device(A_in.device()),
      dtype(A_in.scalar_type()),
      shares_A_(share_A) {
  // The state is written in place from here on; autograd has no part in it.
  at::NoGradGuard no_grad;
  std::iota(index_map.begin(), index_map.end(), int64_t{0});

  const int64_t b = A_in.size(0);
  const int64_t n = A_in.size(-1);
  const at::TensorOptions options = A_in.options();

  A_ = shares_A_ ? A_in : A_in.clone();
  TORCH_CHECK(exponents.empty() || (shares_A_ && static_cast<int64_t>(exponents.size()) == b),
              "SObject: member exponents need a shared A and one exponent per member");
  if (!exponents.empty()) {
    std::vector<int64_t> far;
    std::vector<int> powers;
    far_row_.assign(static_cast<size_t>(b), -1);
    for (int64_t t = 0; t < b; ++t) {
      const int e = exponents[static_cast<size_t>(t)];
      if (e == 0) continue;
      far_row_[static_cast<size_t>(t)] = static_cast<int64_t>(far.size());
      far.push_back(t);
      powers.push_back(-e);
    }
    far_index_ = index_tensor(far, device);
    far_ = A_in.index_select(0, far_index_).contiguous();
    scale_rows(far_, powers);
    exponents_ = std::move(exponents);
  }
  R_ = at::zeros({b, n, k}, options);
  Theta_ = at::zeros({b, n_s}, options);
  C_ = at::zeros({b, n_s, n_s}, options);
  S_ = at::zeros({b, n, n_s}, options);
  ST_S_ = at::zeros({b, n_s, n_s}, options);
  ST_AS_ = at::zeros({b, n_s, n_s}, options);
  AS_ = at::zeros({b, n, n_s}, options);

  // Sketched norm of every matrix: ‖G0·A‖_F with a fresh (b, k, n) Gaussian sketch.
  const at::Tensor G0 = at::randn({b, k, n}, options);
  const at::Tensor G0A = at::matmul(G0, A_in);
  if (far_.defined()) {
    G0A.index_copy_(0, far_index_, at::matmul(G0.index_select(0, far_index_), far_));
  }
  A_norm_ = at::linalg_matrix_norm(G0A);

  update_pointers();

  // Random start block, its first Rayleigh-Ritz step and residual.
  X.copy_(at::randn({b, n, k}, options));
  AX.copy_(times_A(X));
  auto [theta, coefficients] = solve_rayleigh_ritz(AX, X);
  Theta_.narrow(1, 0, k).copy_(theta);
  C_.narrow(1, 0, k).narrow(2, 0, k).copy_(coefficients);
  X.copy_(at::matmul(X, coefficients));
  AX.copy_(at::matmul(AX, coefficients));
  form_residual(R, AX, X, Theta.narrow(1, 0, n_v));
  W.copy_(R);
  P.copy_(R);
  AP.copy_(times_A(P));

  eigenvectors = at::zeros({b, n, k}, X.options());
  eigenvalues = at::zeros({b, k}, Theta_.options());

  gaussian_matrix = at::randn({n_working, A.size(1), k}, options);

  // A standalone state follows the batched steps of its methods bit for bit; the driver's own
  // state (the shared A) runs them through the per-member loops, equal to rounding.
  member_loops_ = shares_A_ && members::applicable(A_, k);
  partial_products_ = shares_A_ && k >= 2 &&
                      n > (member_loops_ ? kPartialMemberProductsAbove : kPartialProductsAbove);
  XP_next_ = at::empty({b, n, n_2}, options);
  if (A_in.is_complex()) SH_ = at::empty({b, n_s, n}, options);
}

at::Tensor SObject::matrix(int64_t t) const {
  const int64_t far_row = far_row_.empty() ? -1 : far_row_[static_cast<size_t>(t)];
  return far_row < 0 ? A_.select(0, t) : far_.select(0, far_row);
}

at::Tensor SObject::times_A(const at::Tensor& U) const {
  const at::Tensor product = at::matmul(A_, U);
  if (far_.defined()) {
    product.index_copy_(0, far_index_, at::matmul(far_, U.index_select(0, far_index_)));
  }
  return product;
}

void SObject::multiply_A(const at::Tensor& out, const at::Tensor& U) const {
  for_member_chunks(n_working, device, [&](int64_t begin, int64_t end) {
    if (!shares_A_) {
      at::Tensor out_rows = out.narrow(0, begin, end - begin);
      at::bmm_out(out_rows, A.narrow(0, begin, end - begin), U.narrow(0, begin, end - begin));
      return;
    }
    for (int64_t p = begin; p < end; ++p) {
      at::Tensor out_member = out.select(0, p);
      at::mm_out(out_member, matrix(index_map[static_cast<size_t>(p)]), U.select(0, p));
    }
  });
}

at::Tensor SObject::A_at(const at::Tensor& positions) const {
  if (!shares_A_) return A.index_select(0, positions);
  const at::Tensor members = index_tensor(
      std::vector<int64_t>(index_map.begin(), index_map.begin() + n_working), device)
                                 .index_select(0, positions);
  if (!far_.defined()) return A_.index_select(0, members);
  const at::Tensor members_cpu = members.to(at::kCPU);
  std::vector<at::Tensor> matrices;
  for (int64_t i = 0; i < members_cpu.numel(); ++i) {
    matrices.push_back(matrix(members_cpu.data_ptr<int64_t>()[i]));
  }
  return at::stack(matrices);
}

void SObject::scale_eigenvalues() {
  if (exponents_.empty()) return;
  at::NoGradGuard no_grad;
  scale_rows(eigenvalues, exponents_);
}

void SObject::update_pointers() {
  const int64_t w = n_working;
  S = S_.narrow(0, 0, w);
  AS = AS_.narrow(0, 0, w);
  A_norm = A_norm_.narrow(0, 0, w);
  R = R_.narrow(0, 0, w);
  A = A_.narrow(0, 0, w);
  ST_S = ST_S_.narrow(0, 0, w);
  ST_AS = ST_AS_.narrow(0, 0, w);
  X = S.narrow(2, 0, n_v);
  P = S.narrow(2, n_v, n_v);
  W = S.narrow(2, n_2, n_v);
  XP = S.narrow(2, 0, n_2);
  AX = AS.narrow(2, 0, n_v);
  AP = AS.narrow(2, n_v, n_v);
  AXP = AS.narrow(2, 0, n_2);
  Theta = Theta_.narrow(0, 0, w);
  C = C_.narrow(0, 0, w);
}

void SObject::update() {
  at::NoGradGuard no_grad;
  const at::Tensor coefficients = C.narrow(2, 0, n_2);
  // The new blocks are formed in full from the old basis before it is overwritten.
  const at::Tensor next = XP_next_.narrow(0, 0, n_working);
  const at::Tensor theta = Theta.narrow(1, 0, n_v);
  if (member_loops_) {
    members::update(S, AS, C, Theta, R, n_v);
    return;
  }
  for_member_chunks(n_working, device, [&](int64_t begin, int64_t end) {
    const int64_t rows = end - begin;
    at::Tensor next_rows = next.narrow(0, begin, rows);
    const at::Tensor coefficient_rows = coefficients.narrow(0, begin, rows);
    at::bmm_out(next_rows, S.narrow(0, begin, rows), coefficient_rows);
    XP.narrow(0, begin, rows).copy_(next_rows);
    at::bmm_out(next_rows, AS.narrow(0, begin, rows), coefficient_rows);
    AXP.narrow(0, begin, rows).copy_(next_rows);
    at::Tensor R_rows = R.narrow(0, begin, rows);
    form_residual(R_rows, AX.narrow(0, begin, rows), X.narrow(0, begin, rows),
                  theta.narrow(0, begin, rows));
  });
}

void SObject::update_W(const at::Tensor& W_new) {
  // Checked before anything is written, so the state is never left half-updated.
  const char* fn = "SObject.update_W";
  checks::dims(fn, "W", W_new, 3, "(n_working, n, k)");
  if (W_new.size(0) != n_working || W_new.size(1) != S.size(1) || W_new.size(2) != n_v) {
    checks::fail(fn, "W must have the shape (n_working, n, k) = [" + std::to_string(n_working) +
                         ", " + std::to_string(S.size(1)) + ", " + std::to_string(n_v) +
                         "] of the W block, but got shape " + checks::shape_of(W_new));
  }
  if (W_new.scalar_type() != dtype) {
    checks::fail(fn, "W must have the dtype of A, " + checks::dtype_name(dtype) + ", but got " +
                         checks::dtype_of(W_new));
  }
  checks::same_device(fn, "W", W_new, "A", A_);
  at::NoGradGuard no_grad;
  W.copy_(W_new);
  form_products();
  products_implicit_ = false;
  since_full_product_ = 0;
}

void SObject::update_W_from_residual() {
  at::NoGradGuard no_grad;
  const bool w_only = partial_products_ && since_full_product_ + 1 < kFullProductEvery;
  since_full_product_ = w_only ? since_full_product_ + 1 : 0;
  products_implicit_ = w_only;
  if (member_loops_) {
    member_products(/*project=*/true, w_only);
    return;
  }
  for_member_chunks(n_working, device, [&](int64_t begin, int64_t end) {
    const int64_t rows = end - begin;
    const at::Tensor XP_rows = XP.narrow(0, begin, rows);
    at::Tensor W_rows = R.narrow(0, begin, rows);
    for (int pass = 0; pass < 2; ++pass) {
      W_rows = W_rows - at::matmul(XP_rows, at::matmul(XP_rows.mH(), W_rows));
    }
    W.narrow(0, begin, rows).copy_(W_rows);
  });
  form_products(w_only);
}

void SObject::member_products(bool project, bool w_only) {
  members::products({A_, shares_A_ ? &index_map : nullptr, far_.defined() ? &far_ : nullptr,
                     far_.defined() ? &far_row_ : nullptr},
                    S, AS, ST_S, ST_AS, R, n_v, project, w_only);
}

void SObject::form_products(bool w_only) {
  if (member_loops_) {
    member_products(/*project=*/false, w_only);
    return;
  }
  // The whole of A·S in one product unless w_only: AX and AP, which update() carries along by
  // the Rayleigh-Ritz coefficients, would otherwise drift from A·X and A·P over many
  // iterations, and the residual computed from them would read below the true one. Only the
  // driver's state of large matrices takes A·W alone, and then never for long (see
  // kFullProductEvery).
  for_member_chunks(n_working, device, [&](int64_t begin, int64_t end) {
    const int64_t rows = end - begin;
    const at::Tensor S_rows = S.narrow(0, begin, rows);
    at::Tensor AS_rows = AS.narrow(0, begin, rows);
    if (shares_A_) {
      const int64_t first = w_only ? n_2 : 0;
      for (int64_t p = begin; p < end; ++p) {
        at::Tensor AS_member = AS_rows.select(0, p - begin).narrow(1, first, n_s - first);
        at::mm_out(AS_member, matrix(index_map[static_cast<size_t>(p)]),
                   S_rows.select(0, p - begin).narrow(1, first, n_s - first));
      }
    } else {
      at::bmm_out(AS_rows, A.narrow(0, begin, rows), S_rows);
    }
    // For a complex basis the conjugate transpose is materialized into owned scratch first:
    // bmm would otherwise resolve the lazy conjugation into a fresh tensor twice per call.
    at::Tensor SH = S_rows.mH();
    if (SH_.defined()) SH = SH_.narrow(0, begin, rows).copy_(SH);
    at::Tensor ST_S_rows = ST_S.narrow(0, begin, rows);
    at::Tensor ST_AS_rows = ST_AS.narrow(0, begin, rows);
    at::bmm_out(ST_S_rows, SH, S_rows);
    at::bmm_out(ST_AS_rows, SH, AS_rows);
  });
}


std::vector<int64_t> SObject::passing(double tolerance) const {
  const int64_t w = n_working;
  const int64_t k = n_v;
  // Exact column norms, each pair against its own Ritz value. A zero residual column beside a
  // nonzero X column has converged, even where the denominator is zero too (the zero matrix).
  std::vector<int64_t> positions;
  if (member_loops_) {
    std::vector<char> flags;
    members::converged(R, S, Theta, A_norm, k, tolerance, flags);
    for (int64_t p = 0; p < w; ++p) {
      if (flags[static_cast<size_t>(p)]) positions.push_back(p);
    }
    return positions;
  }
  at::Tensor passed;
  if (k > 0) {
    passed = at::empty({w}, at::TensorOptions().dtype(at::kBool).device(device));
    for_member_chunks(w, device, [&](int64_t begin, int64_t end) {
      const int64_t rows = end - begin;
      const at::Tensor r = at::linalg_vector_norm(R.narrow(0, begin, rows), 2, {1});
      const at::Tensor x = at::linalg_vector_norm(X.narrow(0, begin, rows), 2, {1});
      const at::Tensor theta = Theta.narrow(0, begin, rows).narrow(1, 0, k).abs();
      const at::Tensor denominator = (A_norm.narrow(0, begin, rows).unsqueeze(1) + theta) * x;
      at::Tensor ratio = r / denominator;
      ratio.masked_fill_(r.eq(0).logical_and(x.gt(0)), 0);
      // amax propagates NaN, and NaN < tolerance is false.
      passed.narrow(0, begin, rows).copy_(std::get<0>(ratio.max(1)).lt(tolerance));
    });
  } else {
    passed = at::ones({w}, at::TensorOptions().dtype(at::kBool).device(device));
  }
  const at::Tensor passed_cpu = at::nonzero(passed).squeeze(-1).to(at::kCPU);
  return std::vector<int64_t>(passed_cpu.data_ptr<int64_t>(),
                              passed_cpu.data_ptr<int64_t>() + passed_cpu.numel());
}

void SObject::refresh_passing(double tolerance) {
  at::NoGradGuard no_grad;
  const std::vector<int64_t> positions = passing(tolerance);
  const at::Tensor theta = Theta.narrow(1, 0, n_v);
  for (int64_t p : positions) {
    at::Tensor AX_member = AX.select(0, p);
    const at::Tensor A_member =
        shares_A_ ? matrix(index_map[static_cast<size_t>(p)]) : A.select(0, p);
    at::mm_out(AX_member, A_member, X.select(0, p));
    at::Tensor R_member = R.narrow(0, p, 1);
    form_residual(R_member, AX.narrow(0, p, 1), X.narrow(0, p, 1), theta.narrow(0, p, 1));
  }
}

bool SObject::update_converged(double tolerance) {
  at::NoGradGuard no_grad;
  const int64_t w = n_working;
  const int64_t k = n_v;
  const std::vector<int64_t> converged_indices = passing(tolerance);
  const int64_t converged_cnt = static_cast<int64_t>(converged_indices.size());
  if (converged_cnt == 0) return false;

  // Write-out at the batch indices.
  std::vector<int64_t> original_locations;
  original_locations.reserve(converged_cnt);
  for (int64_t p : converged_indices) original_locations.push_back(index_map[p]);
  const at::Tensor positions = index_tensor(converged_indices, device);
  const at::Tensor locations = index_tensor(original_locations, device);
  eigenvectors.index_copy_(0, locations, X.index_select(0, positions));
  eigenvalues.index_copy_(0, locations, Theta.index_select(0, positions).narrow(1, 0, k));

  // Compaction: holes are filled from the lowest up with the unconverged members of the
  // tail, taken from the highest down.
  std::vector<int64_t> target_indices, indices_to_move;
  int64_t least_ptr = 0;
  int64_t least_idx = converged_indices[0];
  int64_t max_ptr = converged_cnt - 1;
  for (int64_t idx = w - 1; idx >= w - converged_cnt; --idx) {
    if (least_idx > idx || least_ptr > max_ptr) break;
    if (idx == converged_indices[max_ptr]) {
      --max_ptr;
      continue;
    }
    target_indices.push_back(least_idx);
    indices_to_move.push_back(idx);
    index_map[least_idx] = index_map[idx];
    if (++least_ptr >= converged_cnt) break;
    least_idx = converged_indices[least_ptr];
  }
  if (!indices_to_move.empty()) {
    const at::Tensor targets = index_tensor(target_indices, device);
    const at::Tensor sources = index_tensor(indices_to_move, device);
    // The Ritz values move with their member too, so that a copy-out after the last
    // iteration pairs each block with its own values.
    for (at::Tensor* t : {&A_, &S_, &AS_, &A_norm_, &R_, &Theta_}) {
      if (t == &A_ && shares_A_) continue;
      t->index_copy_(0, targets, t->index_select(0, sources));
    }
  }
  n_working = w - converged_cnt;
  update_pointers();
  return n_working == 0;
}

namespace {

// The Rayleigh-Ritz step over the basis of S as solve_rayleigh_ritz_mod makes it. With
// `unusable` given, the members whose factor cannot be used (failed factorization, non-finite
// entries, or a condition number plainly beyond the dtype's precision) are reported there
// instead of being carried into the eigendecomposition, which would fail for the whole batch:
// their projected matrix is replaced by the identity and their results are to be replaced.
std::tuple<at::Tensor, at::Tensor> rayleigh_ritz_mod(const SObject& S, bool XP,
                                                     std::optional<double> tolerance_skip,
                                                     at::Tensor* unusable) {
  at::NoGradGuard no_grad;
  const int64_t k = S.n_v;
  const int64_t w = S.n_working;
  const int64_t m = XP ? S.n_2 : S.n_s;
  const at::TensorOptions options = at::TensorOptions().dtype(S.dtype).device(S.device);
  const at::TensorOptions real_options = options.dtype(c10::toRealValueType(S.dtype));
  const at::Tensor eye = at::eye(m, options);

  // First every member's factor, the inverse of it and the projected matrix, with
  // ‖R‖_F·‖R⁻¹‖_F, which bounds the factor's condition number from above.
  const at::Tensor factor = at::empty({w, m, m}, options);
  const at::Tensor info = at::empty({w}, options.dtype(at::kInt));
  const at::Tensor RDH = at::empty({w, m, m}, options);
  at::Tensor projected = at::empty({w, m, m}, options);
  const at::Tensor bound = at::empty({w}, real_options);
  if (S.member_loops()) {
    // The same steps, member by member on raw storage.
    at::Tensor G = S.ST_S, H = S.ST_AS;
    if (XP) {
      G = at::empty({w, m, m}, options);
      H = at::empty({w, m, m}, options);
      members::gram(S.S, S.AS, m, G, H);
    }
    members::factor(G, H, m, factor, info, RDH, projected, bound);
  } else {
    for_member_chunks(w, S.device, [&](int64_t begin, int64_t end) {
      const int64_t rows = end - begin;
      at::Tensor ST_S, ST_AS;
      if (XP) {
        const at::Tensor XP_rows = S.XP.narrow(0, begin, rows);
        const at::Tensor XPH = XP_rows.mH().resolve_conj();
        ST_S = at::matmul(XPH, XP_rows);
        ST_AS = at::matmul(XPH, S.AS.narrow(0, begin, rows).narrow(2, 0, S.n_2));
      } else {
        ST_S = S.ST_S.narrow(0, begin, rows);
        ST_AS = S.ST_AS.narrow(0, begin, rows);
      }
      const at::Tensor D = batch_diag(ST_S).pow(-0.5);
      auto [R, R_info] = at::linalg_cholesky_ex(scale_both_sides(ST_S, D));
      const at::Tensor R_inv = at::linalg_solve_triangular(R, eye, /*upper=*/false);
      const at::Tensor RD = R_inv * D.unsqueeze(-2);
      const at::Tensor RDH_rows = RDH.narrow(0, begin, rows).copy_(RD.mH());
      projected.narrow(0, begin, rows).copy_(at::matmul(at::matmul(RD, ST_AS), RDH_rows));
      factor.narrow(0, begin, rows).copy_(R);
      info.narrow(0, begin, rows).copy_(R_info);
      bound.narrow(0, begin, rows)
          .copy_(at::linalg_matrix_norm(R) * at::linalg_matrix_norm(R_inv));
    });
  }
  if (tolerance_skip) {
    // A member with an intact factor whose bound stays within the threshold is well
    // conditioned, so not every member is ill-conditioned: the exact condition numbers (an
    // SVD per member) are needed only when no member shows that.
    const bool some_well_conditioned =
        S.member_loops()
            ? members::some_well_conditioned(info, bound, *tolerance_skip)
            : info.eq(0).logical_and(bound.le(*tolerance_skip)).any().item<bool>();
    if (!some_well_conditioned && all_ill_conditioned(factor, info, *tolerance_skip)) {
      throw StopIteration("Breaking out of Rayleigh Ritz due to condition number");
    }
  }
  if (unusable != nullptr) {
    const double limit = 1.0 / std::sqrt(real_limits(S.dtype).epsilon);
    if (S.member_loops()) {
      *unusable = members::unusable(info, bound, projected, limit);
    } else {
      *unusable = info.ne(0)
                      .logical_or(bound.isfinite().logical_not())
                      .logical_or(bound.gt(limit))
                      .logical_or(projected.isfinite().logical_not().flatten(1).any(1));
    }
    if (unusable->any().item<bool>()) {
      projected = at::where(unusable->view({-1, 1, 1}), eye, projected);
    }
  }

  // Then the eigendecompositions and the coefficients of the next X and P.
  const at::Tensor Theta = at::empty({w, m}, real_options);
  // Every entry of C is written below.
  const at::Tensor C = at::empty({w, m, S.n_2}, options);
  for_member_chunks(w, S.device, [&](int64_t begin, int64_t end) {
    const int64_t rows = end - begin;
    auto [Theta_rows, Z] = at::linalg_eigh(projected.narrow(0, begin, rows));
    const at::Tensor Q1oT =
        std::get<0>(at::linalg_qr(Z.narrow(1, 0, k).narrow(2, k, m - k).mH()));
    const at::Tensor RDH_rows = RDH.narrow(0, begin, rows);
    at::Tensor C_rows = C.narrow(0, begin, rows);
    // diag(D)·R⁻ᴴ, which is RDᴴ.
    if (S.member_loops()) {
      members::coefficients(RDH_rows, Z, Q1oT, k, C_rows);
    } else {
      C_rows.narrow(2, 0, k).copy_(at::matmul(RDH_rows, Z.narrow(2, 0, k)));
      C_rows.narrow(2, k, k).copy_(
          at::matmul(at::matmul(RDH_rows, Z.narrow(2, k, m - k)), Q1oT));
    }
    Theta.narrow(0, begin, rows).copy_(Theta_rows);
  });
  if (m == S.n_2) return {Theta, C};
  return {Theta.narrow(1, 0, k), C};
}

// For the working members at `rows` (long indices): replaces the first m columns of their
// basis by an orthonormal basis of the same span (Householder QR, orthonormal whatever the
// rank: a dependent column gives some other direction, which only widens the search space),
// recomputes A times it, and returns their Rayleigh-Ritz step over it: Ritz values (r, m) and
// coefficients (r, m, 2k) as the steps over the basis give them.
std::tuple<at::Tensor, at::Tensor> orthonormal_step(SObject& S, const at::Tensor& rows,
                                                    int64_t m) {
  const int64_t k = S.n_v;
  at::Tensor basis = S.S.narrow(2, 0, m).index_select(0, rows);
  // Members with non-finite columns start over from the finite part.
  basis = at::where(basis.isfinite(), basis, at::zeros({}, basis.options()));
  const at::Tensor Q = std::get<0>(at::linalg_qr(basis));
  const at::Tensor AQ = at::matmul(S.A_at(rows), Q);
  S.S.narrow(2, 0, m).index_copy_(0, rows, Q);
  S.AS.narrow(2, 0, m).index_copy_(0, rows, AQ);
  auto [Theta, Z] = at::linalg_eigh(at::matmul(Q.mH().resolve_conj(), AQ));
  const at::Tensor Q1oT = std::get<0>(at::linalg_qr(Z.narrow(1, 0, k).narrow(2, k, m - k).mH()));
  at::Tensor C = at::zeros({rows.size(0), m, S.n_2}, Q.options());
  C.narrow(2, 0, k).copy_(Z.narrow(2, 0, k));
  C.narrow(2, k, k).copy_(at::matmul(Z.narrow(2, k, m - k), Q1oT));
  return {Theta, C};
}

// U (w, n, m) made orthogonal to V (w, n, p), whose columns are orthonormal, and orthonormal
// in itself: two rounds of projection and Householder QR. Unlike SVQB passes this holds up
// when U has lost rank: with n close to 3k the residuals of a step are orthogonal to a
// search space that fills nearly everything, so they are nearly parallel, and a dependent
// column comes back as some other direction orthogonal to V.
at::Tensor orthogonalize(const at::Tensor& U, const at::Tensor& V) {
  at::Tensor result = U;
  const at::Tensor VH = V.mH().resolve_conj();
  for (int round = 0; round < 2; ++round) {
    result = result - at::matmul(V, at::matmul(VH, result));
    result = std::get<0>(at::linalg_qr(result));
  }
  return result;
}

}  // namespace

std::tuple<at::Tensor, at::Tensor> solve_rayleigh_ritz_mod(const SObject& S, bool XP,
                                                           std::optional<double> tolerance_skip) {
  return rayleigh_ritz_mod(S, XP, tolerance_skip, nullptr);
}

std::tuple<at::Tensor, at::Tensor> solve_rayleigh_ritz_ortho(const SObject& S) {
  at::NoGradGuard no_grad;
  const int64_t k = S.n_v;
  const at::Tensor SH = S.S.mH().resolve_conj();
  const at::Tensor AS = at::empty_like(S.S);
  S.multiply_A(AS, S.S);
  const at::Tensor ST_AS = at::matmul(SH, AS);
  auto [Theta, Z] = at::linalg_eigh(ST_AS);
  const int64_t m = Z.size(-1);
  const at::Tensor Q1oT = std::get<0>(at::linalg_qr(Z.narrow(1, 0, k).narrow(2, k, m - k).mH()));
  at::Tensor C = at::zeros({S.S.size(0), S.S.size(-1), S.n_2},
                           at::TensorOptions().dtype(S.dtype).device(S.device));
  C.narrow(2, 0, k).copy_(Z.narrow(2, 0, k));
  C.narrow(2, k, k).copy_(at::matmul(Z.narrow(2, k, m - k), Q1oT));
  return {Theta.narrow(1, 0, k), C};
}

int64_t lobpcg_default_iterations(int64_t n) {
  return std::max<int64_t>(kBudgetPerSide * n, kBudgetFloor);
}

std::string unconverged_message(int64_t unconverged) {
  return "Max number of iterations reached with " + std::to_string(unconverged) +
         " unconverged slices";
}

namespace {

// The largest magnitude among `count` reals, or NaN when one of them is NaN or infinite. One
// read of the memory in 16-byte lanes, four sums apart, which keeps up with the memory's speed;
// x·0 is 0 for a finite x and NaN otherwise, so the probe sums find a non-finite entry.
template <typename R>
double largest_magnitude(const R* data, int64_t count) {
  constexpr int64_t lanes = 16 / sizeof(R);
  using vec = typename Lanes<R, lanes>::type;
  constexpr int64_t step = 4 * lanes;
  vec largest[4] = {}, probe[4] = {};
  int64_t i = 0;
  for (; i + step <= count; i += step) {
    for (int u = 0; u < 4; ++u) {
      vec v;
      std::memcpy(&v, data + i + u * lanes, sizeof v);
      const vec magnitude = v < 0 ? -v : v;
      largest[u] = magnitude > largest[u] ? magnitude : largest[u];
      probe[u] += v * R(0);
    }
  }
  R result = 0, sum = 0;
  for (int u = 0; u < 4; ++u) {
    for (int64_t l = 0; l < lanes; ++l) {
      result = std::max(result, largest[u][l]);
      sum += probe[u][l];
    }
  }
  for (; i < count; ++i) {
    result = std::max(result, std::abs(data[i]));
    sum += data[i] * R(0);
  }
  return std::isnan(sum) ? std::nan("") : static_cast<double>(result);
}

// The L × L entries m[c][r] (row c of the block in m[c], L entries of P reals each) transposed
// into t[r][c], in vector registers.
template <int64_t L, int P, typename vec>
TARVEL_INLINE void transpose_entries(const vec* m, vec* t) {
  if constexpr (L == 1) {
    t[0] = m[0];
  } else if constexpr (L == 2 && P == 1) {  // two doubles
    using mask = long long __attribute__((vector_size(16)));
    t[0] = __builtin_shuffle(m[0], m[1], mask{0, 2});
    t[1] = __builtin_shuffle(m[0], m[1], mask{1, 3});
  } else if constexpr (L == 2) {  // two complex floats
    using mask = int __attribute__((vector_size(16)));
    t[0] = __builtin_shuffle(m[0], m[1], mask{0, 1, 4, 5});
    t[1] = __builtin_shuffle(m[0], m[1], mask{2, 3, 6, 7});
  } else {  // four floats
    using mask = int __attribute__((vector_size(16)));
    const vec low01 = __builtin_shuffle(m[0], m[1], mask{0, 4, 1, 5});
    const vec low23 = __builtin_shuffle(m[2], m[3], mask{0, 4, 1, 5});
    const vec high01 = __builtin_shuffle(m[0], m[1], mask{2, 6, 3, 7});
    const vec high23 = __builtin_shuffle(m[2], m[3], mask{2, 6, 3, 7});
    t[0] = __builtin_shuffle(low01, low23, mask{0, 1, 4, 5});
    t[1] = __builtin_shuffle(low01, low23, mask{2, 3, 6, 7});
    t[2] = __builtin_shuffle(high01, high23, mask{0, 1, 4, 5});
    t[3] = __builtin_shuffle(high01, high23, mask{2, 3, 6, 7});
  }
}

// The largest magnitude of a real or imaginary part of A − Aᴴ for the n × n row-major matrix
// `a` of finite real (P = 1) or complex (P = 2, parts interleaved) entries: over the pairs
// a_ij, a_ji (i ≤ j), |Re a_ij − Re a_ji| and |Im a_ij + Im a_ji|. Blocks of as many entries
// as fill a 16-byte vector, one of the upper triangle with its mirror image in the lower one,
// are transposed in registers; they are visited in tiles of 128-byte row segments, so that
// the mirror's rows stay in the first-level cache while a tile's rows go by. Run right after
// largest_magnitude has read the matrix, it finds it in the cache, where the mirror's strided
// rows cost little (read from memory, they made one pass doing both about three times slower
// than the two).
template <typename R, int P>
double largest_asymmetry(const R* a, int64_t n) {
  constexpr int64_t lanes = 16 / static_cast<int64_t>(sizeof(R));
  constexpr int64_t L = lanes / P;  // entries per vector
  constexpr int64_t tile = 128 / static_cast<int64_t>(sizeof(R) * P);
  using vec = typename Lanes<R, lanes>::type;
  using bits = typename Lanes<std::conditional_t<sizeof(R) == 8, int64_t, int32_t>, lanes>::type;
  // Sign bits: of every lane (a magnitude clears them), and of the imaginary parts (the
  // conjugate flips them).
  bits all_signs, imaginary_signs;
  for (int64_t l = 0; l < lanes; ++l) {
    const R minus_zero = R(-0.0);
    std::memcpy(&all_signs[l], &minus_zero, sizeof minus_zero);
    imaginary_signs[l] = P == 2 && l % 2 == 1 ? all_signs[l] : 0;
  }
  vec largest[L] = {};
  const int64_t full = n / L * L;
  for (int64_t I = 0; I < full; I += tile) {
    const int64_t I_end = std::min(full, I + tile);
    for (int64_t J = I; J < full; J += tile) {
      const int64_t J_end = std::min(full, J + tile);
      for (int64_t i = I; i < I_end; i += L) {
        for (int64_t j = std::max(J, i + L); j < J_end; j += L) {
          vec upper[L], mirror[L], mirror_t[L];
          for (int64_t r = 0; r < L; ++r) {
            std::memcpy(&upper[r], a + ((i + r) * n + j) * P, sizeof(vec));
            std::memcpy(&mirror[r], a + ((j + r) * n + i) * P, sizeof(vec));
          }
          transpose_entries<L, P>(mirror, mirror_t);
          for (int64_t r = 0; r < L; ++r) {
            const bits conj_mirror = reinterpret_cast<bits>(mirror_t[r]) ^ imaginary_signs;
            const vec difference = upper[r] - reinterpret_cast<vec>(conj_mirror);
            const vec d = reinterpret_cast<vec>(reinterpret_cast<bits>(difference) & ~all_signs);
            largest[r] = d > largest[r] ? d : largest[r];
          }
        }
      }
    }
  }
  R result = 0;
  for (int64_t r = 0; r < L; ++r) {
    for (int64_t l = 0; l < lanes; ++l) result = std::max(result, largest[r][l]);
  }
  // The pairs the blocks leave: those within a diagonal block, and those of the last columns
  // when n is not a whole number of blocks.
  auto pair = [&](int64_t i, int64_t j) TARVEL_LAMBDA_INLINE {
    const R* x = a + (i * n + j) * P;
    const R* y = a + (j * n + i) * P;
    result = std::max(result, std::abs(x[0] - y[0]));
    if constexpr (P == 2) result = std::max(result, std::abs(x[1] + y[1]));
  };
  for (int64_t block = 0; block < full; block += L) {
    for (int64_t i = block; i < block + L; ++i) {
      for (int64_t j = i; j < block + L; ++j) pair(i, j);
    }
  }
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = std::max(i, full); j < n; ++j) pair(i, j);
  }
  return static_cast<double>(result);
}

// What the pass over A before a solve finds of each member.
struct MemberMeasures {
  // The largest magnitude of a real or imaginary part of its entries (the parts are read
  // apart, as a complex modulus would square them and underflow or overflow first); NaN when
  // an entry is NaN or infinite.
  double magnitude;
  // The same of A − Aᴴ (not measured, 0, for a member with a non-finite entry).
  double asymmetry;
};

// The measures of every member of A (b, n, n), in one pass over A.
std::vector<MemberMeasures> member_measures(const at::Tensor& A) {
  const int64_t b = A.size(0);
  const int64_t n = A.size(-1);
  std::vector<MemberMeasures> measures(static_cast<size_t>(b), MemberMeasures{0, 0});
  // A lazily conjugated view reads the same magnitudes from its memory as its conjugate, and
  // A − Aᴴ of the conjugate is the conjugate of A − Aᴴ.
  const at::Tensor plain = A.is_conj() ? A.conj() : A;
  const at::Tensor parts = A.is_complex() ? at::view_as_real(plain) : plain;
  if (!parts.device().is_cpu() || !parts.is_contiguous() ||
      (parts.scalar_type() != at::kFloat && parts.scalar_type() != at::kDouble)) {
    // Elsewhere, ATen's reductions (on A − Aᴴ formed in full): the infinity norm propagates
    // NaN.
    auto largest_parts = [&](const at::Tensor& t) {
      std::vector<int64_t> dims(static_cast<size_t>(t.dim() - 1));
      std::iota(dims.begin(), dims.end(), int64_t{1});
      const at::Tensor largest = at::linalg_vector_norm(
          t, std::numeric_limits<double>::infinity(), dims, false, c10::nullopt);
      return largest.to(at::kCPU, at::kDouble).contiguous();
    };
    const at::Tensor magnitude = largest_parts(parts);
    const at::Tensor difference = plain - plain.mH();
    const at::Tensor asymmetry =
        largest_parts(difference.is_complex() ? at::view_as_real(difference) : difference);
    for (int64_t t = 0; t < b; ++t) {
      MemberMeasures& m = measures[static_cast<size_t>(t)];
      m.magnitude = magnitude.data_ptr<double>()[t];
      if (!std::isfinite(m.magnitude)) {
        m.magnitude = std::nan("");
      } else {
        m.asymmetry = asymmetry.data_ptr<double>()[t];
      }
    }
    return measures;
  }
  const int64_t per_member = b == 0 ? 0 : parts.numel() / b;
  const int64_t grain = std::max<int64_t>(1, (int64_t{1} << 15) / std::max<int64_t>(per_member, 1));
  AT_DISPATCH_FLOATING_TYPES(parts.scalar_type(), "lobpcg_member_measures", [&] {
    const scalar_t* data = static_cast<const scalar_t*>(parts.data_ptr());
    const bool complex = A.is_complex();
    for_member_chunks(b, parts.device(), [&](int64_t begin, int64_t end) {
      for (int64_t t = begin; t < end; ++t) {
        const scalar_t* member = data + t * per_member;
        MemberMeasures& m = measures[static_cast<size_t>(t)];
        m.magnitude = largest_magnitude(member, per_member);
        if (std::isnan(m.magnitude)) continue;
        m.asymmetry = complex ? largest_asymmetry<scalar_t, 2>(member, n)
                              : largest_asymmetry<scalar_t, 1>(member, n);
      }
    }, grain);
  });
  return measures;
}

// The power of two at which each member is solved (see SObject). 0, the member's own scale,
// while its largest entry M keeps every quantity the iteration squares or cubes finite and
// normal:
// - n·M, which bounds its spectrum from above, lies within 2^±(a quarter of the dtype's
//   exponent range) (2^±32 for single, 2^±256 for double precision): the products of the
//   start block's residual, of the size of the spectrum, with itself and with A stay finite;
// - ε²·M³ stays at least 2^8 above the smallest normal number: a residual column at rounding
//   level, ε·M, projected on A through the Gram matrices, keeps the precision of the normal
//   range (M ≥ 2^−24 for single precision; for double precision the first rule is the
//   stricter).
// Otherwise the exponent that brings M into [0.5, 1), from the bottom of the subnormal range
// to the top of the finite one. Empty when every member keeps its own scale.
std::vector<int> member_exponents(const std::vector<MemberMeasures>& measures, int64_t n,
                                  at::ScalarType dtype) {
  const RealLimits limits = real_limits(dtype);
  const int range = limits.max_exponent;
  const double low = std::ldexp(1.0, -range / 4), high = std::ldexp(1.0, range / 4);
  const double cube_floor =
      std::cbrt(std::ldexp(limits.smallest_normal, 8) / (limits.epsilon * limits.epsilon));
  std::vector<int> exponents(measures.size(), 0);
  bool any = false;
  for (size_t t = 0; t < measures.size(); ++t) {
    const double magnitude = measures[t].magnitude;
    const double bound = magnitude * static_cast<double>(n);
    if (magnitude == 0 || (bound >= low && bound <= high && magnitude >= cube_floor)) continue;
    std::frexp(magnitude, &exponents[t]);
    any = any || exponents[t] != 0;
  }
  if (!any) exponents.clear();
  return exponents;
}

// A number for a message, to three significant digits.
std::string short_number(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3g", value);
  return buffer;
}

}  // namespace

LobpcgResult lobpcg(const at::Tensor& A, int64_t k, std::optional<int64_t> iterations,
                    std::optional<double> tolerance, bool ignore_exeception,
                    const LobpcgHooks& hooks) {
  at::NoGradGuard no_grad;
  checked_block_width("lobpcg", A, k, 0);
  const int64_t b = A.size(0);
  const int64_t n = A.size(-1);
  if (tolerance && std::isnan(*tolerance)) {
    checks::fail_value("lobpcg", "tolerance must be a number or None, but got nan");
  }
  // One pass over A before anything is drawn: a NaN or infinity would otherwise fail the
  // eigendecomposition of the whole batch, naming no member or the wrong one, and a member
  // that is not Hermitian would spend the whole budget without converging. Asymmetry far
  // above rounding, beyond √ε times the member's largest entry (both measured as the largest
  // magnitude of a real or imaginary part), is refused; a matrix made Hermitian in its own
  // dtype and rounded on the way passes.
  const std::vector<MemberMeasures> measures = member_measures(A);
  for (size_t t = 0; t < measures.size(); ++t) {
    if (!std::isfinite(measures[t].magnitude)) {
      checks::fail_value("lobpcg", "A must be finite, but the matrix at batch index " +
                                       std::to_string(t) + " has a NaN or infinite entry");
    }
  }
  const double root_epsilon = std::sqrt(real_limits(A.scalar_type()).epsilon);
  for (size_t t = 0; t < measures.size(); ++t) {
    if (!(measures[t].asymmetry <= root_epsilon * measures[t].magnitude)) {
      checks::fail_value(
          "lobpcg", "A must be Hermitian, but the matrix at batch index " + std::to_string(t) +
                        " is not (the largest entry of A - A^H is " +
                        short_number(measures[t].asymmetry) + ", more than sqrt(eps) = " +
                        short_number(root_epsilon) + " times its largest entry, " +
                        short_number(measures[t].magnitude) + ")");
    }
  }
  const at::ScalarType real_dtype = c10::toRealValueType(A.scalar_type());
  if (k == 0 || b == 0) {
    return {at::empty({b, k}, A.options().dtype(real_dtype)), at::empty({b, n, k}, A.options()),
            0, 0, std::vector<int64_t>(static_cast<size_t>(b), 0)};
  }
  const int64_t budget = iterations ? *iterations : lobpcg_default_iterations(n);
  const double tol = tolerance ? *tolerance : 10.0 * resolution(A.scalar_type());

  SObject S(A, k, /*share_A=*/true, member_exponents(measures, n, A.scalar_type()));
  const int64_t n2 = S.n_2;
  bool useOrtho = false;
  // Store the Ritz values and coefficients of a step over [X | P | W].
  auto store = [&](const std::tuple<at::Tensor, at::Tensor>& step) {
    S.Theta.narrow(1, 0, k).copy_(std::get<0>(step));
    S.C.narrow(2, 0, n2).copy_(std::get<1>(step));
  };
  // A member whose basis has lost rank (its factor is unusable) gets its own orthonormal
  // basis and Rayleigh-Ritz step; the others keep theirs. The condition test, which needs
  // every member ill-conditioned, still decides the switch to the orthogonalized basis.
  auto step_mod = [&](bool XP) {
    at::Tensor unusable;
    auto [Theta, C] = rayleigh_ritz_mod(S, XP, kToleranceSkip, &unusable);
    if (unusable.any().item<bool>()) {
      const at::Tensor rows = at::nonzero(unusable).squeeze(-1);
      auto [Theta_rows, C_rows] = orthonormal_step(S, rows, C.size(1));
      Theta.index_copy_(0, rows, Theta_rows.narrow(1, 0, Theta.size(1)));
      C.index_copy_(0, rows, C_rows);
    }
    return std::make_tuple(Theta, C);
  };
  // The orthogonalized step takes the basis as orthonormal; a member for which solve_ortho
  // could not make it so (a rank-deficient residual) is orthonormalized on its own first.
  auto step_ortho = [&]() {
    const at::Tensor basis = S.S;
    const at::Tensor gram = at::matmul(basis.mH().resolve_conj(), basis);
    const at::Tensor off =
        at::linalg_matrix_norm(gram - at::eye(gram.size(-1), gram.options()));
    const at::Tensor bad = off.isfinite().logical_not().logical_or(off.gt(1e-3));
    if (bad.any().item<bool>()) orthonormal_step(S, at::nonzero(bad).squeeze(-1), S.n_s);
    return solve_rayleigh_ritz_ortho(S);
  };
  // Iteration after which each member left the working set.
  std::vector<int64_t> member_iterations(static_cast<size_t>(b), -1);
  std::vector<char> working(static_cast<size_t>(b), 0);
  auto test = [&](int64_t iteration) {
    const int64_t before = S.n_working;
    const bool all_done = S.update_converged(tol);
    if (S.n_working != before) {
      for (int64_t p = 0; p < S.n_working; ++p) working[S.index_map[p]] = 1;
      for (int64_t& entry : member_iterations) {
        const size_t t = &entry - member_iterations.data();
        if (entry < 0 && !working[t]) entry = iteration;
        working[t] = 0;
      }
    }
    return all_done;
  };
  // Members that their start block already solves (a multiple of the identity, say) leave
  // before the first step: their zero residual would make the [X | P] basis singular.
  bool done = budget > 0 && test(0);
  int64_t i = 0;
  for (; i < budget && !done; ++i) {
    poll_cancellation();
    if (i == 0) {
      auto [Theta, C] = step_mod(true);
      S.Theta.narrow(1, 0, n2).copy_(Theta);
      S.C.narrow(1, 0, n2).narrow(2, 0, n2).copy_(C);
    } else if (useOrtho) {
      store(step_ortho());
    } else {
      try {
        store(step_mod(false));
      } catch (const StopIteration&) {
              S.W.copy_(orthogonalize(S.R, S.XP));
        store(step_ortho());
        useOrtho = true;
      }
    }
    S.update();
    if (S.products_implicit()) S.refresh_passing(tol);
    if (test(i + 1)) {
      ++i;
      break;
    }
    if (useOrtho) {
      S.update_W(orthogonalize(S.R, S.XP));
    } else {
      S.update_W_from_residual();
    }
  }

  const int64_t w = S.n_working;
  if (w != 0) {
    const std::string message = unconverged_message(w);
    if (hooks.warning) hooks.warning(message);
    if (!ignore_exeception) throw RuntimeError(message);
    std::vector<int64_t> positions(static_cast<size_t>(w));
    std::iota(positions.begin(), positions.end(), int64_t{0});
    const at::Tensor locations = index_tensor(
        std::vector<int64_t>(S.index_map.begin(), S.index_map.begin() + w), S.device);
    S.eigenvectors.index_copy_(0, locations, S.X);
    S.eigenvalues.index_copy_(0, locations, S.Theta.narrow(1, 0, k));
  }
  S.scale_eigenvalues();
  return {at::real(S.eigenvalues), S.eigenvectors, w, i, std::move(member_iterations)};
}

}  // namespace tarvel
