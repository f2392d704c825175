#pragma once
// Batched LOBPCG: the block kernels and the working state of one solve.
//
// Every kernel takes blocks with a leading batch dimension (w members) and treats all members
// with the same batched ATen calls; none loops over members. Results are in the dtype and on
// the device of the block argument. No kernel checks its arguments: ATen's errors propagate.
#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tarvel {

// The solver's numbers, each defined here once and used by the core's defaults and the
// binding's alike.
//   solve_ortho: a pass stops below this tolerance, after at most this many outer and inner
//   passes.
inline constexpr double kToleranceOrtho = 0.001;
inline constexpr int64_t kMaxOuterIteration = 30;
inline constexpr int64_t kMaxInnerIteration = 30;
//   Rayleigh-Ritz over the basis: StopIteration when every member's factor is worse
//   conditioned than this.
inline constexpr double kToleranceSkip = 1e+36;
//   The default iteration budget is max(kBudgetPerSide · n, kBudgetFloor) for matrices of
//   side n: small matrices with a small relative gap need more than 8n iterations.
inline constexpr int64_t kBudgetPerSide = 8;
inline constexpr int64_t kBudgetFloor = 2000;

// "Max number of iterations reached with <unconverged> unconverged slices": the driver's
// warning, and its RuntimeError, when the budget runs out with members still working.
std::string unconverged_message(int64_t unconverged);

// A: (w, m, m). Returns the (w, m) main diagonals as a fresh tensor in A's dtype. A (w, m)
// batch of vectors gives the (w, m, m) diagonal matrices they describe, member by member.
at::Tensor batch_diag(const at::Tensor& A);

// AS: (w, n, m) holding A·S for each member's Hermitian A; S: (w, n, m) the block.
// Rayleigh-Ritz through the Cholesky factor of the unit-diagonal scaled Gram matrix (its
// status is not examined). Returns (Theta (w, m) real ascending, C (w, m, m) in S's dtype),
// S·C being the orthonormal Ritz vectors.
std::tuple<at::Tensor, at::Tensor> solve_rayleigh_ritz(const at::Tensor& AS, const at::Tensor& S);

// U: (w, n, m). Orthonormalizes the columns by SVQB (no column dropped, nothing clamped);
// returns (w, n, m) in U's dtype.
at::Tensor solve_svqb(const at::Tensor& U);

// U: (w, n, m), V: (w, n, p). Projects U off V and orthonormalizes it by SVQB passes, each
// member until its own measures meet `tolerance_ortho` or a cap is hit (silently). Returns U
// itself when no outer pass runs (tolerance_ortho <= 0 or max_outer_iteration <= 0).
at::Tensor solve_ortho(const at::Tensor& U, const at::Tensor& V,
                       double tolerance_ortho = kToleranceOrtho,
                       int64_t max_outer_iteration = kMaxOuterIteration,
                       int64_t max_inner_iteration = kMaxInnerIteration);

// Working state of one batched LOBPCG solve over A (b, n, n) for the k lowest eigenpairs.
//
// Storage (made once, never reallocated; rows 0 … n_working−1 hold the working set, in the
// order recorded by index_map). The Python names carry a leading underscore (`_A`, `_S`, ...):
//   A_ (b, n, n) copy of A;  S_ (b, n, 3k) basis [X | P | W];  AS_ (b, n, 3k) A times it;
//   R_ (b, n, k) residual;   A_norm_ (b,) real sketched norms;  Theta_ (b, 3k) Ritz values;
//   C_ (b, 3k, 3k) Ritz coefficients;  ST_S_, ST_AS_ (b, 3k, 3k) Gram pair of the basis;
//   gaussian_matrix (b, n, k) fixed sketch.
// Output buffers, indexed by batch index: eigenvectors (b, n, k), eigenvalues (b, k).
// Views over the first n_working rows (re-made by update_pointers): S, AS, A_norm, R, A,
// ST_S, ST_AS, X, P, W, XP, AX, AP, AXP, Theta, C.
//
// Every storage tensor has the batch as its first dimension, so dropping converged members
// only moves rows inside the storage (row gathers and index copies) and re-makes the views.
// All work is done with autograd off: the state is written in place throughout, and its
// results are plain tensors.
class SObject {
 public:
  // A: (b, n, n) Hermitian, real or complex floating; only read. Draws, from the default
  // generator of A's device: (b, k, n) for the sketched norms, (b, n, k) for the start block,
  // (b, n, k) for gaussian_matrix.
  SObject(const at::Tensor& A, int64_t k);
  // With share_A, A_ is A itself, neither copied nor written: the products with A reach each
  // working member's matrix through index_map, and dropping members moves no rows of A_ (A,
  // the view, is then unused). lobpcg() solves this way, saving a copy of the whole batch.
  //
  // exponents (b,), only with share_A: member t is solved as the matrix 2^−exponents[t]·A[t].
  // The members whose exponent is not 0 are copied once, scaled (exactly, but for entries that
  // the scale takes below the normal range, far beneath the member's largest), into a stack of
  // their own, and every product with A, the sketched norms' included, reads them from there:
  // the state holds the scaled problem, with no product ever formed at the caller's scale. The
  // output buffers' eigenvalues are in the scaled units too, until scale_eigenvalues() brings
  // them back. Empty: every member at its own scale (exponent 0), and nothing is copied.
  SObject(const at::Tensor& A, int64_t k, bool share_A, std::vector<int> exponents = {});

