#include "tarvel/linalg/eigengrad.h"
#include "tarvel/linalg/vector_lanes.h"

#include <ATen/Parallel.h>
#include <c10/core/GradMode.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "tarvel/checks.h"
#include "tarvel/errors.h"

namespace tarvel {

namespace {

const char* const kPhaseMessage =
    "linalg_eig_backward: The loss depends on complex eigenvector phases, so it is "
    "ill-defined.";

// The batch is split over threads only on the CPU, for strided dense tensors that autograd
// does not follow (the chunks write into buffers), with more than one matrix and thread.
// Lazily conjugated or negated views are left to the batched form, which reads them right.
bool can_split(const at::Tensor& t) {
  return t.device().is_cpu() && t.layout() == at::kStrided && !t.is_conj() && !t.is_neg() &&
         !(c10::GradMode::is_enabled() && t.requires_grad());
}

int64_t batch_count(const at::Tensor& matrices) {
  const int64_t n = matrices.size(-1);
  return n == 0 ? 0 : matrices.numel() / (n * matrices.size(-2));
}

bool threads_available(int64_t batch) {
  return batch >= 2 && at::get_num_threads() > 1 && !at::in_parallel_region();
}

// From this size of one matrix on (n from 1024 for float32, 725 for float64 and complex64, 512
// for complex128), a lone matrix decomposes faster with BLAS on all of PyTorch's threads than
// with BLAS on one: the measured break-even sides at 2 and 4 threads were about 1000 (float32),
// 650 (float64), 550 (complex64) and 330 (complex128). Below it, the thread teams that the
// tridiagonal reduction's many matrix-vector products each open cost more than they save.
constexpr int64_t kThreadedMatrixBytes = int64_t{4} << 20;

// 2·(E + epsilon), written into E when the sum keeps E's dtype and shape (a real number, or a
// tensor that broadcasts into E without promoting it), else into a new tensor. Doubling here
// folds the ½ of the skew-Hermitian projection into the denominator; both are exact scalings.
at::Tensor doubled_denominator(at::Tensor E, const Epsilon& epsilon) {
  if (const auto* number = std::get_if<at::Scalar>(&epsilon)) {
    if (at::result_type(E, *number) == E.scalar_type()) {
      return E.add_(*number).mul_(2);
    }
    return at::add(E, *number).mul_(2);
  }
  const at::Tensor& tensor = std::get<at::Tensor>(epsilon);
  if (at::result_type(E, tensor) == E.scalar_type() &&
      at::infer_size(E.sizes(), tensor.sizes()) == E.sizes()) {
    return E.add_(tensor).mul_(2);
  }
  return at::add(E, tensor).mul_(2);
}

// (a − conj(c)) / d, part by part; a complex entry through one reciprocal, as a complex number
// divided by a real one is divided by tensor operations.
template <typename scalar_t, typename real_t>
scalar_t skew_entry(scalar_t a, scalar_t c, real_t d) {
  if constexpr (c10::is_complex<scalar_t>::value) {
    const real_t r = real_t(1) / d;
    return scalar_t((a.real() - c.real()) * r, (a.imag() + c.imag()) * r);
  } else {
    return (a - c) / d;
  }
}

// M = (P − Pᴴ) / (2·(E + epsilon)) with E[i, j] = L_j − L_i off the diagonal and 1 on it, and
// grad_L on the diagonal when given: the element-wise middle of the backward pass in one pass
// over the batch, parallel over its matrices, instead of five batch-sized temporaries. Taken
// when nothing is tracked, for dense CPU tensors of the usual dtypes and a real number
// epsilon; otherwise returns an undefined tensor and the caller forms M from tensor
// operations.
at::Tensor skew_over_gaps(const at::Tensor& P, const at::Tensor& L,
                          const std::optional<at::Tensor>& grad_L, const Epsilon& epsilon) {
  const at::Scalar* number = std::get_if<at::Scalar>(&epsilon);
  const at::ScalarType type = P.scalar_type();
  const bool usual = type == at::kFloat || type == at::kDouble || type == at::kComplexFloat ||
                     type == at::kComplexDouble;
  if (!number || number->isComplex() || !usual || !can_split(P) || !can_split(L) ||
      L.scalar_type() != c10::toRealValueType(type) || P.dim() < 2 ||
      L.sizes() != P.sizes().slice(0, P.dim() - 1) ||
      (grad_L && (!can_split(*grad_L) || grad_L->sizes() != L.sizes() ||
                  grad_L->scalar_type() != L.scalar_type()))) {
    return at::Tensor();
  }
  const int64_t n = P.size(-1), batch = batch_count(P);
  const at::Tensor p = P.contiguous(), l = L.contiguous();
  const at::Tensor gl = grad_L ? grad_L->contiguous() : at::Tensor();
  at::Tensor M = at::empty_like(p);
  AT_DISPATCH_FLOATING_AND_COMPLEX_TYPES(type, "eigengrad_skew_over_gaps", [&] {
    using real_t = typename c10::scalar_value_type<scalar_t>::type;
    const real_t eps = static_cast<real_t>(number->toDouble());
    const scalar_t* P_data = p.data_ptr<scalar_t>();
    const real_t* L_data = l.data_ptr<real_t>();
    const real_t* gL_data = grad_L ? gl.data_ptr<real_t>() : nullptr;
    scalar_t* M_data = M.data_ptr<scalar_t>();
    const int64_t grain = std::max<int64_t>(1, 16384 / std::max<int64_t>(1, n * n));
    for_member_chunks(batch, p.device(), [&](int64_t b0, int64_t b1) {
      for (int64_t b = b0; b < b1; ++b) {
        const scalar_t* Pb = P_data + b * n * n;
        const real_t* Lb = L_data + b * n;
        scalar_t* Mb = M_data + b * n * n;
        for (int64_t i = 0; i < n; ++i) {
          for (int64_t j = 0; j < n; ++j) {
            const real_t e = i == j ? real_t(1) : Lb[j] - Lb[i];
            Mb[i * n + j] = skew_entry(Pb[i * n + j], Pb[j * n + i], (e + eps) * real_t(2));
          }
          if (gL_data) Mb[i * n + i] = gL_data[b * n + i];
        }
      }
    }, grain);
  });
  return M;
}

// The backward pass as batched tensor operations: any leading dimensions, dtypes, devices and
// epsilons, and differentiable itself.
std::optional<at::Tensor> batched_backward(const at::Tensor& L, const at::Tensor& V,
                                           const std::optional<at::Tensor>& grad_L,
                                           const std::optional<at::Tensor>& grad_V,
                                           const Epsilon& epsilon) {
  // Vᴴ with its conjugation carried out: a lazily conjugated operand sends complex matrix
  // products down a path about ten times slower than BLAS.
  const at::Tensor Vh = V.mH().resolve_conj();
  if (!grad_L && !grad_V) return std::nullopt;
  if (!grad_V) {
    // V·diag(grad_L)·Vᴴ: scale the columns of V, then one product.
    return at::matmul(V * grad_L->unsqueeze(-2), Vh);
  }

  const at::Tensor VhgV = at::matmul(Vh, *grad_V);
  if (V.is_complex()) {
    const at::Tensor imdiag_VhgV = at::imag(VhgV.diagonal(0, -2, -1));
    if (!at::allclose(imdiag_VhgV, at::zeros_like(imdiag_VhgV), 0.01, 0.01)) {
      throw RuntimeError(kPhaseMessage);
    }
  }

  if (at::Tensor M = skew_over_gaps(VhgV, L, grad_L, epsilon); M.defined()) {
    return at::matmul(V, at::matmul(M, Vh));
  }

  // E[..., i, j] = L_j − L_i, with 1 on the diagonal; every entry gets epsilon, so the
  // denominators of (i, j) and (j, i) are not mirror images of each other.
  const at::Tensor Lconj = L.is_complex() ? L.conj() : L;
  at::Tensor E = Lconj.unsqueeze(-2) - Lconj.unsqueeze(-1);
  E.diagonal(0, -2, -1).fill_(1.0);
  const at::Tensor denominator = doubled_denominator(std::move(E), epsilon);

  // M = ½·(VhgV − VhgVᴴ) / (E + epsilon), the skew-Hermitian part divided in place.
  at::Tensor M = VhgV - VhgV.mH();
  if (at::result_type(M, denominator) == M.scalar_type() &&
      at::infer_size(M.sizes(), denominator.sizes()) == M.sizes()) {
    M.div_(denominator);
  } else {
    M = at::div(M, denominator);
  }
  if (grad_L) M.diagonal(0, -2, -1).copy_(*grad_L);
  return at::matmul(V, at::matmul(M, Vh));
}

// The side up to which one cache-resident loop per matrix beats batched products, which call
// BLAS once per matrix.
constexpr int64_t kFusedSide = 16;

// One n × n matrix of a batch in split form: real parts, and imaginary parts for complex
// dtypes, each row-major with rows padded to a whole number of vectors (the padding is zero),
// so that the inner loops run over plain vectors of reals.
template <typename real_t, bool complex>
struct Split {
  alignas(32) real_t re[kFusedSide * kFusedSide];
  alignas(32) real_t im[complex ? kFusedSide * kFusedSide : 1];
};

// Row stride of an N × N matrix in split form with W lanes per vector.
template <int64_t N, int64_t W>
constexpr int64_t padded_side() {
  return (N + W - 1) / W * W;
}

// c = a · b for N × N matrices in split form, W lanes per vector. Each row of c is summed in
// vector registers; a padded (zero) column of b gives a zero column of c.
template <int64_t N, int64_t W, typename real_t, bool complex>
TARVEL_INLINE void multiply(const Split<real_t, complex>& a, const Split<real_t, complex>& b,
                            Split<real_t, complex>& c) {
  using vec = typename Lanes<real_t, W>::type;
  constexpr int64_t S = padded_side<N, W>(), count = S / W;
  for (int64_t i = 0; i < N; ++i) {
    vec re[count] = {}, im[complex ? count : 1] = {};
    for (int64_t k = 0; k < N; ++k) {
      const real_t a_re = a.re[i * S + k];
      const vec* b_re = reinterpret_cast<const vec*>(b.re + k * S);
      if constexpr (complex) {
        const real_t a_im = a.im[i * S + k];
        const vec* b_im = reinterpret_cast<const vec*>(b.im + k * S);
        for (int64_t v = 0; v < count; ++v) {
          re[v] += a_re * b_re[v] - a_im * b_im[v];
          im[v] += a_re * b_im[v] + a_im * b_re[v];
        }
      } else {
        for (int64_t v = 0; v < count; ++v) re[v] += a_re * b_re[v];
      }
    }
    vec* c_re = reinterpret_cast<vec*>(c.re + i * S);
    for (int64_t v = 0; v < count; ++v) c_re[v] = re[v];
    if constexpr (complex) {
      vec* c_im = reinterpret_cast<vec*>(c.im + i * S);
      for (int64_t v = 0; v < count; ++v) c_im[v] = im[v];
    }
  }
}

// What the loop over small matrices reads and writes: L (b, n) real, V and grad_V (b, n, n) of
// scalar_t, grad_L (b, n) of L's dtype or absent, with their strides; grad_A (b, n, n)
// contiguous.
template <typename scalar_t>
struct FusedBatch {
  using real_t = typename c10::scalar_value_type<scalar_t>::type;
  int64_t n;
  real_t epsilon;
  const real_t* L;
  int64_t ls0, ls1;
  const scalar_t* V;
  int64_t vs0, vs1, vs2;
  const scalar_t* grad_V;
  int64_t gs0, gs1, gs2;
  const real_t* grad_L;  // null when absent
  int64_t gls0, gls1;
  scalar_t* grad_A;
};

// The backward pass for matrices begin … end − 1 of a batch, one N × N matrix at a time in
// local arrays, with vectors of W reals. Returns false when the phase check fails for one of
// them. Inlined into a caller compiled for the CPU that the vector width is meant for.
template <typename scalar_t, int64_t N, int64_t W>
TARVEL_INLINE bool fused_chunk(const FusedBatch<scalar_t>& a, int64_t begin, int64_t end) {
  using real_t = typename FusedBatch<scalar_t>::real_t;
  constexpr bool complex = c10::is_complex<scalar_t>::value;
  using Matrix = Split<real_t, complex>;
  constexpr int64_t n = N, S = padded_side<N, W>();
  // allclose(imag, 0, rtol=0.01, atol=0.01) compares in the dtype of the imaginary parts.
  const real_t phase_tolerance = static_cast<real_t>(0.01);
  auto load = [](const scalar_t* src, int64_t s1, int64_t s2, Matrix& dst,
                 bool transpose) TARVEL_LAMBDA_INLINE {
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < n; ++j) {
        const scalar_t value = src[i * s1 + j * s2];
        const int64_t at = transpose ? j * S + i : i * S + j;
        if constexpr (complex) {
          dst.re[at] = value.real();
          // The transpose is the conjugate transpose.
          dst.im[at] = transpose ? -value.imag() : value.imag();
        } else {
          dst.re[at] = value;
        }
      }
    }
  };
  // Zero once: the padding columns are never written again except with zeros.
  Matrix v{}, vh{}, g{}, P{}, M{}, Q{}, R{};
  real_t l[kFusedSide];
  bool phase_ok = true;
  for (int64_t m = begin; m < end; ++m) {
    for (int64_t i = 0; i < n; ++i) l[i] = a.L[m * a.ls0 + i * a.ls1];
    load(a.V + m * a.vs0, a.vs1, a.vs2, v, false);
    load(a.V + m * a.vs0, a.vs1, a.vs2, vh, true);
    load(a.grad_V + m * a.gs0, a.gs1, a.gs2, g, false);
    // P = Vᴴ · grad_V, and the phase check on its diagonal (NaN fails it, as in allclose).
    multiply<N, W>(vh, g, P);
    if constexpr (complex) {
      for (int64_t i = 0; i < n; ++i) {
        if (!(std::abs(P.im[i * S + i]) <= phase_tolerance)) phase_ok = false;
      }
    }
    // M = (P − Pᴴ) / (2·(E + epsilon)), E[i, j] = L_j − L_i off the diagonal and 1 on it.
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < n; ++j) {
        const real_t e = i == j ? real_t(1) : l[j] - l[i];
        const real_t d = (e + a.epsilon) * real_t(2);
        if constexpr (complex) {
          // One reciprocal for both parts, as a complex number divided by a real one is
          // divided in the batched form.
          const real_t r = real_t(1) / d;
          M.re[i * S + j] = (P.re[i * S + j] - P.re[j * S + i]) * r;
          M.im[i * S + j] = (P.im[i * S + j] + P.im[j * S + i]) * r;
        } else {
          M.re[i * S + j] = (P.re[i * S + j] - P.re[j * S + i]) / d;
        }
      }
      if (a.grad_L) {
        M.re[i * S + i] = a.grad_L[m * a.gls0 + i * a.gls1];
        if constexpr (complex) M.im[i * S + i] = 0;
      }
    }
    // grad_A = V · (M · Vᴴ).
    multiply<N, W>(M, vh, Q);
    multiply<N, W>(v, Q, R);
    scalar_t* dst = a.grad_A + m * n * n;
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < n; ++j) {
        if constexpr (complex) {
          dst[i * n + j] = scalar_t(R.re[i * S + j], R.im[i * S + j]);
        } else {
          dst[i * n + j] = R.re[i * S + j];
        }
      }
    }
  }
  return phase_ok;
}

