// Kernels of the AVX set (level 2) other than the level-3 ones: 256-bit AVX
// without FMA, every product rounded before it is added. The auxiliary,
// random-stream and B-side packing kernels are this set's instances of the
// 256-bit code it shares with the AVX2 set (avx_aux<2>, avx_rand<2>,
// avx_pack<2>).
#pragma once
#include <cstdint>

#include "kernels/shared256/kernels.h"

extern template struct avx_aux<2>;
extern template struct avx_rand<2>;
extern template struct avx_pack<2>;

void pack_a_avx(int64_t k, int64_t m, const float* A, int64_t lda, float* dst);
void pack_a_upd_avx(int64_t k, int64_t m, const float* A, int64_t lda, void* dst);

void dgemv_sub_avx(int64_t m, int64_t n, const double* A, int64_t lda, const double* x, double* y);
void dgemv_neg_avx(int64_t m, int64_t n, const double* A, int64_t lda, const double* x, double* y);
void sdgemv_sub_avx(int64_t m, int64_t n, const float* A, int64_t lda, const double* x, double* y);
