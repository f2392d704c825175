#include "tarvel/linalg/lobpcg_members.h"
#include "tarvel/linalg/vector_lanes.h"

#include <ATen/Dispatch.h>
#include <c10/util/complex.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace tarvel::members {

namespace {

template <typename T>
struct RealOf {
  using type = T;
};
template <typename T>
struct RealOf<c10::complex<T>> {
  using type = T;
};

template <typename T>
TARVEL_INLINE T conj_of(T v) {
  return v;
}
template <typename T>
TARVEL_INLINE c10::complex<T> conj_of(c10::complex<T> v) {
  return {v.real(), -v.imag()};
}

template <typename T>
TARVEL_INLINE T squared_abs(T v) {
  return v * v;
}
template <typename T>
TARVEL_INLINE T squared_abs(c10::complex<T> v) {
  return v.real() * v.real() + v.imag() * v.imag();
}

template <typename T>
TARVEL_INLINE T real_part(T v) {
  return v;
}
template <typename T>
TARVEL_INLINE T real_part(c10::complex<T> v) {
  return v.real();
}

// 32 bytes of reals in one vector: the AVX2 entry keeps it in one register, the baseline one in
// two.
template <typename R>
struct Wide {
  static constexpr int64_t count = 32 / static_cast<int64_t>(sizeof(R));
  using type = typename Lanes<R, count>::type;
};

// Width of a row of `columns` entries padded to a whole number of vectors of R.
template <typename R>
constexpr int64_t padded(int64_t columns) {
  return (columns + Wide<R>::count - 1) / Wide<R>::count * Wide<R>::count;
}

// Copies the n × m row-major block `from` (rows `stride` apart) into split form: real parts
// (and imaginary parts for complex T) in rows of `width` reals, the padding zero.
template <typename T, typename R>
TARVEL_INLINE void to_split(const T* from, int64_t n, int64_t m, int64_t stride, int64_t width,
                           R* re, R* im) {
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t c = 0; c < width; ++c) {
      const T v = c < m ? from[i * stride + c] : T{};
      re[i * width + c] = real_part(v);
      if constexpr (c10::is_complex<T>::value) im[i * width + c] = v.imag();
    }
  }
}

// Σ_j conj(a_j)·b_j over n entries, in four interleaved partial sums (a fixed order that the
// compiler can keep in vector lanes).
template <typename T>
TARVEL_INLINE T conj_dot(const T* a, const T* b, int64_t n) {
  T s0{}, s1{}, s2{}, s3{};
  int64_t j = 0;
  for (; j + 4 <= n; j += 4) {
    s0 += conj_of(a[j]) * b[j];
    s1 += conj_of(a[j + 1]) * b[j + 1];
    s2 += conj_of(a[j + 2]) * b[j + 2];
    s3 += conj_of(a[j + 3]) * b[j + 3];
  }
  for (; j < n; ++j) s0 += conj_of(a[j]) * b[j];
  return (s0 + s1) + (s2 + s3);
}

// The widest blocks served: the loops' Gram matrices, update and projection cost n·(3k)² and
// n·k² multiply-adds per member, which above this width BLAS does faster even with one call per
// member and step (measured with bench/bench_lobpcg.py and the convergence sweep).
constexpr int64_t kWidestBlock = 4;

// The side up to which the product A·S is done here too: each row of it is summed in vector
// registers from a split copy of the basis, which stays in cache (n × 12 × 16 bytes at most,
// 384 KB at this side) while A streams through once. One BLAS call per member first packs A,
// and was slower at every side measured (16 … 1024, real and complex, bench/bench_lobpcg.py).
constexpr int64_t kLargestHandProduct = 2048;

// The complex case on the interleaved real and imaginary parts, so that the compiler can keep
// the sums in vector lanes (the complex type's own arithmetic it does not vectorize).
template <typename R>
TARVEL_INLINE c10::complex<R> conj_dot(const c10::complex<R>* a_in, const c10::complex<R>* b_in,
                                       int64_t n) {
  const R* a = reinterpret_cast<const R*>(a_in);
  const R* b = reinterpret_cast<const R*>(b_in);
  constexpr int kLanes = 4;
  R re[kLanes] = {}, im[kLanes] = {};
  int64_t j = 0;
  for (; j + kLanes <= n; j += kLanes) {
    for (int l = 0; l < kLanes; ++l) {
      const R ar = a[2 * (j + l)], ai = a[2 * (j + l) + 1];
      const R br = b[2 * (j + l)], bi = b[2 * (j + l) + 1];
      re[l] += ar * br + ai * bi;
      im[l] += ar * bi - ai * br;
    }
  }
  for (; j < n; ++j) {
    const R ar = a[2 * j], ai = a[2 * j + 1], br = b[2 * j], bi = b[2 * j + 1];
    re[0] += ar * br + ai * bi;
    im[0] += ar * bi - ai * br;
  }
  return {(re[0] + re[1]) + (re[2] + re[3]), (im[0] + im[1]) + (im[2] + im[3])};
}