// The backward pass for matrices begin … end − 1 of side N, with vectors as wide as this CPU's.
// Each side is an entry of its own: inlining every side into one entry made a function so large
// that compiling it took minutes.
template <typename scalar_t, int64_t N>
bool fused_chunk_widest(const FusedBatch<scalar_t>& a, int64_t begin, int64_t end) {
  using real_t = typename FusedBatch<scalar_t>::real_t;
  return run_widest([&](auto vector_bytes) TARVEL_LAMBDA_INLINE {
    constexpr int64_t lanes = decltype(vector_bytes)::value / sizeof(real_t);
    return fused_chunk<scalar_t, N, lanes>(a, begin, end);
  });
}

// fused_chunk_widest for the side a.n (1 … kFusedSide).
template <typename scalar_t, int64_t... sides>
bool fused_chunk_of_side(const FusedBatch<scalar_t>& a, int64_t begin, int64_t end,
                         std::integer_sequence<int64_t, sides...>) {
  bool ok = true;
  ((a.n == sides + 1 ? (ok = fused_chunk_widest<scalar_t, sides + 1>(a, begin, end), true)
                     : false) ||
   ...);
  return ok;
}

// The backward pass for a batch of small matrices (see FusedBatch), the batch split over
// threads. Writes grad_A into `out`; returns false when the phase check fails for some matrix
// (nothing of `out` is then of use).
template <typename scalar_t>
bool fused_backward(const at::Tensor& L, const at::Tensor& V, const at::Tensor* grad_L,
                    const at::Tensor& grad_V, double epsilon, at::Tensor& out) {
  using real_t = typename FusedBatch<scalar_t>::real_t;
  const int64_t n = V.size(1);
  const FusedBatch<scalar_t> batch{
      n, static_cast<real_t>(epsilon),
      L.data_ptr<real_t>(), L.stride(0), L.stride(1),
      V.data_ptr<scalar_t>(), V.stride(0), V.stride(1), V.stride(2),
      grad_V.data_ptr<scalar_t>(), grad_V.stride(0), grad_V.stride(1), grad_V.stride(2),
      grad_L ? grad_L->data_ptr<real_t>() : nullptr,
      grad_L ? grad_L->stride(0) : 0, grad_L ? grad_L->stride(1) : 0,
      out.data_ptr<scalar_t>()};
  std::atomic<bool> phase_failed{false};
  // Enough matrices per chunk that a chunk's start-up (its local matrices zeroed) is small
  // against its work.
  const int64_t grain = std::max<int64_t>(1, 32768 / (n * n * n));
  for_member_chunks(V.size(0), V.device(), [&](int64_t begin, int64_t end) {
    const auto sides = std::make_integer_sequence<int64_t, kFusedSide>();
    if (!fused_chunk_of_side(batch, begin, end, sides)) phase_failed = true;
  }, grain);
  return !phase_failed;
}

}  // namespace

