/*
 * Exposes the bf16 trailing update as a plain function by instantiating the shared level-3 update
 * with krt_bf16::Set.
 */
#include "kernels/bf16/level3.h"
#include "kernels/bf16/tile.h"
#include "kernels/level3_sweep.h"

void gemm_sub_upd_bf16(int64_t m, int64_t n, int64_t k, const void* Ap, const void* Bp, float* C,
                       int64_t ldc) {
  krt_level3::gemm_sub_upd<krt_bf16::Set>(m, n, k, Ap, Bp, C, ldc);
}
