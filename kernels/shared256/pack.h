// Body of the AVX-set B-side packer (8 x 4 transposes in 256-bit registers);
// included by the AVX set and the AVX2 set.
#pragma once
#include "kernels/avx/kernels.h"
#include "kernels/pack_impl.h"

template <int Set>
void avx_pack<Set>::pack_b_avx(int64_t k, int64_t n, const float* B, int64_t ldb, float* dst) {
  pack_b_slivers<true>(k, n, B, ldb, dst);
}
