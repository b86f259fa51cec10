#include "kernels/avx/pack_shared.h"

template struct avx_pack<2>;

void pack_a_avx(int64_t k, int64_t m, const float* A, int64_t lda, float* dst) {
  pack_a_slivers<16, 8>(k, m, A, lda, dst);
}