// G = Sᴴ·S and H = Sᴴ·AS (m × m, row-major) from split row-major copies of S and AS (n rows of
// `padded<R>(m)` reals). Row q of both is summed over the rows of S in vector registers:
// conj(S[i, q]) times row i of S and of AS.
template <int64_t m, typename T, typename R>
TARVEL_INLINE void gram_pair(const R* s_re, const R* s_im, const R* as_re, const R* as_im,
                             int64_t n, T* G, T* H) {
  using vec = typename Wide<R>::type;
  constexpr int64_t lanes = Wide<R>::count;
  constexpr bool complex = c10::is_complex<T>::value;
  constexpr int64_t width = padded<R>(m), count = width / lanes;
  for (int64_t q = 0; q < m; ++q) {
    vec g_re[count] = {}, g_im[count] = {}, h_re[count] = {}, h_im[count] = {};
    for (int64_t i = 0; i < n; ++i) {
      const R a_re = s_re[i * width + q];
      const vec* x_re = reinterpret_cast<const vec*>(s_re + i * width);
      const vec* y_re = reinterpret_cast<const vec*>(as_re + i * width);
      if constexpr (complex) {
        // conj(a)·x = (a_re·x_re + a_im·x_im) + i·(a_re·x_im − a_im·x_re)
        const R a_im = s_im[i * width + q];
        const vec* x_im = reinterpret_cast<const vec*>(s_im + i * width);
        const vec* y_im = reinterpret_cast<const vec*>(as_im + i * width);
        for (int64_t v = 0; v < count; ++v) {
          g_re[v] += a_re * x_re[v];
          g_re[v] += a_im * x_im[v];
          g_im[v] += a_re * x_im[v];
          g_im[v] -= a_im * x_re[v];
          h_re[v] += a_re * y_re[v];
          h_re[v] += a_im * y_im[v];
          h_im[v] += a_re * y_im[v];
          h_im[v] -= a_im * y_re[v];
        }
      } else {
        for (int64_t v = 0; v < count; ++v) {
          g_re[v] += a_re * x_re[v];
          h_re[v] += a_re * y_re[v];
        }
      }
    }
    for (int64_t c = 0; c < m; ++c) {
      const int64_t v = c / lanes, l = c % lanes;
      if constexpr (complex) {
        G[q * m + c] = T(g_re[v][l], g_im[v][l]);
        H[q * m + c] = T(h_re[v][l], h_im[v][l]);
      } else {
        G[q * m + c] = g_re[v][l];
        H[q * m + c] = h_re[v][l];
      }
    }
  }
}

// out[i, c] = Σ_j A[i, j]·B[j, c] for rows i = first … first + rows − 1 of the n × n row-major
// A and the `cols` columns of B in split form (rows `width` reals apart), written into rows
// `stride` entries apart. The rows are summed together in vector registers, so that each
// vector of B, read once per j, serves all of them: B is re-read for every block of rows, A
// only once.
template <int64_t rows, int64_t cols, typename T, typename R>
TARVEL_INLINE void product_block(const T* A, int64_t n, int64_t first, const R* b_re,
                                 const R* b_im, int64_t width, T* out, int64_t stride) {
  using vec = typename Wide<R>::type;
  constexpr int64_t lanes = Wide<R>::count;
  constexpr bool complex = c10::is_complex<T>::value;
  constexpr int64_t count = padded<R>(cols) / lanes;
  vec re[rows][count] = {}, im[rows][count] = {};
  const T* a = A + first * n;
  for (int64_t j = 0; j < n; ++j) {
    const vec* x_re = reinterpret_cast<const vec*>(b_re + j * width);
    for (int64_t r = 0; r < rows; ++r) {
      const R a_re = real_part(a[r * n + j]);
      if constexpr (complex) {
        const R a_im = a[r * n + j].imag();
        const vec* x_im = reinterpret_cast<const vec*>(b_im + j * width);
        for (int64_t v = 0; v < count; ++v) {
          // One multiply-add per product: a sum of two products added at once would cost a
          // multiply, a multiply-add and an add.
          re[r][v] += a_re * x_re[v];
          re[r][v] -= a_im * x_im[v];
          im[r][v] += a_re * x_im[v];
          im[r][v] += a_im * x_re[v];
        }
      } else {
        for (int64_t v = 0; v < count; ++v) re[r][v] += a_re * x_re[v];
      }
    }
  }
  for (int64_t r = 0; r < rows; ++r) {
    T* o = out + (first + r) * stride;
    for (int64_t c = 0; c < cols; ++c) {
      const int64_t v = c / lanes, l = c % lanes;
      if constexpr (complex) {
        o[c] = T(re[r][v][l], im[r][v][l]);
      } else {
        o[c] = re[r][v][l];
      }
    }
  }
}