  // A·U for the working members, U (n_working, n, m) in A's dtype; written into out, of U's
  // shape.
  void multiply_A(const at::Tensor& out, const at::Tensor& U) const;
  // The matrices of the working members at `positions` (long indices), gathered, each at its
  // member's scale.
  at::Tensor A_at(const at::Tensor& positions) const;
  // eigenvalues ← eigenvalues·2^exponents, member by member: back from the scaled units (a
  // value the dtype cannot hold at the caller's scale comes back infinite or rounded below
  // the normal range, as any product of that size would).
  void scale_eigenvalues();

  // Re-makes the sixteen views over rows 0 … n_working−1.
  void update_pointers();
  // [X | P] ← S·C[:, :, :2k] and [AX | AP] ← AS·C[:, :, :2k] (from the old basis), then
  // R ← AX − X·diag(Theta[:, :k]).
  void update();
  // W: (n_working, n, k). W block ← W, AW ← A·W, ST_S ← Sᴴ·S, ST_AS ← Sᴴ·AS.
  void update_W(const at::Tensor& W);
  // update_W with R projected off [X | P] (orthonormal after a Rayleigh-Ritz step) twice, the
  // driver's next W: once pairs of a member have converged, their residual columns are
  // rounding noise inside span[X | P], and left there they make the basis lose rank. For the
  // driver's state of matrices above n = 128 only AW is formed anew, and A·S in full every
  // 8th time (products_implicit() tells which).
  void update_W_from_residual();
  // Whether the per-member loops serve this state (see lobpcg_members.h): for a state over a
  // shared A (the driver's) in plain CPU storage.
  bool member_loops() const { return member_loops_; }
  // Whether AX in AS was carried along by the Rayleigh-Ritz coefficients from a product of A
  // with the W block only, rather than from a product with the whole basis.
  bool products_implicit() const { return products_implicit_; }
  // For the working members that pass the convergence test with the residual as it stands:
  // AX ← A·X and R ← AX − X·diag(θ) anew, so that update_converged tests their true residual.
  void refresh_passing(double tolerance);
  // Tests every working member: it passes when, for each of its k pairs,
  // ‖r_j‖ / ((A_norm + |θ_j|)·‖x_j‖) < tolerance (an exactly zero residual column beside a
  // nonzero X column passes; NaN fails). Passing members are written to the output buffers at
  // their batch indices, and members from the end of the working set move into the rows they
  // leave (rows of A_, S_, AS_, A_norm_, R_ and Theta_, one gathered copy per tensor), with
  // index_map and the views updated. Returns true when no member is left working.
  bool update_converged(double tolerance);

  int64_t n_v;
  int64_t n_2;
  int64_t n_s;
  int64_t n_working;
  // Working position → batch index; entries at or beyond n_working are stale.
  std::vector<int64_t> index_map;
  at::Device device;
  at::ScalarType dtype;

  at::Tensor A_;
  at::Tensor R_;
  at::Tensor Theta_;
  at::Tensor C_;
  at::Tensor S_;
  at::Tensor ST_S_;
  at::Tensor ST_AS_;
  at::Tensor AS_;
  at::Tensor A_norm_;

  at::Tensor S, AS, A_norm, R, A, ST_S, ST_AS, X, P, W, XP, AX, AP, AXP, Theta, C;

  at::Tensor eigenvectors;
  at::Tensor eigenvalues;
  at::Tensor gaussian_matrix;

