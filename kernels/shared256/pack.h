// Body of the 256-bit B-side packer (8 x 4 transposes in 256-bit
// registers); the AVX and AVX2 sets each instantiate their own copy.
#pragma once
#include "kernels/pack_impl.h"
#include "kernels/shared256/kernels.h"

template <int Set>
void avx_pack<Set>::pack_b_avx(int64_t k, int64_t n, const float* B, int64_t ldb, float* dst) {
  pack_b_slivers<true>(k, n, B, ldb, dst);
}

// The update path's packs are the same single-precision format. (The
// packer stays out of line, so that its sliver loop is inlined once.)
template <int Set>
void avx_pack<Set>::pack_b_upd_avx(int64_t k, int64_t n, const float* B, int64_t ldb, void* dst) {
  pack_b_avx(k, n, B, ldb, static_cast<float*>(dst));
}