// out = A·B for all n rows (see product_block): blocks of as many rows as keep their sums and
// one row of B within the sixteen vector registers, then the remaining rows one by one.
template <int64_t cols, typename T, typename R>
TARVEL_INLINE void product_rows(const T* A, int64_t n, const R* b_re, const R* b_im,
                                int64_t width, T* out, int64_t stride) {
  constexpr int64_t count = padded<R>(cols) / Wide<R>::count;
  constexpr int64_t sums_per_row = count * (c10::is_complex<T>::value ? 2 : 1);
  constexpr int64_t block = sums_per_row <= 2 ? 4 : sums_per_row <= 4 ? 3 : 2;
  int64_t i = 0;
  for (; i + block <= n; i += block) {
    product_block<block, cols>(A, n, i, b_re, b_im, width, out, stride);
  }
  for (; i < n; ++i) product_block<1, cols>(A, n, i, b_re, b_im, width, out, stride);
}

template <typename T>
struct ProductsArgs {
  const at::Tensor* A_tensor;
  const at::Tensor* far_tensor;
  const at::Tensor* S_tensor;
  const at::Tensor* AS_tensor;
  const T* A;
  const T* far;
  const std::vector<int64_t>* rows;
  const std::vector<int64_t>* far_rows;
  T* S;
  T* AS;
  T* ST_S;
  T* ST_AS;
  const T* R;
  int64_t n, k;
  bool project;
  int64_t first;  // first column of S whose product with A is formed
};

