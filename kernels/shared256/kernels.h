// The 256-bit kernels the AVX and AVX2 sets share: auxiliary, random-stream
// and B-side packing kernels. They are templates over the kernel-set number,
// so that each set instantiates its own copy in its own folder, built with
// that set's flags, under symbols of its own (set 2 in kernels/avx/, set 3 in
// kernels/avx2/). The bodies are in aux.h, rand.h and pack.h beside this.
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
  [[gnu::noinline]] static void pack_b_avx(int64_t k, int64_t n, const float* B, int64_t ldb,
                                           float* dst);
  static void pack_b_upd_avx(int64_t k, int64_t n, const float* B, int64_t ldb, void* dst);
};
