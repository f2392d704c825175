#include "tarvel/linalg/lobpcg.h"

#include <ATen/core/grad_mode.h>

#include <numeric>

namespace tarvel {

namespace {

// True while every member's measure lies strictly above the tolerance (NaN compares false).
bool all_above(const at::Tensor& measure, double tolerance) {
  return measure.gt(tolerance).all().item<bool>();
}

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
  // Twice the tolerance, so that the first pass runs whenever the tolerance is positive; in
  // the default floating type on the default device, like a plain torch.ones.
  at::Tensor term1 = at::ones({w}) * (2 * tolerance_ortho);

  at::Tensor result = U;
  int64_t i1 = 0;
  while (i1 < max_outer_iteration && all_above(term1, tolerance_ortho)) {
    ++i1;
    int64_t i2 = 0;
    result = result - at::matmul(V, VT_U);
    at::Tensor term2 = at::linalg_matrix_norm(at::matmul(result.mH(), result) - Ueye);
    while (i2 < max_inner_iteration && all_above(term2, tolerance_ortho)) {
      ++i2;
      result = solve_svqb(result);
      term2 = at::linalg_matrix_norm(at::matmul(result.mH(), result) - Ueye);
    }
    VT_U = at::matmul(VT, result);
    term1 = at::linalg_matrix_norm(VT_U) / V_norm;
  }
  return result;
}

SObject::SObject(const at::Tensor& A_in, int64_t k)
    : n_v(k),
      n_2(2 * k),
      n_s(3 * k),
      n_working(A_in.size(0)),
      index_map(static_cast<size_t>(A_in.size(0))),
      device(A_in.device()),
      dtype(A_in.scalar_type()) {
  // The state is written in place from here on; autograd has no part in it.
  at::NoGradGuard no_grad;
  std::iota(index_map.begin(), index_map.end(), int64_t{0});

  const int64_t b = A_in.size(0);
  const int64_t n = A_in.size(-1);
  const at::TensorOptions options = A_in.options();

  A_ = A_in.clone();
  R_ = at::zeros({b, n, k}, options);
  Theta_ = at::zeros({b, n_s}, options);
  C_ = at::zeros({b, n_s, n_s}, options);
  S_ = at::zeros({b, n, n_s}, options);
  ST_S_ = at::zeros({b, n_s, n_s}, options);
  ST_AS_ = at::zeros({b, n_s, n_s}, options);
  AS_ = at::zeros({b, n, n_s}, options);

  // Sketched norm of every matrix: ‖G0·A‖_F with a fresh (b, k, n) Gaussian sketch.
  A_norm_ = at::linalg_matrix_norm(at::matmul(at::randn({b, k, n}, options), A_in));

  update_pointers();

  // Random start block, its first Rayleigh-Ritz step and residual.
  X.copy_(at::randn({b, n, k}, options));
  AX.copy_(at::matmul(A_, X));
  auto [theta, coefficients] = solve_rayleigh_ritz(AX, X);
  Theta_.narrow(1, 0, k).copy_(theta);
  C_.narrow(1, 0, k).narrow(2, 0, k).copy_(coefficients);
  X.copy_(at::matmul(X, coefficients));
  AX.copy_(at::matmul(AX, coefficients));
  form_residual(R, AX, X, Theta.narrow(1, 0, n_v));
  W.copy_(R);
  P.copy_(R);
  AP.copy_(at::matmul(A_, P));

  eigenvectors = at::zeros({b, n, k}, X.options());
  eigenvalues = at::zeros({b, k}, Theta_.options());

  gaussian_matrix = at::randn({n_working, A.size(1), k}, options);

  XP_next_ = at::empty({b, n, n_2}, options);
  if (A_in.is_complex()) SH_ = at::empty({b, n_s, n}, options);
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
  at::Tensor next = XP_next_.narrow(0, 0, n_working);
  at::bmm_out(next, S, coefficients);
  XP.copy_(next);
  at::bmm_out(next, AS, coefficients);
  AXP.copy_(next);
  form_residual(R, AX, X, Theta.narrow(1, 0, n_v));
}

void SObject::update_W(const at::Tensor& W_new) {
  at::NoGradGuard no_grad;
  W.copy_(W_new);
  at::Tensor AW = AS.narrow(2, n_2, n_v);
  at::bmm_out(AW, A, W_new);
  // For a complex basis the conjugate transpose is materialized into owned scratch first:
  // bmm would otherwise resolve the lazy conjugation into a fresh tensor twice per call.
  at::Tensor SH = S.mH();
  if (SH_.defined()) SH = SH_.narrow(0, 0, n_working).copy_(SH);
  at::bmm_out(ST_S, SH, S);
  at::bmm_out(ST_AS, SH, AS);
}

}  // namespace tarvel
