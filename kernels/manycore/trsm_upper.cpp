#include "kernels/level3_sweep.h"
#include "kernels/manycore/level3.h"
#include "kernels/manycore/tile.h"

// The argument k has no effect: the second-level walk runs over the output
// sliver itself.
void trsm_run_pack_avx512_trq(int64_t m, int64_t n, int64_t, float* Ap_out, const float* Up,
                              float* B, int64_t ldb) {
  krt_level3::RunOp<krt_manycore::Set> op{n, 0, Ap_out, Up, B, ldb};
  krt_level3::sweep<krt_manycore::Set>(op, m, n);
}
