/*
 * Instances the whole update kernel over quad_soft, the fused multiply-add form chosen wherever
 * the instruction is unavailable.
 */
#include "kernels/fmaps/level3.h"
#include "kernels/fmaps/tile.h"

void gemm_sub_4fmaps_soft(int64_t m, int64_t n, int64_t k, const float* Ap, const float* Bp,
                          float* C, int64_t ldc) {
  krt_fmaps::gemm<krt_fmaps::quad_soft>(m, n, k, Ap, Bp, C, ldc);
}
