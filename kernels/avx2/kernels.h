// Kernels of the AVX2 set (level 4) other than the level-3 ones: AVX with
// FMA, every product of the matrix-vector kernels one fused multiply-add. The
// auxiliary, random-stream and B-side packing kernels are this set's
// instances of the 256-bit code it shares with the AVX set (avx_aux<3>,
// avx_rand<3>, avx_pack<3>).
#pragma once
#include <cstdint>

#include "kernels/shared256/kernels.h"

extern template struct avx_aux<3>;
extern template struct avx_rand<3>;
extern template struct avx_pack<3>;

void pack_a_avx2(int64_t k, int64_t m, const float* A, int64_t lda, float* dst);
void pack_a_upd_avx2(int64_t k, int64_t m, const float* A, int64_t lda, void* dst);

void dgemv_sub_avx2(int64_t m, int64_t n, const double* A, int64_t lda, const double* x, double* y);
void dgemv_neg_avx2(int64_t m, int64_t n, const double* A, int64_t lda, const double* x, double* y);
void sdgemv_sub_avx2(int64_t m, int64_t n, const float* A, int64_t lda, const double* x, double* y);
