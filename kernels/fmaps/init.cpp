#include "base/global.h"
#include "kernels/registry.h"

// Level 32 runs the many-core set's kernels as they are; only the depth
// granularity its panel buffers are sized by differs. The quad-grouped path
// of this folder stays out of the table.
void init_kernel_table_4fmaps(KRT_global_t* g) {
  init_kernel_table_avx512_trq(g);
  g->kernels.upd_kpack = 2;
}
