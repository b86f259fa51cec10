// The four-step negated multiply-add V4FNMADDPS behind one interface, in two
// forms the update kernel is instanced over:
//
//   Q::nmadd4(acc, x0, x1, x2, x3, q)  acc - x0*q[0] - x1*q[1] - x2*q[2]
//                                      - x3*q[3], the four steps in this
//                                      order, each rounded once; q is a quad
//                                      of four floats in memory
//
// quad_real issues the instruction itself and exists only in a translation
// unit built for AVX512_4FMAPS; quad_soft issues the same four steps as
// fused multiply-adds with the scalars broadcast from memory (no register
// holds B). Both give the same bits, so which one runs never changes a
// result.
#pragma once
#include <immintrin.h>

namespace krt_fmaps {

#define KRT_FMAPS_INLINE inline __attribute__((always_inline))
// Lambdas of the unrolled loops, inlined like the functions they stand in.
#define KRT_FMAPS_ALWAYS __attribute__((always_inline))

struct quad_soft {
  static KRT_FMAPS_INLINE __m512 nmadd4(__m512 acc, __m512 x0, __m512 x1, __m512 x2, __m512 x3,
                                        const float* q) {
    acc = _mm512_fnmadd_ps(x0, _mm512_set1_ps(q[0]), acc);
    acc = _mm512_fnmadd_ps(x1, _mm512_set1_ps(q[1]), acc);
    acc = _mm512_fnmadd_ps(x2, _mm512_set1_ps(q[2]), acc);
    return _mm512_fnmadd_ps(x3, _mm512_set1_ps(q[3]), acc);
  }
};

#ifdef __AVX5124FMAPS__
// The instruction reads its four registers as one block of four numbered
// from a multiple of four. Held in zmm28 to zmm31 at every use, the tile's A
// registers are that block and the 28 accumulators keep zmm0 to zmm27; the
// compiler's own intrinsic copies the four into a fresh block at each use
// and spills the tile.
struct quad_real {
  static KRT_FMAPS_INLINE __m512 nmadd4(__m512 acc, __m512 x0, __m512 x1, __m512 x2, __m512 x3,
                                        const float* q) {
    register __m512 r0 asm("zmm28") = x0;
    register __m512 r1 asm("zmm29") = x1;
    register __m512 r2 asm("zmm30") = x2;
    register __m512 r3 asm("zmm31") = x3;
    asm("v4fnmaddps %[q], %[r0], %[acc]"
        : [acc] "+v"(acc)
        : [q] "m"(*reinterpret_cast<const __m128*>(q)), [r0] "v"(r0), "v"(r1), "v"(r2), "v"(r3));
    return acc;
  }
};
#endif

}  // namespace krt_fmaps