template <typename T>
TARVEL_INLINE void products_chunk(const ProductsArgs<T>& a, int64_t begin, int64_t end) {
  const int64_t n = a.n, k = a.k, m = 3 * k, k2 = 2 * k;
  // A column-major copy of the member's basis for the projection: each column is a contiguous
  // vector, so every coefficient there is one dot product of two contiguous vectors.
  std::vector<T> St(static_cast<size_t>(m * n));
  std::vector<T> coefficients(static_cast<size_t>(k2 * k));
  // Row-major split copies of the final S and AS for the product with A and the Gram pair.
  // The W block's vectors may read up to one vector past the last row (their extra lanes are
  // never stored).
  using R = typename RealOf<T>::type;
  constexpr bool complex = c10::is_complex<T>::value;
  const int64_t width = padded<R>(m);
  const size_t split_size = static_cast<size_t>(n * width + Wide<R>::count);
  std::vector<R> s_re(split_size), as_re(split_size);
  std::vector<R> s_im(complex ? split_size : 1), as_im(complex ? split_size : 1);
  for (int64_t p = begin; p < end; ++p) {
    const int64_t row = a.rows ? (*a.rows)[static_cast<size_t>(p)] : p;
    const int64_t far_row = a.far_rows ? (*a.far_rows)[static_cast<size_t>(row)] : -1;
    const T* A = far_row < 0 ? a.A + row * n * n : a.far + far_row * n * n;
    T* S = a.S + p * n * m;
    T* AS = a.AS + p * n * m;
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t c = 0; c < m; ++c) St[c * n + i] = S[i * m + c];
    }
    if (a.project) {
      // W ← R − [X | P]·([X | P]ᴴ·R), twice: once pairs have converged, their residual
      // columns are rounding noise inside span[X | P] and would make the basis lose rank.
      const T* R = a.R + p * n * k;
      T* W = St.data() + k2 * n;
      for (int64_t i = 0; i < n; ++i) {
        for (int64_t c = 0; c < k; ++c) W[c * n + i] = R[i * k + c];
      }
      for (int pass = 0; pass < 2; ++pass) {
        for (int64_t q = 0; q < k2; ++q) {
          for (int64_t c = 0; c < k; ++c) {
            coefficients[q * k + c] = conj_dot(St.data() + q * n, W + c * n, n);
          }
        }
        for (int64_t c = 0; c < k; ++c) {
          for (int64_t i = 0; i < n; ++i) {
            T along{};
            for (int64_t q = 0; q < k2; ++q) along += St[q * n + i] * coefficients[q * k + c];
            W[c * n + i] -= along;
          }
        }
      }
      for (int64_t i = 0; i < n; ++i) {
        for (int64_t c = 0; c < k; ++c) S[i * m + k2 + c] = W[c * n + i];
      }
    }
    // Columns before `first` of AS are kept as they are.
    const int64_t first = a.first;
    to_split(S, n, m, m, width, s_re.data(), s_im.data());
    if (n <= kLargestHandProduct) {
      // The column count as a constant, so that each row of the product stays in registers.
      const R* b_re = s_re.data() + first;
      const R* b_im = s_im.data() + first;
      switch (m - first) {
        case 1: product_rows<1>(A, n, b_re, b_im, width, AS + first, m); break;
        case 2: product_rows<2>(A, n, b_re, b_im, width, AS + first, m); break;
        case 3: product_rows<3>(A, n, b_re, b_im, width, AS + first, m); break;
        case 4: product_rows<4>(A, n, b_re, b_im, width, AS + first, m); break;
        case 6: product_rows<6>(A, n, b_re, b_im, width, AS + first, m); break;
        case 9: product_rows<9>(A, n, b_re, b_im, width, AS + first, m); break;
        default: product_rows<12>(A, n, b_re, b_im, width, AS + first, m); break;
      }
    } else {
      at::Tensor out = a.AS_tensor->select(0, p).narrow(1, first, m - first);
      at::mm_out(out, far_row < 0 ? a.A_tensor->select(0, row) : a.far_tensor->select(0, far_row),
                 a.S_tensor->select(0, p).narrow(1, first, m - first));
    }
    to_split(AS, n, m, m, width, as_re.data(), as_im.data());
    T* G = a.ST_S + p * m * m;
    T* H = a.ST_AS + p * m * m;
    // The side as a constant, so that the sums stay in registers.
    switch (k) {
      case 1: gram_pair<3>(s_re.data(), s_im.data(), as_re.data(), as_im.data(), n, G, H); break;
      case 2: gram_pair<6>(s_re.data(), s_im.data(), as_re.data(), as_im.data(), n, G, H); break;
      case 3: gram_pair<9>(s_re.data(), s_im.data(), as_re.data(), as_im.data(), n, G, H); break;
      default:
        gram_pair<12>(s_re.data(), s_im.data(), as_re.data(), as_im.data(), n, G, H);
        break;
    }
  }
}

template <typename T>
struct UpdateArgs {
  T* S;
  T* AS;
  const T* C;
  const T* Theta;
  T* R;
  int64_t n, k;
};

template <int64_t k, typename T>
TARVEL_INLINE void update_chunk(const UpdateArgs<T>& a, int64_t begin, int64_t end) {
  using R = typename RealOf<T>::type;
  using vec = typename Wide<R>::type;
  constexpr int64_t lanes = Wide<R>::count;
  constexpr bool complex = c10::is_complex<T>::value;
  constexpr int64_t m = 3 * k, k2 = 2 * k;
  constexpr int64_t width = padded<R>(k2), count = width / lanes;
  const int64_t n = a.n;
  // The first 2k columns of the member's C in split form, rows padded with zeros.
  std::vector<R> c_re(static_cast<size_t>(m * width)), c_im(complex ? m * width : 1);
  R out_re[width], out_im[width];
  for (int64_t p = begin; p < end; ++p) {
    to_split(a.C + p * m * m, m, k2, m, width, c_re.data(), c_im.data());
    // Row i of the new [X | P] depends on row i of the old basis only: it is summed in vector
    // registers from the whole old row before its first 2k entries are overwritten.
    for (T* block : {a.S + p * n * m, a.AS + p * n * m}) {
      for (int64_t i = 0; i < n; ++i) {
        T* r = block + i * m;
        vec row_re[count] = {}, row_im[count] = {};
        for (int64_t q = 0; q < m; ++q) {
          const R x_re = real_part(r[q]);
          const vec* b_re = reinterpret_cast<const vec*>(c_re.data() + q * width);
          if constexpr (complex) {
            const R x_im = r[q].imag();
            const vec* b_im = reinterpret_cast<const vec*>(c_im.data() + q * width);
            for (int64_t v = 0; v < count; ++v) {
              row_re[v] += x_re * b_re[v];
              row_re[v] -= x_im * b_im[v];
              row_im[v] += x_re * b_im[v];
              row_im[v] += x_im * b_re[v];
            }
          } else {
            for (int64_t v = 0; v < count; ++v) row_re[v] += x_re * b_re[v];
          }
        }
        for (int64_t v = 0; v < count; ++v) {
          for (int64_t l = 0; l < lanes; ++l) {
            out_re[v * lanes + l] = row_re[v][l];
            if constexpr (complex) out_im[v * lanes + l] = row_im[v][l];
          }
        }
        for (int64_t c = 0; c < k2; ++c) {
          if constexpr (complex) {
            r[c] = T(out_re[c], out_im[c]);
          } else {
            r[c] = out_re[c];
          }
        }
      }
    }
    const T* S = a.S + p * n * m;
    const T* AS = a.AS + p * n * m;
    const T* theta = a.Theta + p * m;
    T* Rp = a.R + p * n * k;
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t c = 0; c < k; ++c) Rp[i * k + c] = AS[i * m + c] - S[i * m + c] * theta[c];
    }
  }
}

