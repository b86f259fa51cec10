#include "kernels/shared256/pack.h"
#include "kernels/avx/kernels.h"

template struct avx_pack<2>;

[[gnu::noinline]] void pack_a_avx(int64_t k, int64_t m, const float* A, int64_t lda, float* dst) {
  pack_a_slivers<16, 8>(k, m, A, lda, dst);
}
// The update path's packs are the same single-precision format. (The
// packer stays out of line, so that its sliver loop is inlined once.)
void pack_a_upd_avx(int64_t k, int64_t m, const float* A, int64_t lda, void* dst) {
  pack_a_avx(k, m, A, lda, static_cast<float*>(dst));
}
