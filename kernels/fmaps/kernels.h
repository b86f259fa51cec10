// Kernels of the 4FMAPS set's quad-grouped path other than the update: the
// B-side packer. Plain AVX, so it runs wherever the set's processors do.
#pragma once
#include <cstdint>

// The k x n block at B as a quad-grouped B panel at dst: column slivers of
// 28, then 16, 8, 4, 2, 1 for the bits of n mod 28; inside a sliver of width
// w starting at column j0 (float k*j0 of the panel), quad blocks of four k
// values with each column's four values together, then a pair block when
// k mod 4 is 2 or 3 and a single block when k is odd:
//   B(kb + r, j0 + j) at k*j0 + kb*w + h*j + r   (block of height h at kb).
// Exactly k*n floats, copied bit for bit; k = 0 or n <= 0 touches nothing.
void pack_b_4fmaps(int64_t k, int64_t n, const float* B, int64_t ldb, float* dst);
