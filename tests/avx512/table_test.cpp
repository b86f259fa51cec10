// The AVX512 level's table: its sixteen parameters and 25 entries, whatever
// the table held before, and nothing of the record outside it.
#include <gtest/gtest.h>

#include <cstring>

#include "base/global.h"
#include "kernels/avx512/kernels.h"
#include "kernels/avx512/level3.h"
#include "kernels/registry.h"

namespace {

// Turns a function or function pointer into an untyped address, so entries of different signatures
// can be compared against one list.
template <class F>
const void* addr(F f) {
  return reinterpret_cast<const void*>(f);
}

TEST(Avx512Table, ParametersAndEntries) {
  static KRT_global_t g, before;
  // Fills every byte with 0x5A; any byte the initializer leaves alone keeps this pattern, which
  // the copy in before records.
  std::memset(&g, 0x5A, sizeof g);
  std::memcpy(&before, &g, sizeof g);
  init_kernel_table_avx512(&g);
  const KRT_kernel_table_t& t = g.kernels;
  // The sixteen 32-bit parameters must sit at the very start of the table, in this order.
  const int32_t want[16] = {48, 8, 1, 192, 96, 384, 48, 8, 1, 192, 96, 384, 0, 0, 4, 4};
  EXPECT_EQ(std::memcmp(&t, want, sizeof want), 0);

  using aux = avx512_aux<6>;
  using gemv = avx512_gemv<6>;
  const void* slots[25] = {
      addr(aux::dmaxabs_avx512),    addr(aux::dcolsum_abs_avx512), addr(aux::drowsum_abs_avx512),
      addr(aux::sxor_check_avx512), addr(aux::dcopy_avx512),       addr(aux::dadd_avx512),
      addr(aux::sscal_avx512),      addr(aux::sger_sub_avx512),    addr(aux::d2s_copy_avx512),
      addr(aux::mem_touch_avx512),  addr(pack_a_avx512),           addr(pack_b_avx512),
      addr(pack_a_upd_avx512),      addr(pack_b_upd_avx512),       addr(gemv::dgemv_sub_avx512),
      addr(gemv::dgemv_neg_avx512), addr(gemv::sdgemv_sub_avx512), addr(gemm_sub_avx512),
      addr(trsm_llu_pack_avx512),   addr(trsm_run_pack_avx512),    addr(gemm_sub_upd_avx512),
      addr(srand_fill_avx512),      addr(drand_fill_avx512),       addr(srand_axpy_avx512),
      addr(drand_axpy_avx512)};
  // Reads the 25 entries as one run of pointers starting at the dmaxabs field, so slot s of the
  // list must match the s-th pointer from there.
  const void* const* got = reinterpret_cast<const void* const*>(&t.dmaxabs);
  // Failure messages number slots from 1.
  for (int s = 0; s < 25; ++s) EXPECT_EQ(got[s], slots[s]) << "slot " << s + 1;

  // Putting the old table bytes back leaves only bytes outside the table to differ, so any
  // mismatch below means a write past the table.
  std::memcpy(&g.kernels, &before.kernels, sizeof g.kernels);
  EXPECT_EQ(std::memcmp(&g, &before, sizeof g), 0) << "wrote outside the table";
}

}  // namespace
