/*
 * Runs the AVX2 set's 24 x 4 fused tile update over packed A and B panels into C.
 */
#include "kernels/level3_sweep.h"
#include "kernels/avx2/level3.h"
#include "kernels/avx2/tile.h"

void gemm_sub_avx2(int64_t m, int64_t n, int64_t k, const float* Ap, const float* Bp, float* C,
              int64_t ldc) {
  krt_level3::GemmOp<krt_avx2::Set> op{k, Ap, Bp, C, ldc};
  krt_level3::sweep<krt_avx2::Set::mr>(op, m, n);
}
