// Kernels of the SSE4_2 set (level 1) other than the level-3 ones: 128-bit
// SSE2/SSE3 operations, every product rounded before it is added.
#pragma once
#include <cstdint>

double dmaxabs_sse(int64_t n, const double* x);
// fanout.cpp splits this by columns, advancing A by s * lda and s by s, so s receives one entry
// per column.
void dcolsum_abs_sse(int64_t m, int64_t n, const double* A, int64_t lda, double* s);
// This one is split by rows instead: A and s advance by the same row offset.
void drowsum_abs_sse(int64_t m, int64_t n, const double* A, int64_t lda, double* s);
uint32_t sxor_check_sse(int64_t m, int64_t n, const float* A, int64_t lda);
void dcopy_sse(int64_t n, const double* x, double* y);
void dadd_sse(int64_t n, const double* x, double* y);
void sscal_sse(int64_t n, float* x, float alpha);
void sger_sub_sse(int64_t m, int64_t n, const float* x, const float* y, float* A, int64_t lda);
// Narrows the double block A into float B; callers split it by columns, and each matrix advances
// by its own leading dimension.
void d2s_copy_sse(int64_t m, int64_t n, const double* A, int64_t lda, float* B, int64_t ldb);
// n counts 128-byte blocks (32 floats) of buf, as KRT_mem_touch_rate_task computes it.
void mem_touch_sse(int64_t n, void* buf);

void srand_fill_sse(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add, float* x);
void drand_fill_sse(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add, double* x);
void srand_axpy_sse(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add, float* y,
                    float alpha);
void drand_axpy_sse(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add, double* y,
                    double alpha);

void pack_a_sse(int64_t k, int64_t m, const float* A, int64_t lda, float* dst);
void pack_b_sse(int64_t k, int64_t n, const float* B, int64_t ldb, float* dst);
// The update packs take void* so that the table slot is not tied to one element type; here they
// write the same float layout as pack_a_sse and pack_b_sse.
void pack_a_upd_sse(int64_t k, int64_t m, const float* A, int64_t lda, void* dst);
void pack_b_upd_sse(int64_t k, int64_t n, const float* B, int64_t ldb, void* dst);

void dgemv_sub_sse(int64_t m, int64_t n, const double* A, int64_t lda, const double* x, double* y);
void dgemv_neg_sse(int64_t m, int64_t n, const double* A, int64_t lda, const double* x, double* y);
// A is float while x and y are double.
void sdgemv_sub_sse(int64_t m, int64_t n, const float* A, int64_t lda, const double* x, double* y);
