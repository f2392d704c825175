#pragma once
// What the hand-vectorized kernels (Eigengrad's fused backward, the per-member LOBPCG loops)
// share. Each kernel body is compiled twice, for CPUs with AVX2 and FMA and for the baseline,
// by inlining it into two entries chosen at run time; every helper it calls is inlined too, so
// that it is compiled for the entry's instruction set.
#include <cstdint>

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

}  // namespace tarvel
