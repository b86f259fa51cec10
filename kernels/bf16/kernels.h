// Kernels of the BF16 set (level 64) of its own: the trailing update packs its
// panels in bf16, two consecutive k values in one 32-bit pair word (the even
// one in the low half), for the pair dot product.
//
// A-panel format of an m x k block: row slivers of 48, then one per set bit
// of the rest (32, 16, 8, 4, 2, 1); a sliver of h rows starting at row r0
// lies at byte 2*k*r0 and holds floor(k/2) pair groups of h pair words, then,
// for odd k, a tail column of h half-words. B-panel format of a k x n block:
// the same with column slivers of 8, 4, 2, 1 and pair words per column, the
// tail being a row. Neither rounds k up: a pack is exactly 2*m*k (2*k*n)
// bytes, so chunks of a panel are placed and sent by that size.
//
// Values are converted by rounding to nearest even, except the odd last k
// value of a one-row A sliver or one-column B sliver (at most one a pack),
// which keeps the upper 16 bits of the single.
#pragma once
#include <cstdint>

void pack_a_upd_bf16(int64_t k, int64_t m, const float* A, int64_t lda, void* dst);
void pack_b_upd_bf16(int64_t k, int64_t n, const float* B, int64_t ldb, void* dst);
