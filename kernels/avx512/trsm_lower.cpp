#include "kernels/avx512/level3.h"
#include "kernels/avx512/tile.h"
#include "kernels/level3_sweep.h"

// The argument k has no effect: the depth of the L pack is m.
void trsm_llu_pack_avx512(int64_t m, int64_t n, int64_t, const float* Lp, float* Bp_out, float* B,
                          int64_t ldb) {
  krt_level3::LluOp<krt_avx512::Set> op{m, Lp, Bp_out, B, ldb};
  krt_level3::sweep<krt_avx512::Set>(op, m, n);
}