std::tuple<at::Tensor, at::Tensor> eigengrad_forward(const at::Tensor& A) {
  const at::ScalarType type = A.scalar_type();
  // Half precision has no eigendecomposition: say so in our words rather than the dispatcher's.
  if (type == at::kHalf || type == at::kBFloat16 || type == at::kComplexHalf) {
    checks::supported_dtype("Eigengrad.forward", "A", A);
  }
  const bool supported = at::isFloatingType(type) || at::isComplexType(type);
  if (!supported || A.dim() < 2 || A.size(-1) != A.size(-2) || A.size(-1) == 0 ||
      !can_split(A) || at::get_num_threads() == 1 || at::in_parallel_region()) {
    return at::linalg_eigh(A);
  }
  const int64_t n = A.size(-1), batch = batch_count(A);
  if (batch == 0) return at::linalg_eigh(A);
  // A lone large matrix has no batch to split, and BLAS's own threads pay off on it: its
  // result is linalg_eigh's at this number of threads.
  if (batch == 1 && n * n * static_cast<int64_t>(A.element_size()) >= kThreadedMatrixBytes) {
    return at::linalg_eigh(A);
  }
  // Chunks of the batch go to linalg_eigh on parallel threads, written into one L and one V
  // laid out as linalg_eigh lays them out (each matrix column-major). Inside a parallel region
  // BLAS runs on the calling thread alone: far faster for small matrices than one thread team
  // per BLAS call, and each matrix gets exactly the arithmetic of linalg_eigh at one thread.
  // linalg_eigh's own last bits change with the number of threads (BLAS splits its sums among
  // them); these do not. A single smaller matrix runs on the calling thread with BLAS on that
  // thread alone, so every result is linalg_eigh's at one thread, bit for bit. A batch of two
  // or more large matrices stays split even when threads are left over: LAPACK's threads speed
  // one decomposition up by far less than the factor that running the matrices side by side
  // gives.
  const at::Tensor a = A.detach().reshape({batch, n, n});
  const at::Tensor L =
      at::empty(A.sizes().slice(0, A.dim() - 1), A.options().dtype(c10::toRealValueType(type)));
  const at::Tensor V = at::empty(A.sizes(), A.options()).transpose(-2, -1);
  const at::Tensor L_flat = L.view({batch, n}), V_flat = V.view({batch, n, n});
  try {
    for_member_chunks(batch, A.device(), [&](int64_t begin, int64_t end) {
      at::Tensor l = L_flat.slice(0, begin, end), v = V_flat.slice(0, begin, end);
      at::linalg_eigh_out(l, v, a.slice(0, begin, end));
    });
  } catch (const std::exception&) {
    // A chunk failed (a matrix that does not converge, say): one call on the whole batch
    // raises the error as linalg_eigh words it, with the batch index counted from the start.
    return at::linalg_eigh(A);
  }
  return {L, V};
}

