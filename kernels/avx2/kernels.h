// Kernels of the AVX2 set (level 4) of its own: AVX with FMA, every product
// of the matrix-vector kernels one fused multiply-add. Its auxiliary,
// random-stream and B-side packing kernels are its own instances of the AVX
// set's code (avx_aux<3>, avx_rand<3>, avx_pack<3>).
#pragma once
#include <cstdint>

#include "kernels/avx/kernels.h"

void pack_a_avx2(int64_t k, int64_t m, const float* A, int64_t lda, float* dst);

void dgemv_sub_avx2(int64_t m, int64_t n, const double* A, int64_t lda, const double* x, double* y);
void dgemv_neg_avx2(int64_t m, int64_t n, const double* A, int64_t lda, const double* x, double* y);
void sdgemv_sub_avx2(int64_t m, int64_t n, const float* A, int64_t lda, const double* x,
                     double* y);
