// Kernels of the many-core AVX-512 set (level 16): processors with AVX-512
// Foundation but without AVX-512VL, DQ or BW. Its auxiliary and
// matrix-vector kernels are its own instances of the code every AVX-512
// level shares (kernels/shared512/), its random streams its instance of the
// 256-bit sets' two-lane streams (kernels/shared256/); its packers build the
// 16-row A form and the 28-column B form of its 16 x 28 register tiles
// (level-3 kernels in level3.h).
#pragma once
#include <cstdint>

#include "kernels/shared256/kernels.h"
#include "kernels/shared512/kernels.h"

extern template struct avx512_aux<4>;
extern template struct avx512_gemv<4>;
extern template struct avx_rand<4>;

void pack_a_avx512_trq(int64_t k, int64_t m, const float* A, int64_t lda, float* dst);
void pack_b_avx512_trq(int64_t k, int64_t n, const float* B, int64_t ldb, float* dst);
// The same packs behind the update path's untyped slots.
void pack_a_upd_avx512_trq(int64_t k, int64_t m, const float* A, int64_t lda, void* dst);
void pack_b_upd_avx512_trq(int64_t k, int64_t n, const float* B, int64_t ldb, void* dst);
