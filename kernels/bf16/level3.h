// Level-3 kernel of this set: the trailing update on bf16 packs.
#pragma once
#include <cstdint>

// C := C - A*B on the m x n block C, A and B as pack_a_upd_bf16 and
// pack_b_upd_bf16 wrote them for the same m, n and k: pair dot products
// summed in single precision, subtracted from C once. Reads nothing outside
// the two packs and the block.
void gemm_sub_upd_bf16(int64_t m, int64_t n, int64_t k, const void* Ap, const void* Bp, float* C,
                       int64_t ldc);