template <typename T>
TARVEL_INLINE void converged_chunk(const T* R, const T* S, const T* Theta,
                                   const typename RealOf<T>::type* A_norm, int64_t n, int64_t k,
                                   double tolerance, char* passed, int64_t begin, int64_t end) {
  using real_t = typename RealOf<T>::type;
  const int64_t m = 3 * k;
  for (int64_t p = begin; p < end; ++p) {
    bool pass = true;
    for (int64_t c = 0; c < k && pass; ++c) {
      real_t r2 = 0, x2 = 0;
      for (int64_t i = 0; i < n; ++i) {
        r2 += squared_abs(R[(p * n + i) * k + c]);
        x2 += squared_abs(S[(p * n + i) * m + c]);
      }
      const real_t r = std::sqrt(r2), x = std::sqrt(x2);
      const real_t theta = std::abs(Theta[p * m + c]);
      real_t ratio = r / ((A_norm[p] + theta) * x);
      if (r == 0 && x > 0) ratio = 0;
      // NaN < tolerance is false.
      pass = ratio < tolerance;
    }
    passed[p] = pass ? 1 : 0;
  }
}

template <typename T>
struct FactorArgs {
  const T* G;
  const T* H;
  int64_t ld;  // side of the stored Gram matrices
  int64_t m;   // leading block used
  T* R;
  int* info;
  T* RDH;
  T* projected;
  typename RealOf<T>::type* bound;
};

