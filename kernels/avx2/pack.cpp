/*
 * Instantiates the shared B-side packers for AVX2; A is packed in 24-row slivers.
 */
#include "kernels/avx/pack_shared.h"
#include "kernels/avx2/kernels.h"

template struct avx_pack<3>;

void pack_a_avx2(int64_t k, int64_t m, const float* A, int64_t lda, float* dst) {
  pack_a_slivers<24, 8>(k, m, A, lda, dst);
}
