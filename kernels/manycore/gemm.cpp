/*
 * Both update entries hand their arguments straight to the shared level-3 sweep on
 * krt_manycore::Set, computing C := C - Ap*Bp over 16 x 28 register tiles.
 */
#include "kernels/level3_sweep.h"
#include "kernels/manycore/level3.h"
#include "kernels/manycore/tile.h"

void gemm_sub_avx512_trq(int64_t m, int64_t n, int64_t k, const float* Ap, const float* Bp,
                         float* C, int64_t ldc) {
  krt_level3::gemm_sub<krt_manycore::Set>(m, n, k, Ap, Bp, C, ldc);
}

// The update path's form is this set's single-precision pack.
void gemm_sub_upd_avx512_trq(int64_t m, int64_t n, int64_t k, const void* Ap, const void* Bp,
                             float* C, int64_t ldc) {
  // Set declares no form, so form_of yields fp32 and Ap, Bp are read as floats.
  krt_level3::gemm_sub_upd<krt_manycore::Set>(m, n, k, Ap, Bp, C, ldc);
}
