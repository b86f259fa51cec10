// Kernels of the AVX512 set (level 8): the 48 x 8 single-precision packers
// and the 512-bit random-stream kernels.
//
// The packers use AVX-512F for full 16-element runs and VEX-encoded AVX for
// the narrower pieces. The random streams also use AVX-512DQ (64-bit lane
// products, unsigned 64-bit to double conversion), AVX-512VL (the masked
// eight-float store) and AVX-512BW, which level selection does not test.
#pragma once
#include <cstdint>

// Packed A panel: row slivers of 48, then 32, 16, 8, 4, 2, 1 rows; packed B
// panel: column slivers of 8, then 4, 2, 1 columns.
void pack_a_avx512(int64_t k, int64_t m, const float* A, int64_t lda, float* dst);
void pack_b_avx512(int64_t k, int64_t n, const float* B, int64_t ldb, float* dst);

// 64 generator lanes: they read all 65 entries of both jump tables.
void srand_fill_avx512(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add, float* x);
void drand_fill_avx512(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add, double* x);
void srand_axpy_avx512(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add, float* y,
                       float alpha);
void drand_axpy_avx512(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add, double* y,
                       double alpha);