template <typename T>
TARVEL_INLINE void factor_chunk(const FactorArgs<T>& a, int64_t begin, int64_t end) {
  using real_t = typename RealOf<T>::type;
  const int64_t m = a.m, ld = a.ld;
  std::vector<real_t> D(static_cast<size_t>(m));
  std::vector<T> L(static_cast<size_t>(m * m)), inverse(static_cast<size_t>(m * m)),
      RD(static_cast<size_t>(m * m)), RDH_H(static_cast<size_t>(m * m));
  for (int64_t p = begin; p < end; ++p) {
    const T* G = a.G + p * ld * ld;
    const T* H = a.H + p * ld * ld;
    for (int64_t i = 0; i < m; ++i) D[i] = real_t(1) / std::sqrt(real_part(G[i * ld + i]));
    // Lower Cholesky factor of the unit-diagonal scaled Gram matrix; on failure the status
    // names the column and the rest of the factor stays zero.
    std::fill(L.begin(), L.end(), T{});
    int status = 0;
    for (int64_t j = 0; j < m && status == 0; ++j) {
      real_t d = real_part(D[j] * G[j * ld + j] * D[j]);
      for (int64_t q = 0; q < j; ++q) d -= squared_abs(L[j * m + q]);
      if (!(d > 0)) {
        status = static_cast<int>(j + 1);
        break;
      }
      const real_t pivot = std::sqrt(d);
      L[j * m + j] = pivot;
      for (int64_t i = j + 1; i < m; ++i) {
        T s = D[i] * G[i * ld + j] * D[j];
        for (int64_t q = 0; q < j; ++q) s -= L[i * m + q] * conj_of(L[j * m + q]);
        L[i * m + j] = s / pivot;
      }
    }
    // Its inverse by forward substitution, column by column of the identity.
    std::fill(inverse.begin(), inverse.end(), T{});
    for (int64_t c = 0; c < m; ++c) {
      for (int64_t i = c; i < m; ++i) {
        T s = i == c ? T(1) : T{};
        for (int64_t q = c; q < i; ++q) s -= L[i * m + q] * inverse[q * m + c];
        inverse[i * m + c] = s / L[i * m + i];
      }
    }
    real_t factor_norm = 0, inverse_norm = 0;
    for (int64_t i = 0; i < m * m; ++i) {
      factor_norm += squared_abs(L[i]);
      inverse_norm += squared_abs(inverse[i]);
    }
    a.bound[p] = std::sqrt(factor_norm) * std::sqrt(inverse_norm);
    a.info[p] = status;
    T* R = a.R + p * m * m;
    T* RDH = a.RDH + p * m * m;
    for (int64_t i = 0; i < m; ++i) {
      for (int64_t j = 0; j < m; ++j) {
        R[i * m + j] = L[i * m + j];
        RD[i * m + j] = inverse[i * m + j] * D[j];
      }
    }
    for (int64_t i = 0; i < m; ++i) {
      for (int64_t j = 0; j < m; ++j) RDH[i * m + j] = conj_of(RD[j * m + i]);
    }
    // projected = RD·H·RDᴴ, row by row (the inner loops run along contiguous rows).
    T* projected = a.projected + p * m * m;
    for (int64_t i = 0; i < m; ++i) {
      T* out = RDH_H.data() + i * m;
      std::fill(out, out + m, T{});
      for (int64_t q = 0; q < m; ++q) {
        const T r = RD[i * m + q];
        const T* h = H + q * ld;
        for (int64_t j = 0; j < m; ++j) out[j] += r * h[j];
      }
    }
    for (int64_t i = 0; i < m; ++i) {
      T* out = projected + i * m;
      std::fill(out, out + m, T{});
      for (int64_t q = 0; q < m; ++q) {
        const T r = RDH_H[i * m + q];
        const T* h = RDH + q * m;
        for (int64_t j = 0; j < m; ++j) out[j] += r * h[j];
      }
    }
  }
}

template <typename T>
TARVEL_INLINE void gram_chunk(const T* S, const T* AS, int64_t n, int64_t ld, int64_t m, T* G,
                              T* H, int64_t begin, int64_t end) {
  for (int64_t p = begin; p < end; ++p) {
    const T* s = S + p * n * ld;
    const T* as = AS + p * n * ld;
    for (int64_t q = 0; q < m; ++q) {
      for (int64_t c = 0; c < m; ++c) {
        T g{}, h{};
        for (int64_t i = 0; i < n; ++i) {
          g += conj_of(s[i * ld + q]) * s[i * ld + c];
          h += conj_of(s[i * ld + q]) * as[i * ld + c];
        }
        G[(p * m + q) * m + c] = g;
        H[(p * m + q) * m + c] = h;
      }
    }
  }
}

// C[:, :k] = RDH·Z[:, :k] and C[:, k:2k] = (RDH·Z[:, k:])·Q for one chunk; Z (r, m, m) and Q
// (r, m − k, k) with any strides, RDH (r, m, m) and C (r, m, 2k) contiguous.
template <typename T>
TARVEL_INLINE void coefficients_chunk(const T* RDH, const at::Tensor& Z, const at::Tensor& Q,
                                      int64_t k, T* C) {
  const int64_t r = Z.size(0), m = Z.size(-1), k2 = 2 * k, rest = m - k;
  const T* z = Z.data_ptr<T>();
  const T* q = Q.data_ptr<T>();
  const int64_t z0 = Z.stride(0), z1 = Z.stride(1), z2 = Z.stride(2);
  const int64_t q0 = Q.stride(0), q1 = Q.stride(1), q2 = Q.stride(2);
  std::vector<T> tail(static_cast<size_t>(rest));
  for (int64_t p = 0; p < r; ++p) {
    const T* rdh = RDH + p * m * m;
    const T* zp = z + p * z0;
    const T* qp = q + p * q0;
    T* c = C + p * m * k2;
    for (int64_t i = 0; i < m; ++i) {
      for (int64_t j = 0; j < k; ++j) {
        T s{};
        for (int64_t l = 0; l < m; ++l) s += rdh[i * m + l] * zp[l * z1 + j * z2];
        c[i * k2 + j] = s;
      }
      for (int64_t j = 0; j < rest; ++j) {
        T s{};
        for (int64_t l = 0; l < m; ++l) s += rdh[i * m + l] * zp[l * z1 + (k + j) * z2];
        tail[j] = s;
      }
      for (int64_t j = 0; j < k; ++j) {
        T s{};
        for (int64_t l = 0; l < rest; ++l) s += tail[l] * qp[l * q1 + j * q2];
        c[i * k2 + k + j] = s;
      }
    }
  }
}

}  // namespace

