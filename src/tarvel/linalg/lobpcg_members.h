#pragma once
// Per-member loops of the batched LOBPCG iteration.
//
// Apart from the product with A, the work per member and iteration is small: products with
// n × 3k blocks, Gram matrices, 3k × 3k factorizations. At small n the whole of it is a few
// thousand multiply-adds, far less than the fixed cost of one ATen call, and batched ATen calls
// run it member after member anyway. These loops do it on raw storage, one member at a time, in
// parallel chunks over the members (for_member_chunks in vector_lanes.h); each replaces a
// sequence of ATen calls. The product with A is summed here too, streaming A once; only that of
// a very large matrix goes to BLAS, once per member. They take contiguous CPU tensors (the
// storage views of the working state) and check nothing else.
#include <ATen/ATen.h>

#include <cstdint>
#include <vector>

namespace tarvel::members {

// Whether the loops below serve a working state over A (b, n, n) with blocks of width k: CPU,
// plain contiguous storage in a floating or complex dtype, and 1 <= k <= 4 (wider blocks make
// the per-member small products large enough for BLAS).
bool applicable(const at::Tensor& A, int64_t k);

// Where member p's matrix lies: matrix t = rows[p] of A (t = p when rows is null), unless
// far_rows[t] is not negative, in which case it is matrix far_rows[t] of `far` (a second stack,
// say of a few matrices brought to another scale).
struct MatrixSource {
  const at::Tensor& A;                          // (b, n, n) contiguous
  const std::vector<int64_t>* rows;             // working position → matrix index, or null
  const at::Tensor* far = nullptr;              // (s, n, n) contiguous, or null
  const std::vector<int64_t>* far_rows = nullptr;  // per matrix index: row of far, or −1
};

// For the w = S.size(0) members: when `project`, the W block (columns 2k … 3k−1 of S) ←
// R projected off [X | P] (columns 0 … 2k−1) twice; then AS ← A·S (with `w_only` only its W
// block, AW ← A·W, the rest of AS kept), ST_S ← Sᴴ·S and ST_AS ← Sᴴ·AS. S, AS (w, n, 3k),
// ST_S, ST_AS (w, 3k, 3k), R (w, n, k).
void products(const MatrixSource& A, const at::Tensor& S, const at::Tensor& AS,
              const at::Tensor& ST_S, const at::Tensor& ST_AS, const at::Tensor& R, int64_t k,
              bool project, bool w_only = false);

// [X | P] ← S·C[:, :, :2k] and [AX | AP] ← AS·C[:, :, :2k], then R ← AX − X·diag(θ) with θ the
// first k columns of Theta (w, 3k). C (w, 3k, 3k).
void update(const at::Tensor& S, const at::Tensor& AS, const at::Tensor& C,
            const at::Tensor& Theta, const at::Tensor& R, int64_t k);

// passed[p] = 1 when every pair j of member p has ‖r_j‖ / ((A_norm + |θ_j|)·‖x_j‖) < tolerance,
// an exactly zero residual column beside a nonzero X column passing and NaN failing.
// R, X (w, n, k) (X a column slice of S), Theta (w, 3k), A_norm (w,) real.
void converged(const at::Tensor& R, const at::Tensor& S, const at::Tensor& Theta,
               const at::Tensor& A_norm, int64_t k, double tolerance, std::vector<char>& passed);

// The factor step of the Rayleigh-Ritz step over the first m columns of a basis, for the Gram
// pair G = Sᴴ·S and H = Sᴴ·A·S (w, m, m) (or their leading m × m blocks): D = diag(G)^(−1/2),
// the lower Cholesky factor R of diag(D)·G·diag(D) with its status (0, or the 1-based column
// where it failed), RDH = (R⁻¹·diag(D))ᴴ, projected = RDH ᴴ·H·RDH, and bound = ‖R‖_F·‖R⁻¹‖_F.
void factor(const at::Tensor& G, const at::Tensor& H, int64_t m, const at::Tensor& R,
            const at::Tensor& info, const at::Tensor& RDH, const at::Tensor& projected,
            const at::Tensor& bound);

// The checks of the factor step's results, for info (w,) int, bound (w,) real and projected
// (w, m, m), read in place (one ATen call each would cost more than the loop at small w):
// whether some member has an intact factor (info 0) whose bound is at most `threshold`; and a
// bool tensor (w,) marking the members whose factor is unusable: failed, a non-finite bound or
// one above `limit`, or a non-finite entry in the projected matrix.
bool some_well_conditioned(const at::Tensor& info, const at::Tensor& bound, double threshold);
at::Tensor unusable(const at::Tensor& info, const at::Tensor& bound, const at::Tensor& projected,
                    double limit);

// The Gram pair of the first m columns of S and AS: G = S[:, :, :m]ᴴ·S[:, :, :m] and
// H = S[:, :, :m]ᴴ·AS[:, :, :m], (w, m, m) each.
void gram(const at::Tensor& S, const at::Tensor& AS, int64_t m, const at::Tensor& G,
          const at::Tensor& H);

// The coefficients of the next X and P from one chunk's eigenvectors Z (r, m, m) of the
// projected matrices and the Q factor (r, m − k, k) of Z[:, :k, k:]ᴴ: C[:, :, :k] = RDH·Z[:, :, :k]
// and C[:, :, k:2k] = RDH·Z[:, :, k:]·Q. RDH (r, m, m) and C (r, m, 2k) contiguous; Z and Q may
// have any strides. Runs on the calling thread.
void coefficients(const at::Tensor& RDH, const at::Tensor& Z, const at::Tensor& Q, int64_t k,
                  const at::Tensor& C);

}  // namespace tarvel::members
