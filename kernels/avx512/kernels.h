// Kernels of the AVX512 set (level 8) other than the level-3 ones: the
// 48 x 8 single-precision packers, the 512-bit random-stream kernels, and
// this set's instances of the auxiliary and matrix-vector kernels every
// AVX-512 level shares (avx512_aux<6>, avx512_gemv<6>).
//
// The packers use AVX-512F for full 16-element runs and VEX-encoded AVX for
// the narrower pieces. The random streams also use AVX-512DQ (64-bit lane
// products, unsigned 64-bit to double conversion), AVX-512VL (the masked
// eight-float store) and AVX-512BW, which level selection does not test.
#pragma once
#include <cstdint>

#include "kernels/shared512/kernels.h"

extern template struct avx512_aux<6>;
extern template struct avx512_gemv<6>;

// Packed A panel: row slivers of 48, then 32, 16, 8, 4, 2, 1 rows; packed B
// panel: column slivers of 8, then 4, 2, 1 columns.
void pack_a_avx512(int64_t k, int64_t m, const float* A, int64_t lda, float* dst);
void pack_b_avx512(int64_t k, int64_t n, const float* B, int64_t ldb, float* dst);
// The update path's packs are the same single-precision panels.
void pack_a_upd_avx512(int64_t k, int64_t m, const float* A, int64_t lda, void* dst);
void pack_b_upd_avx512(int64_t k, int64_t n, const float* B, int64_t ldb, void* dst);

// 64 generator lanes: they read all 65 entries of both jump tables.
void srand_fill_avx512(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add, float* x);
void drand_fill_avx512(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add, double* x);
void srand_axpy_avx512(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add, float* y,
                       float alpha);
void drand_axpy_avx512(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add, double* y,
                       double alpha);
