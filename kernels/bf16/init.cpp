#include "base/global.h"
#include "kernels/bf16/kernels.h"
#include "kernels/bf16/level3.h"
#include "kernels/registry.h"

// The AVX-512 set's table with the bf16 update: its own packers and pair
// dot products in the three update slots, 16-bit panels of a depth rounded
// up to even in buffer sizes, and NB up to 768.
void init_kernel_table_avx512_e3(KRT_global_t* g) {
  init_kernel_table_avx512(g);
  KRT_kernel_table_t& k = g->kernels;
  k.upd_kpack = 2;
  k.upd_kb = 768;
  k.upd_bf16 = 1;
  k.upd_elem_size = 2;
  k.pack_a_upd = pack_a_upd_bf16;
  k.pack_b_upd = pack_b_upd_bf16;
  k.gemm_sub_upd = gemm_sub_upd_bf16;
}
