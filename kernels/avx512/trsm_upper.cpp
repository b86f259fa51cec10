#include "kernels/avx512/level3.h"
#include "kernels/avx512/tile.h"
#include "kernels/level3_sweep.h"

// k has no effect: the depth of the U pack is n, and the output stream
// starts at each row tile's own sliver.
void trsm_run_pack_avx512(int64_t m, int64_t n, int64_t k, float* Ap_out, const float* Up, float* B,
                          int64_t ldb) {
  krt_level3::RunOp<krt_avx512::Set> op{n, k, Ap_out, Up, B, ldb};
  krt_level3::sweep<krt_avx512::Set>(op, m, n);
}
