// Built with FMA, so std::fma is the processor's single-rounding instruction
// and follows the floating-point mode exactly as the kernels do.
#include "tests/fmaps/reference.h"

#include <cmath>

void ref_pack_b_quad(int64_t k, int64_t n, const float* B, int64_t ldb, float* dst) {
  const int64_t quads_end = k / 4 * 4;
  for (const Sliver& sl : ref_slivers(n, 28)) {
    float* s = dst + sl.start * k;
    for (int64_t p = 0; p < k; ++p) {
      // The block that holds k value p: its first k value and height.
      int64_t kb = p / 4 * 4, h = 4;
      if (p >= quads_end) {
        const bool in_pair = (k & 2) && p < quads_end + 2;
        kb = in_pair ? quads_end : k - 1;
        h = in_pair ? 2 : 1;
      }
      for (int64_t j = 0; j < sl.size; ++j)
        s[kb * sl.size + h * j + (p - kb)] = B[p + (sl.start + j) * ldb];
    }
  }
}

void ref_gemm_sub_fused(int64_t m, int64_t n, int64_t k, const float* A, int64_t lda,
                        const float* B, int64_t ldb, float* C, int64_t ldc) {
  for (int64_t j = 0; j < n; ++j)
    for (int64_t i = 0; i < m; ++i) {
      float s = 0.0f;
      for (int64_t p = 0; p < k; ++p) s = std::fma(-A[i + p * lda], B[p + j * ldb], s);
      C[i + j * ldc] = C[i + j * ldc] + s;
    }
}
