// The registry of kernel sets against the source tree and the build: every
// set folder has its row and every row was compiled; each row's initialiser
// fills the whole table and nothing else; each set has an oracle row.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "base/global.h"
#include "kernels/registry.h"
#include "tests/support/kernel_sets.h"

namespace {

// Set folders: those of kernels/ with a table initialiser.
std::set<std::string> set_folders() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(KRT_SOURCE_DIR "/kernels"))
    if (e.is_directory() && std::filesystem::exists(e.path() / "init.cpp"))
      out.insert(e.path().filename().string());
  return out;
}

TEST(Registry, ListsExactlyTheCompiledSetsAndTheirLevels) {
  std::set<std::string> rows;
  int32_t levels = 0;
  for (const KRT_kernel_set_t& s : KRT_kernel_sets()) {
    SCOPED_TRACE(s.name);
    EXPECT_TRUE(rows.insert(s.folder).second) << "folder twice";
    EXPECT_EQ(s.level & (s.level - 1), 0) << "a level is one bit";
    EXPECT_EQ(levels & s.level, 0) << "level twice";
    levels |= s.level;
    EXPECT_EQ(KRT_kernel_set_of_level(s.level), &s);
  }
  EXPECT_EQ(rows, set_folders());
  EXPECT_EQ(KRT_kernel_sets_built(), levels);
  EXPECT_NE(KRT_kernel_set_of_level(KRT_LEVEL_SSE4_2), nullptr) << "the family rule's level";
  for (int32_t b = 1; b <= KRT_LEVEL_ALL; b <<= 1)
    if (!(levels & b)) {
      EXPECT_EQ(KRT_kernel_set_of_level(b), nullptr);
    }
}

TEST(Registry, EveryInitialiserFillsTheWholeTableAndNothingElse) {
  static KRT_global_t g, before;
  for (const KRT_kernel_set_t& s : KRT_kernel_sets()) {
    SCOPED_TRACE(s.name);
    std::memset(&g, 0x5A, sizeof g);
    std::memset(&g.kernels, 0, sizeof g.kernels);
    std::memcpy(&before, &g, sizeof g);
    s.init(&g);
    const KRT_kernel_table_t& t = g.kernels;
    const void* const* slots = reinterpret_cast<const void* const*>(&t.dmaxabs);
    for (int i = 0; i < 25; ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i + 1;
    for (int32_t p : {t.mr, t.nr, t.kpack, t.mc, t.nc, t.kb, t.upd_mr, t.upd_nr, t.upd_kpack,
                      t.upd_mc, t.upd_nc, t.upd_kb})
      EXPECT_GT(p, 0);
    EXPECT_TRUE(t.upd_elem_size == 4 || t.upd_elem_size == 2);
    EXPECT_EQ(t.elem_size, 4);
    std::memcpy(&g.kernels, &before.kernels, sizeof g.kernels);
    EXPECT_EQ(std::memcmp(&g, &before, sizeof g), 0) << "wrote outside the table";
  }
}

TEST(Registry, EverySetHasItsOracle) {
  for (const KRT_kernel_set_t& s : KRT_kernel_sets())
    EXPECT_NE(krt_test::oracle_of(s), nullptr)
        << s.name << " has no row in tests/support/kernel_sets.h";
}

}  // namespace
