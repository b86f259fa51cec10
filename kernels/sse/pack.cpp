#include "kernels/pack_impl.h"
#include "kernels/sse/kernels.h"

[[gnu::noinline]] void pack_a_sse(int64_t k, int64_t m, const float* A, int64_t lda, float* dst) {
  pack_a_slivers<8, 4>(k, m, A, lda, dst);
}
[[gnu::noinline]] void pack_b_sse(int64_t k, int64_t n, const float* B, int64_t ldb, float* dst) {
  pack_b_slivers<false>(k, n, B, ldb, dst);
}
// The update path's packs are the same single-precision format. (The
// packer stays out of line, so that its sliver loop is inlined once.)
void pack_a_upd_sse(int64_t k, int64_t m, const float* A, int64_t lda, void* dst) {
  pack_a_sse(k, m, A, lda, static_cast<float*>(dst));
}
void pack_b_upd_sse(int64_t k, int64_t n, const float* B, int64_t ldb, void* dst) {
  pack_b_sse(k, n, B, ldb, static_cast<float*>(dst));
}
