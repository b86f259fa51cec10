/*
 * Routes this set's tile update and its update-path entry to the shared level-3 templates,
 * instantiated on krt_avx512::Set.
 */
#include "kernels/avx512/level3.h"
#include "kernels/avx512/tile.h"
#include "kernels/level3_sweep.h"

void gemm_sub_avx512(int64_t m, int64_t n, int64_t k, const float* Ap, const float* Bp, float* C,
                     int64_t ldc) {
  krt_level3::gemm_sub<krt_avx512::Set>(m, n, k, Ap, Bp, C, ldc);
}

// The update path's form is this set's single-precision pack.
void gemm_sub_upd_avx512(int64_t m, int64_t n, int64_t k, const void* Ap, const void* Bp, float* C,
                         int64_t ldc) {
  // This is the same call as gemm_sub, but it takes untyped pack pointers.
  krt_level3::gemm_sub_upd<krt_avx512::Set>(m, n, k, Ap, Bp, C, ldc);
}