void coefficients(const at::Tensor& RDH, const at::Tensor& Z, const at::Tensor& Q, int64_t k,
                  const at::Tensor& C) {
  AT_DISPATCH_FLOATING_AND_COMPLEX_TYPES(C.scalar_type(), "lobpcg_coefficients", [&] {
    scalar_t* c = C.data_ptr<scalar_t>();
    run_widest([&](auto) TARVEL_LAMBDA_INLINE {
      coefficients_chunk(RDH.data_ptr<scalar_t>(), Z, Q, k, c);
    });
  });
}

bool applicable(const at::Tensor& A, int64_t k) {
  return A.device().is_cpu() && A.dim() == 3 && A.is_contiguous() && !A.is_conj() &&
         !A.is_neg() && k >= 1 && k <= kWidestBlock &&
         (at::isFloatingType(A.scalar_type()) || at::isComplexType(A.scalar_type())) &&
         A.scalar_type() != at::kHalf && A.scalar_type() != at::kBFloat16 &&
         A.scalar_type() != at::kComplexHalf;
}

void products(const MatrixSource& A, const at::Tensor& S, const at::Tensor& AS,
              const at::Tensor& ST_S, const at::Tensor& ST_AS, const at::Tensor& R, int64_t k,
              bool project, bool w_only) {
  AT_DISPATCH_FLOATING_AND_COMPLEX_TYPES(S.scalar_type(), "lobpcg_products", [&] {
    const ProductsArgs<scalar_t> args{&A.A, A.far, &S, &AS, A.A.data_ptr<scalar_t>(),
                                      A.far ? A.far->data_ptr<scalar_t>() : nullptr, A.rows,
                                      A.far ? A.far_rows : nullptr,
                                      S.data_ptr<scalar_t>(),  AS.data_ptr<scalar_t>(),
                                      ST_S.data_ptr<scalar_t>(), ST_AS.data_ptr<scalar_t>(),
                                      R.data_ptr<scalar_t>(),  S.size(1), k, project,
                                      w_only ? 2 * k : 0};
    for_member_chunks(S.size(0), S.device(), [&](int64_t begin, int64_t end) {
      run_widest([&](auto) TARVEL_LAMBDA_INLINE { products_chunk(args, begin, end); });
    });
  });
}

void update(const at::Tensor& S, const at::Tensor& AS, const at::Tensor& C,
            const at::Tensor& Theta, const at::Tensor& R, int64_t k) {
  AT_DISPATCH_FLOATING_AND_COMPLEX_TYPES(S.scalar_type(), "lobpcg_update", [&] {
    const UpdateArgs<scalar_t> args{S.data_ptr<scalar_t>(),     AS.data_ptr<scalar_t>(),
                                    C.data_ptr<scalar_t>(),     Theta.data_ptr<scalar_t>(),
                                    R.data_ptr<scalar_t>(),     S.size(1), k};
    for_member_chunks(S.size(0), S.device(), [&](int64_t begin, int64_t end) {
      run_widest([&](auto) TARVEL_LAMBDA_INLINE {
        // The block width as a constant, so that each new row is summed in registers.
        switch (k) {
          case 1: update_chunk<1>(args, begin, end); break;
          case 2: update_chunk<2>(args, begin, end); break;
          case 3: update_chunk<3>(args, begin, end); break;
          default: update_chunk<4>(args, begin, end); break;
        }
      });
    });
  });
}

