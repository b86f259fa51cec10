/*
 * Runs the AVX set's 16 x 4 tile update over packed A and B panels into C.
 */
#include "kernels/level3_sweep.h"
#include "kernels/avx/level3.h"
#include "kernels/avx/tile.h"

void gemm_sub_avx(int64_t m, int64_t n, int64_t k, const float* Ap, const float* Bp, float* C,
              int64_t ldc) {
  krt_level3::GemmOp<krt_avx::Set> op{k, Ap, Bp, C, ldc};
  krt_level3::sweep<krt_avx::Set::mr>(op, m, n);
}