 private:
  bool shares_A_ = false;
  bool member_loops_ = false;
  // The driver's state of large matrices multiplies A with the W block only, and with the whole
  // basis every kFullProductEvery-th time (see update_W_from_residual).
  bool partial_products_ = false;
  bool products_implicit_ = false;
  int64_t since_full_product_ = 0;
  // AS ← A·S (with w_only, AW ← A·W) and the Gram pair for the working members (W already in
  // place).
  void form_products(bool w_only = false);
  // The same through the per-member loops, which first project the residual off [X | P] into W
  // when `project`.
  void member_products(bool project, bool w_only);
  // Positions of the working members that pass the convergence test (see update_converged).
  std::vector<int64_t> passing(double tolerance) const;
  // Per batch index, the member's exponent (empty when every exponent is 0, the common case).
  std::vector<int> exponents_;
  // far_ (s, n, n): the s members whose exponent is not 0, scaled by 2^−exponent, in batch
  // order; far_row_[t] is member t's row there, or −1 for a member read from A_ itself. Both
  // empty when every exponent is 0.
  at::Tensor far_;
  std::vector<int64_t> far_row_;
  // The batch indices of the scaled members, (s,) long.
  at::Tensor far_index_;
  // The matrix of the member at batch index t, at the scale at which it is solved.
  at::Tensor matrix(int64_t t) const;
  // A_·U for the whole batch (rows are batch indices), U (b, n, m): one batched product, with
  // the rows of the scaled members formed anew from far_.
  at::Tensor times_A(const at::Tensor& U) const;
  // (b, n, 2k) scratch for the new [X | P] and [AX | AP], which are formed from the old basis
  // before it is overwritten.
  at::Tensor XP_next_;
  // (b, 3k, n) scratch for the conjugate transpose of a complex basis in update_W; undefined
  // for a real one, whose transpose is a plain view.
  at::Tensor SH_;
};

// Rayleigh-Ritz over the basis of S, which need not be orthonormal: [X | P] when XP, else
// [X | P | W] with the Gram pair that update_W stored. Scales the Gram matrix to unit diagonal
// and inverts its Cholesky factor. With a tolerance_skip, throws StopIteration when every
// working member's factor has a condition number above it (a failed factorization or a
// non-finite factor counts as infinitely ill-conditioned). Returns (Theta, C): with XP all 2k
// Ritz values (w, 2k) and C (w, 2k, 2k); otherwise the k lowest (w, k) and C (w, 3k, 2k).
// Columns 0 … k−1 of C give the next X, columns k … 2k−1 the next P.
std::tuple<at::Tensor, at::Tensor> solve_rayleigh_ritz_mod(
    const SObject& S, bool XP = false, std::optional<double> tolerance_skip = kToleranceSkip);

// Rayleigh-Ritz over [X | P | W] taken as orthonormal, with Sᴴ·A·S formed from A itself.
// Returns the k lowest Ritz values (w, k) and C (w, 3k, 2k).
std::tuple<at::Tensor, at::Tensor> solve_rayleigh_ritz_ortho(const SObject& S);

// Optional callbacks of one lobpcg call. To stop a long solve, a caller installs a hook with a
// CancellationScope (tarvel/cancellation.h) on the calling thread: the driver polls it before
// every iteration (and solve_ortho before every pass), and an exception that the hook throws
// abandons the solve and reaches the caller unchanged.
struct LobpcgHooks {
  // Called once with unconverged_message(...) when the budget runs out with members still
  // working, before the RuntimeError (or the copy-out, with ignore_exeception).
  std::function<void(const std::string&)> warning;
};

struct LobpcgResult {
  at::Tensor eigenvalues;   // (b, k) real, ascending per member
  at::Tensor eigenvectors;  // (b, n, k) in A's dtype
  int64_t n_unconverged;    // members still working when the budget ran out
  int64_t iterations;       // iterations run
  // Per batch index, the iteration after which the member converged (0: by its start block
  // before the first iteration; −1: never).
  std::vector<int64_t> member_iterations;
};

// Default iteration budget for matrices of side n: max(kBudgetPerSide · n, kBudgetFloor).
int64_t lobpcg_default_iterations(int64_t n);

// The k lowest eigenpairs of every matrix of A (b, n, n), Hermitian, real or complex, by a
// batched LOBPCG iteration; converged members leave the working set. iterations defaults to
// lobpcg_default_iterations(n) (0 or less: no iteration runs); tolerance to 10 × the
// resolution of A's real dtype. Throws ValueError, before anything is drawn, unless A is
// (b, n, n) and 0 ≤ 3k ≤ n, every entry of A is finite, every member is Hermitian to within
// √ε of its dtype (the largest magnitude of a real or imaginary part of A − Aᴴ at most √ε
// times that of A; ε = 2^−23 or 2^−52) and tolerance is not NaN; each message names the
// batch index of the first member that fails. k = 0 or b = 0 returns empty results at once.
// A member whose entries lie far outside the ordinary range of A's dtype (subnormal ones
// included) is solved at a power-of-two scale of its own (see SObject), where the squares and
// cubes in its Gram matrices neither overflow nor leave the normal range; its eigenvalues are
// scaled back, so one that A's dtype cannot hold comes back infinite, as from eigh in that
// dtype. When the budget runs out with members working, calls
// hooks.warning and throws RuntimeError unless ignore_exeception, in which case their current
// approximations are returned and counted in n_unconverged. StopIteration from the condition
// test of the first iteration reaches the caller; later it switches to the orthogonalized basis.
LobpcgResult lobpcg(const at::Tensor& A, int64_t k = 1, std::optional<int64_t> iterations = {},
                    std::optional<double> tolerance = {}, bool ignore_exeception = false,
                    const LobpcgHooks& hooks = {});

}  // namespace tarvel
