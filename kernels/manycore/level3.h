// Level-3 kernels of the many-core set on 16 x 28 register tiles: the
// update (in both gemm_sub and gemm_sub_upd, on the set's own packs) and
// the two fused solves that write their result a second time as the
// update's next operand.
#pragma once
#include <cstdint>

void gemm_sub_avx512_trq(int64_t m, int64_t n, int64_t k, const float* Ap, const float* Bp,
                         float* C, int64_t ldc);
// The update path's typed entry, on the same single-precision packs.
void gemm_sub_upd_avx512_trq(int64_t m, int64_t n, int64_t k, const void* Ap, const void* Bp,
                             float* C, int64_t ldc);
void trsm_llu_pack_avx512_trq(int64_t m, int64_t n, int64_t k, const float* Lp, float* Bp_out,
                              float* B, int64_t ldb);
void trsm_run_pack_avx512_trq(int64_t m, int64_t n, int64_t k, float* Ap_out, const float* Up,
                              float* B, int64_t ldb);
