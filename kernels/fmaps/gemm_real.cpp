// Built for AVX512_4FMAPS when the compiler takes the flag; empty otherwise.
#ifdef __AVX5124FMAPS__
#include "kernels/fmaps/level3.h"
#include "kernels/fmaps/tile.h"

void gemm_sub_4fmaps_real(int64_t m, int64_t n, int64_t k, const float* Ap, const float* Bp,
                          float* C, int64_t ldc) {
  krt_fmaps::gemm<krt_fmaps::quad_real>(m, n, k, Ap, Bp, C, ldc);
}
#endif
