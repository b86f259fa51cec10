// Kernels of the AVX512 set (level 8): the 48 x 8 single-precision packers.
//
// The packers use AVX-512F for full 16-element runs and VEX-encoded AVX for
// the narrower pieces.
#pragma once
#include <cstdint>

// Packed A panel: row slivers of 48, then 32, 16, 8, 4, 2, 1 rows; packed B
// panel: column slivers of 8, then 4, 2, 1 columns.
void pack_a_avx512(int64_t k, int64_t m, const float* A, int64_t lda, float* dst);
void pack_b_avx512(int64_t k, int64_t n, const float* B, int64_t ldb, float* dst);