std::optional<at::Tensor> eigengrad_backward(const at::Tensor& L, const at::Tensor& V,
                                             const std::optional<at::Tensor>& grad_L,
                                             const std::optional<at::Tensor>& grad_V,
                                             const Epsilon& epsilon) {
  if (!grad_L && !grad_V) return std::nullopt;
  // The fast paths take the shapes autograd passes: L (..., n), V and grad_V (..., n, n),
  // grad_L like L, flattened to one batch dimension; anything else takes the batched form.
  const bool regular =
      V.dim() >= 2 && V.size(-1) == V.size(-2) && V.size(-1) > 0 &&
      L.sizes() == V.sizes().slice(0, V.dim() - 1) && can_split(V) && can_split(L) &&
      (!grad_L || (grad_L->sizes() == L.sizes() && can_split(*grad_L))) &&
      (!grad_V || (grad_V->sizes() == V.sizes() && can_split(*grad_V)));
  const at::Scalar* number = std::get_if<at::Scalar>(&epsilon);
  const at::Tensor* epsilon_tensor = std::get_if<at::Tensor>(&epsilon);
  // A tensor epsilon of at most two dimensions broadcasts over the matrices alone, so each
  // chunk of the batch can take it whole.
  if (!regular || (epsilon_tensor && (epsilon_tensor->dim() > 2 || !can_split(*epsilon_tensor)))) {
    return batched_backward(L, V, grad_L, grad_V, epsilon);
  }
  const int64_t n = V.size(-1), batch = batch_count(V);
  auto flat = [&](const at::Tensor& t, bool matrices) {
    return matrices ? t.reshape({batch, n, n}) : t.reshape({batch, n});
  };
  const at::ScalarType type = V.scalar_type();
  const bool fused = grad_V && n <= kFusedSide && number && !number->isComplex() &&
                     (type == at::kFloat || type == at::kDouble || type == at::kComplexFloat ||
                      type == at::kComplexDouble) &&
                     L.scalar_type() == c10::toRealValueType(type) &&
                     grad_V->scalar_type() == type &&
                     (!grad_L || grad_L->scalar_type() == L.scalar_type());
  if (fused) {
    const at::Tensor l = flat(L, false), v = flat(V, true), gv = flat(*grad_V, true);
    const at::Tensor gl = grad_L ? flat(*grad_L, false) : at::Tensor();
    at::Tensor out = at::empty({batch, n, n}, V.options());
    bool phase_ok = true;
    AT_DISPATCH_FLOATING_AND_COMPLEX_TYPES(type, "eigengrad_backward", [&] {
      phase_ok = fused_backward<scalar_t>(l, v, grad_L ? &gl : nullptr, gv,
                                          number->toDouble(), out);
    });
    if (!phase_ok) throw RuntimeError(kPhaseMessage);
    return out.view(V.sizes());
  }
  if (!threads_available(batch)) return batched_backward(L, V, grad_L, grad_V, epsilon);
  // Larger matrices: the batched form on chunks of the batch in parallel, so that each chunk's
  // products call BLAS on its own thread. (A lone matrix took the batched form above, its
  // products on BLAS's threads.) Two or more matrices stay split even when that leaves threads
  // idle: at 4 threads, 2 matrices of side 500 to 1500 took about as long either way on a quiet
  // machine and up to several times longer with BLAS's threads on a busy one. Each chunk's
  // result is copied into its own slice of the result; the batched form returns V's dtype
  // whenever it succeeds (its products take operands of one dtype, and a promoting epsilon
  // makes them fail).
  const at::Tensor l = flat(L, false), v = flat(V, true);
  const std::optional<at::Tensor> gl =
      grad_L ? std::optional<at::Tensor>(flat(*grad_L, false)) : std::nullopt;
  const std::optional<at::Tensor> gv =
      grad_V ? std::optional<at::Tensor>(flat(*grad_V, true)) : std::nullopt;
  const at::Tensor out = at::empty({batch, n, n}, V.options());
  for_member_chunks(batch, V.device(), [&](int64_t begin, int64_t end) {
    auto slice = [&](const std::optional<at::Tensor>& t) {
      return t ? std::optional<at::Tensor>(t->slice(0, begin, end)) : std::nullopt;
    };
    out.slice(0, begin, end)
        .copy_(*batched_backward(l.slice(0, begin, end), v.slice(0, begin, end), slice(gl),
                                 slice(gv), epsilon));
  });
  return out.view(V.sizes());
}

}  // namespace tarvel
