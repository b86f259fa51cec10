// The auxiliary and matrix-vector kernels that every AVX-512 level installs.
// Their bodies are written once in this folder and instantiated by each set
// in its own folder, with its own flags, so each set's symbols stay its own
// (avx512_aux<4> is the many-core set's copy). Only AVX-512 Foundation is
// used at 512 bits; 256- and 128-bit pieces use the AVX, AVX2 and FMA
// encodings, so nothing needs AVX-512VL, DQ or BW.
#pragma once
#include <cstdint>

template <int Set>
struct avx512_aux {
  static double dmaxabs_avx512(int64_t n, const double* x);
  static void dcolsum_abs_avx512(int64_t m, int64_t n, const double* A, int64_t lda, double* s);
  static void drowsum_abs_avx512(int64_t m, int64_t n, const double* A, int64_t lda, double* s);
  static uint32_t sxor_check_avx512(int64_t m, int64_t n, const float* A, int64_t lda);
  static void dcopy_avx512(int64_t n, const double* x, double* y);
  static void dadd_avx512(int64_t n, const double* x, double* y);
  static void sscal_avx512(int64_t n, float* x, float alpha);
  static void sger_sub_avx512(int64_t m, int64_t n, const float* x, const float* y, float* A,
                              int64_t lda);
  static void d2s_copy_avx512(int64_t m, int64_t n, const double* A, int64_t lda, float* B,
                              int64_t ldb);
  static void mem_touch_avx512(int64_t n, void* buf);
};

template <int Set>
struct avx512_gemv {
  static void dgemv_sub_avx512(int64_t m, int64_t n, const double* A, int64_t lda, const double* x,
                               double* y);
  static void dgemv_neg_avx512(int64_t m, int64_t n, const double* A, int64_t lda, const double* x,
                               double* y);
  static void sdgemv_sub_avx512(int64_t m, int64_t n, const float* A, int64_t lda, const double* x,
                                double* y);
};
