#include "kernels/select.h"

#include <cstring>

#include "base/global.h"
#include "base/report.h"
#include "platform/cpuid.h"
#include "platform/xcomp_perm.h"
#include "service/service.h"

namespace {

struct level_row_t {
  int32_t code;
  const char* names[3];            // accepted override values, bare
  void (*init)(KRT_global_t* g);   // null until the level's set is built (KRT_BUILT_LEVELS)
};

// Kernel sets 1 to 8. Level 32 has no override value: only detection
// reaches it.
constexpr level_row_t kLevels[] = {
    {KRT_LEVEL_SSE4_2, {"SSE4_2"}, init_kernel_table_sse4_2},
    {KRT_LEVEL_AVX, {"AVX"}, init_kernel_table_avx},
    {KRT_LEVEL_AVX2, {"AVX2"}, init_kernel_table_avx2},
    {KRT_LEVEL_AVX512_TRQ, {"AVX512_TRQ"}, nullptr},
    {KRT_LEVEL_4FMAPS, {}, nullptr},
    {KRT_LEVEL_AVX512, {"AVX512", "AVX512_E1", "AVX512_E2"}, nullptr},
    {KRT_LEVEL_AVX512_E3, {"AVX512_E3"}, nullptr},
    {KRT_LEVEL_AVX512_E4, {"AVX512_E4"}, nullptr},
};

constexpr bool bit(uint32_t word, int b) { return (word >> b) & 1u; }

// The level named by an override value, bare or in double quotes; 0 if none.
int32_t level_named(const char* value, int32_t len) {
  if (len >= 2 && value[0] == '"' && value[len - 1] == '"') {
    ++value;
    len -= 2;
  }
  for (const level_row_t& r : kLevels)
    for (const char* name : r.names)
      if (name && std::strlen(name) == static_cast<size_t>(len) &&
          std::memcmp(name, value, len) == 0)
        return r.code;
  return 0;
}

// Tile data needs the kernel's permission before the first tile instruction.
bool tile_permission() {
  uint64_t word = 0;
  if (KRT_xcomp_perm_get(&word) != 0) return false;
  if (bit(word, KRT_XFEATURE_XTILEDATA)) return true;
  if (KRT_xcomp_perm_request(KRT_XFEATURE_XTILEDATA) != 0) return false;
  if (KRT_xcomp_perm_get(&word) != 0) return false;
  return bit(word, KRT_XFEATURE_XTILEDATA);
}

int32_t highest_bit(int32_t mask) {
  for (int32_t b = KRT_LEVEL_AVX512_E4; b != 0; b >>= 1)
    if (mask & b) return b;
  return 0;
}

}  // namespace

KRT_arch_choice_t KRT_arch_choose(int32_t built) {
  if (!KRT_cpuid_vendor_expected()) {
    KRT_print(1, "KRT[%s] Unknown architecture.\n", KRT_global.host_name);
    service_exit(1);
  }

  int32_t level = 0;
  const uint32_t max_leaf = KRT_cpuid(0, 0).eax;
  KRT_cpuid_regs_t l1{}, l7{}, l7s1{};
  if (max_leaf != 0) {
    l1 = KRT_cpuid(1, 0);
    if (max_leaf >= 7) {
      l7 = KRT_cpuid(7, 0);
      l7s1 = KRT_cpuid(7, 1);
    }
  }
  bool gate256 = true, gate512 = true;
  if (max_leaf >= 0x24 && bit(l7s1.edx, 19)) {
    const KRT_cpuid_regs_t l24 = KRT_cpuid(0x24, 0);
    gate256 = bit(l24.ebx, 17);
    gate512 = bit(l24.ebx, 18);
  }

  int32_t mask = 0;
  if (bit(l1.ecx, 0)) mask |= KRT_LEVEL_SSE4_2;
  if (bit(l1.ecx, 28) && gate256) mask |= KRT_LEVEL_AVX;
  if (bit(l1.ecx, 12) && gate256) mask |= KRT_LEVEL_AVX2;
  if (bit(l7.ebx, 16) && gate512) mask |= bit(l7.ebx, 31) ? KRT_LEVEL_AVX512 : KRT_LEVEL_AVX512_TRQ;
  if (bit(l7.edx, 3) && gate512) mask |= KRT_LEVEL_4FMAPS;
  if (bit(l7s1.eax, 5) && gate512) mask |= KRT_LEVEL_AVX512_E3;
  if (bit(l7.edx, 24) && bit(l7.edx, 22) && (mask & KRT_LEVEL_AVX512) && tile_permission()) {
    mask |= KRT_LEVEL_AVX512_E4;
    level = KRT_LEVEL_AVX512_E4;
  }

  // A level without a kernel set in this build counts as absent.
  const int32_t usable = mask & built;
  if (!(level & usable)) level = 0;

  char value[256];
  const int32_t len = env_read("ZNK_ENABLE_INSTRUCTIONS", value, sizeof value);
  if (len > 0) {
    const int32_t named = level_named(value, len);
    if (named & usable) level = named;
  }
  if (level == 0) level = highest_bit(usable);
  if (((l1.eax >> 8) & 0xF) == 0xF) level = KRT_LEVEL_SSE4_2;
  if (level == 0) {
    KRT_print(1, "Couldn't find the best architecture on %s.\n", KRT_global.host_name);
    service_exit(1);
  }
  return {mask, usable, level};
}

int32_t KRT_select_arch() {
  KRT_global.arch_level = 0;
  const KRT_arch_choice_t choice = KRT_arch_choose(KRT_BUILT_LEVELS);
  KRT_global.arch_level = choice.level;
  for (const level_row_t& r : kLevels)
    if (r.code == choice.level) r.init(&KRT_global);
  KRT_global.row_chunk = KRT_global.kernels.upd_mc;
  KRT_global.col_chunk = KRT_global.kernels.upd_nc;
  return 0;
}
