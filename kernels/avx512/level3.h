// Level-3 kernels of this set on the 48 x 8 register tile: the update (also
// as the update path's typed entry, on the same single-precision packs) and
// the fused triangular solves. Every load stays inside the operands.
#pragma once
#include <cstdint>

void gemm_sub_avx512(int64_t m, int64_t n, int64_t k, const float* Ap, const float* Bp, float* C,
                     int64_t ldc);
void gemm_sub_upd_avx512(int64_t m, int64_t n, int64_t k, const void* Ap, const void* Bp, float* C,
                         int64_t ldc);
void trsm_llu_pack_avx512(int64_t m, int64_t n, int64_t k, const float* Lp, float* Bp_out, float* B,
                          int64_t ldb);
void trsm_run_pack_avx512(int64_t m, int64_t n, int64_t k, float* Ap_out, const float* Up, float* B,
                          int64_t ldb);