void converged(const at::Tensor& R, const at::Tensor& S, const at::Tensor& Theta,
               const at::Tensor& A_norm, int64_t k, double tolerance,
               std::vector<char>& passed) {
  const int64_t w = S.size(0);
  passed.assign(static_cast<size_t>(w), 0);
  AT_DISPATCH_FLOATING_AND_COMPLEX_TYPES(S.scalar_type(), "lobpcg_converged", [&] {
    using real_t = typename RealOf<scalar_t>::type;
    const scalar_t* r = R.data_ptr<scalar_t>();
    const scalar_t* s = S.data_ptr<scalar_t>();
    const scalar_t* theta = Theta.data_ptr<scalar_t>();
    const real_t* norm = A_norm.data_ptr<real_t>();
    const int64_t n = S.size(1);
    for_member_chunks(w, S.device(), [&](int64_t begin, int64_t end) {
      run_widest([&](auto) TARVEL_LAMBDA_INLINE {
        converged_chunk(r, s, theta, norm, n, k, tolerance, passed.data(), begin, end);
      });
    });
  });
}

void factor(const at::Tensor& G, const at::Tensor& H, int64_t m, const at::Tensor& R,
            const at::Tensor& info, const at::Tensor& RDH, const at::Tensor& projected,
            const at::Tensor& bound) {
  AT_DISPATCH_FLOATING_AND_COMPLEX_TYPES(G.scalar_type(), "lobpcg_factor", [&] {
    using real_t = typename RealOf<scalar_t>::type;
    const FactorArgs<scalar_t> args{G.data_ptr<scalar_t>(),   H.data_ptr<scalar_t>(),
                                    G.size(-1),               m,
                                    R.data_ptr<scalar_t>(),   info.data_ptr<int>(),
                                    RDH.data_ptr<scalar_t>(), projected.data_ptr<scalar_t>(),
                                    bound.data_ptr<real_t>()};
    for_member_chunks(G.size(0), G.device(), [&](int64_t begin, int64_t end) {
      run_widest([&](auto) TARVEL_LAMBDA_INLINE { factor_chunk(args, begin, end); });
    });
  });
}

bool some_well_conditioned(const at::Tensor& info, const at::Tensor& bound, double threshold) {
  const int* status = info.data_ptr<int>();
  bool some = false;
  AT_DISPATCH_FLOATING_TYPES(bound.scalar_type(), "lobpcg_some_well_conditioned", [&] {
    const scalar_t* b = bound.data_ptr<scalar_t>();
    for (int64_t p = 0; p < bound.numel() && !some; ++p) {
      // NaN <= threshold is false.
      some = status[p] == 0 && b[p] <= threshold;
    }
  });
  return some;
}

at::Tensor unusable(const at::Tensor& info, const at::Tensor& bound, const at::Tensor& projected,
                    double limit) {
  const int64_t w = bound.numel();
  at::Tensor flags = at::empty({w}, info.options().dtype(at::kBool));
  bool* out = flags.data_ptr<bool>();
  const int* status = info.data_ptr<int>();
  AT_DISPATCH_FLOATING_AND_COMPLEX_TYPES(projected.scalar_type(), "lobpcg_unusable", [&] {
    using real_t = typename RealOf<scalar_t>::type;
    const real_t* b = bound.data_ptr<real_t>();
    // Real and imaginary parts alike: an entry is finite when both are.
    const real_t* entries = reinterpret_cast<const real_t*>(projected.data_ptr<scalar_t>());
    const int64_t per_member = projected.numel() / std::max<int64_t>(w, 1) *
                               (c10::is_complex<scalar_t>::value ? 2 : 1);
    for (int64_t p = 0; p < w; ++p) {
      bool bad = status[p] != 0 || !std::isfinite(b[p]) || b[p] > limit;
      for (int64_t e = 0; e < per_member && !bad; ++e) {
        bad = !std::isfinite(entries[p * per_member + e]);
      }
      out[p] = bad;
    }
  });
  return flags;
}

void gram(const at::Tensor& S, const at::Tensor& AS, int64_t m, const at::Tensor& G,
          const at::Tensor& H) {
  AT_DISPATCH_FLOATING_AND_COMPLEX_TYPES(S.scalar_type(), "lobpcg_gram", [&] {
    const scalar_t* s = S.data_ptr<scalar_t>();
    const scalar_t* as = AS.data_ptr<scalar_t>();
    scalar_t* g = G.data_ptr<scalar_t>();
    scalar_t* h = H.data_ptr<scalar_t>();
    const int64_t n = S.size(1), ld = S.size(2);
    for_member_chunks(S.size(0), S.device(), [&](int64_t begin, int64_t end) {
      run_widest([&](auto) TARVEL_LAMBDA_INLINE {
        gram_chunk(s, as, n, ld, m, g, h, begin, end);
      });
    });
  });
}

}  // namespace tarvel::members
