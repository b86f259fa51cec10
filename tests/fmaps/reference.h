// Scalar oracles of the 4FMAPS set's quad-grouped path, written plainly from
// the orders the path fixes. The 16-row A form is the many-core set's A pack,
// which the level-3 oracles already give (ref_pack_a with mr = 16).
#pragma once
#include <xmmintrin.h>

#include <cstdint>

#include "tests/level3/reference.h"

// The quad-grouped B panel of the k x n block B: slivers of 28, then 16, 8,
// 4, 2, 1; inside a sliver quad blocks, then a pair block, then a single
// block, each column's values of a block side by side.
void ref_pack_b_quad(int64_t k, int64_t n, const float* B, int64_t ldb, float* dst);

// C := C + s for the m x n block, s summed from +0.0 by one fused s - a*b per
// k in increasing order (plain column-major A and B).
void ref_gemm_sub_fused(int64_t m, int64_t n, int64_t k, const float* A, int64_t lda,
                        const float* B, int64_t ldb, float* C, int64_t ldc);

// The benchmark's floating-point mode (flush-to-zero, denormals-are-zero,
// every exception masked) for the life of the object.
class bench_fp_mode {
 public:
  bench_fp_mode() : saved_(_mm_getcsr()) { _mm_setcsr(0x9FC0); }
  ~bench_fp_mode() { _mm_setcsr(saved_); }
  bench_fp_mode(const bench_fp_mode&) = delete;
  bench_fp_mode& operator=(const bench_fp_mode&) = delete;

 private:
  unsigned saved_;
};
