#include "kernels/avx/level3.h"
#include "kernels/avx/tile.h"
#include "kernels/level3_sweep.h"

// k only aims the prefetch of the next output sliver; callers pass n.
void trsm_run_pack_avx(int64_t m, int64_t n, int64_t k, float* Ap_out, const float* Up, float* B,
                       int64_t ldb) {
  krt_level3::RunOp<krt_avx::Set> op{n, k, Ap_out, Up, B, ldb};
  krt_level3::sweep<krt_avx::Set>(op, m, n);
}
