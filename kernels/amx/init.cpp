#include "base/global.h"
#include "kernels/amx/kernels.h"
#include "kernels/amx/level3.h"
#include "kernels/registry.h"

// The AVX-512 set's table with the tile update: its own bf16 tile packers
// and tile dot products in the three update slots, 32 x 32 blocks in chunks
// of 384 rows and columns, 16-bit panels whose depth the packs round up to
// 32, and NB up to 1536. The single-precision blocking keeps mr, nr and kb
// but runs 384 x 384 blocks.
void init_kernel_table_avx512_e4(KRT_global_t* g) {
  init_kernel_table_avx512(g);
  KRT_kernel_table_t& k = g->kernels;
  k.mc = 384;
  k.nc = 384;
  k.upd_mr = 32;
  k.upd_nr = 32;
  k.upd_kpack = 32;
  k.upd_mc = 384;
  k.upd_nc = 384;
  k.upd_kb = 1536;
  k.upd_bf16 = 1;
  k.upd_elem_size = 2;
  k.pack_a_upd = pack_a_upd_amx;
  k.pack_b_upd = pack_b_upd_amx;
  k.gemm_sub_upd = gemm_sub_upd_amx;
}
