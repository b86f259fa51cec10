// Prints what level selection sees on this machine: the capability mask, the
// levels this build can run, the chosen level and its parameter row.
#include <unistd.h>
#include <cstdio>
#include <cstring>

#include "base/global.h"
#include "kernels/registry.h"
#include "kernels/select.h"

namespace {

// Prints the mask as a number, then the name of each of its low eight bits that is set; for
// example mask 5 prints 5 followed by SSE4_2 and AVX, and bits above the eighth show only in the
// number.
void print_levels(const char* what, int32_t mask) {
  static const char* const names[8] = {"SSE4_2",     "AVX",    "AVX2",      "AVX512",
                                       "AVX512_TRQ", "4FMAPS", "AVX512_E3", "AVX512_E4"};
  std::printf("%-16s %3d  ", what, mask);
  for (int b = 0; b < 8; ++b)
    if (mask & (1 << b)) std::printf(" %s", names[b]);
  std::printf("\n");
}

}  // namespace

int main() {
  // Passing one byte less than the buffer keeps gethostname off its last byte.
  gethostname(KRT_global.host_name, sizeof KRT_global.host_name - 1);
  // The choice is worked out here only to show its capability and usable masks; the level, kernel
  // table and chunk sizes printed below are read from KRT_global after KRT_select_arch.
  const KRT_arch_choice_t c = KRT_arch_choose(KRT_kernel_sets_built());
  KRT_select_arch();
  print_levels("capability mask", c.mask);
  print_levels("built levels", KRT_kernel_sets_built());
  print_levels("usable", c.usable);
  print_levels("chosen level", KRT_global.arch_level);
  // The first row is the main kernel's blocking, the second the update kernel's, the third which
  // of the two works in bf16 and their element sizes.
  const KRT_kernel_table_t& t = KRT_global.kernels;
  std::printf("parameters       mr %d nr %d kpack %d mc %d nc %d kb %d\n", t.mr, t.nr, t.kpack,
              t.mc, t.nc, t.kb);
  std::printf("                 upd_mr %d upd_nr %d upd_kpack %d upd_mc %d upd_nc %d upd_kb %d\n",
              t.upd_mr, t.upd_nr, t.upd_kpack, t.upd_mc, t.upd_nc, t.upd_kb);
  std::printf("                 upd_bf16 %d bf16 %d upd_elem_size %d elem_size %d\n", t.upd_bf16,
              t.bf16, t.upd_elem_size, t.elem_size);
  std::printf("chunks           row_chunk %d col_chunk %d\n", KRT_global.row_chunk,
              KRT_global.col_chunk);
  return 0;
}
