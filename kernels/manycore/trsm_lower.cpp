#include "kernels/level3_sweep.h"
#include "kernels/manycore/level3.h"
#include "kernels/manycore/tile.h"

// The argument k has no effect: the depth of the L pack is m.
void trsm_llu_pack_avx512_trq(int64_t m, int64_t n, int64_t, const float* Lp, float* Bp_out,
                              float* B, int64_t ldb) {
  krt_level3::LluOp<krt_manycore::Set> op{m, Lp, Bp_out, B, ldb};
  krt_level3::sweep<krt_manycore::Set>(op, m, n);
}
