// Kernels of the AVX set (level 2) other than the level-3 ones: 256-bit AVX
// without FMA, every product rounded before it is added.
//
// The auxiliary, random-stream and B-side packing kernels are also the AVX2
// set's: that set holds a second instance of the same code, compiled in its
// own folder. They are templates over the kernel-set number, instantiated
// for set 2 here and for set 3 in kernels/avx2/.
#pragma once
#include <cstdint>

template <int Set>
struct avx_aux {
  static double dmaxabs_avx(int64_t n, const double* x);
  static void dcolsum_abs_avx(int64_t m, int64_t n, const double* A, int64_t lda, double* s);
  static void drowsum_abs_avx(int64_t m, int64_t n, const double* A, int64_t lda, double* s);
  static uint32_t sxor_check_avx(int64_t m, int64_t n, const float* A, int64_t lda);
  static void dcopy_avx(int64_t n, const double* x, double* y);
  static void dadd_avx(int64_t n, const double* x, double* y);
  static void sscal_avx(int64_t n, float* x, float alpha);
  static void sger_sub_avx(int64_t m, int64_t n, const float* x, const float* y, float* A,
                           int64_t lda);
  static void d2s_copy_avx(int64_t m, int64_t n, const double* A, int64_t lda, float* B,
                           int64_t ldb);
  static void mem_touch_avx(int64_t n, void* buf);
};

template <int Set>
struct avx_rand {
  static void srand_fill_avx(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add,
                             float* x);
  static void drand_fill_avx(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add,
                             double* x);
  static void srand_axpy_avx(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add,
                             float* y, float alpha);
  static void drand_axpy_avx(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add,
                             double* y, double alpha);
};

template <int Set>
struct avx_pack {
  static void pack_b_avx(int64_t k, int64_t n, const float* B, int64_t ldb, float* dst);
};

extern template struct avx_aux<2>;
extern template struct avx_aux<3>;
extern template struct avx_rand<2>;
extern template struct avx_rand<3>;
extern template struct avx_pack<2>;
extern template struct avx_pack<3>;

void pack_a_avx(int64_t k, int64_t m, const float* A, int64_t lda, float* dst);

void dgemv_sub_avx(int64_t m, int64_t n, const double* A, int64_t lda, const double* x, double* y);
void dgemv_neg_avx(int64_t m, int64_t n, const double* A, int64_t lda, const double* x, double* y);
void sdgemv_sub_avx(int64_t m, int64_t n, const float* A, int64_t lda, const double* x, double* y);
