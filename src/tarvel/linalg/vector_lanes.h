#pragma once
// What the hand-vectorized kernels (Eigengrad's fused backward, the per-member LOBPCG loops)
// share: vector lanes, the one way they pick their instruction set, and the one way they split
// a batch over threads.
//
// Each kernel body is compiled twice, for CPUs with AVX2 and FMA and for the baseline, by
// inlining it into two entries chosen at run time (run_widest); every helper it calls is
// inlined too, so that it is compiled for the entry's instruction set. The body runs on chunks
// of the batch's members that the threads take from a shared counter (for_member_chunks).
#include <ATen/Parallel.h>
#include <ATen/ThreadLocalState.h>
#include <c10/core/Device.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <type_traits>

#if AT_PARALLEL_OPENMP && !defined(_OPENMP)
#error "at::parallel_for runs serially unless this file is compiled with OpenMP (-fopenmp)"
#endif

#if defined(__GNUC__)
#define TARVEL_INLINE inline __attribute__((always_inline))
#define TARVEL_LAMBDA_INLINE __attribute__((always_inline))
#else
#define TARVEL_INLINE inline
#define TARVEL_LAMBDA_INLINE
#endif

// Whether an AVX2/FMA entry is built (GCC on x86-64); cpu_has_avx2() then says whether this
// CPU runs it. The test is of the instructions, not of the CPU model.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define TARVEL_AVX2_ENTRY 1
#endif

namespace tarvel {

#if defined(__GNUC__)
// W reals in one vector register, with GCC's vector extension: each operation works on all
// lanes, and a scalar operand is broadcast.
template <typename real_t, int64_t W>
struct Lanes {
  typedef real_t type __attribute__((vector_size(W * sizeof(real_t)), aligned(sizeof(real_t))));
};
#else
template <typename real_t, int64_t W>
struct Lanes;
#endif

#ifdef TARVEL_AVX2_ENTRY
inline bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}
#endif

// The width in bytes of one vector register of an entry, passed to the body it runs.
template <int64_t bytes>
using VectorBytes = std::integral_constant<int64_t, bytes>;

#ifdef TARVEL_AVX2_ENTRY
// 32-byte vectors with fused multiply-add.
template <typename Body>
__attribute__((target("avx2,fma"))) decltype(auto) run_avx2(const Body& body) {
  return body(VectorBytes<32>{});
}
#endif

// 16-byte vectors: every x86-64 CPU has them (SSE2); a kernel's wider vectors take two or more
// of them.
template <typename Body>
decltype(auto) run_baseline(const Body& body) {
  return body(VectorBytes<16>{});
}

// Runs body(VectorBytes<b>{}) compiled for the widest vectors this CPU has, b being their width
// in bytes, and returns what it returns. The body is an always-inline lambda
// (`[&](auto vector_bytes) TARVEL_LAMBDA_INLINE { … }`) calling always-inline kernels, so that
// all of it is inlined into the AVX2/FMA entry and into the baseline one. A kernel may size its
// vectors by the entry's width (decltype(vector_bytes)::value) or keep a width of its own, which
// the baseline then holds in several registers.
template <typename Body>
decltype(auto) run_widest(const Body& body) {
#ifdef TARVEL_AVX2_ENTRY
  if (cpu_has_avx2()) return run_avx2(body);
#endif
  return run_baseline(body);
}

// While alive, BLAS and LAPACK calls made on this thread (outside any parallel region) run on
// it alone: they size their teams by the calling thread's OpenMP thread count, which this sets
// to 1 and then restores.
class OneBlasThread {
 public:
  OneBlasThread() : saved_(omp_get_max_threads()) { omp_set_num_threads(1); }
  ~OneBlasThread() { omp_set_num_threads(saved_); }
  OneBlasThread(const OneBlasThread&) = delete;
  OneBlasThread& operator=(const OneBlasThread&) = delete;

 private:
  int saved_;
};

// Runs f(begin, end) over consecutive chunks of the w members of a batch (working LOBPCG
// members, matrices of a batch), each chunk at least `min_chunk` members long except the last:
// in parallel on PyTorch's intra-op threads when there are several chunks and threads on the
// CPU, else once over all of them. Each chunk runs with the caller's thread-local state (grad
// mode, dispatch settings), and BLAS and LAPACK calls made inside a chunk run on that chunk's
// thread alone: for small matrices far faster than one thread team per call, and every member
// gets the arithmetic of a batched call at one thread, whatever the number of threads.
//
// The threads take the chunks from a shared counter, a few per thread, rather than one fixed
// share each: on a shared or virtual machine some cores run markedly slower than others, and
// with fixed shares every step would wait for the slowest. Which chunk a thread runs, and how
// many, is not fixed: f writes each chunk's results into that chunk's own members.
template <typename F>
void for_member_chunks(int64_t w, const at::Device& device, const F& f, int64_t min_chunk = 1) {
  const int64_t threads = at::get_num_threads();
  constexpr int64_t kChunksPerThread = 4;
  const int64_t chunk = std::max<int64_t>(
      std::max<int64_t>(1, min_chunk),
      (w + threads * kChunksPerThread - 1) / (threads * kChunksPerThread));
  if (w <= chunk || !device.is_cpu() || threads == 1 || at::in_parallel_region()) {
    if (device.is_cpu() && threads > 1 && !at::in_parallel_region()) {
      // One chunk on the calling thread: the BLAS under LAPACK would otherwise open a
      // parallel region for every matrix-vector product of a small eigendecomposition, which
      // costs far more than the product (inside the chunks below it runs on its thread alone
      // anyway).
      const OneBlasThread one_thread;
      f(int64_t{0}, w);
    } else {
      f(int64_t{0}, w);
    }
    return;
  }
  const int64_t chunks = (w + chunk - 1) / chunk;
  std::atomic<int64_t> next{0};
  const at::ThreadLocalState state;
  at::parallel_for(0, std::min(threads, chunks), 1, [&](int64_t, int64_t) {
    at::ThreadLocalStateGuard guard(state);
    for (int64_t begin = next.fetch_add(chunk); begin < w; begin = next.fetch_add(chunk)) {
      f(begin, std::min(w, begin + chunk));
    }
  });
}

}  // namespace tarvel
