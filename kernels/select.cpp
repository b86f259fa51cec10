#include "kernels/select.h"

#include <cstring>

#include "base/global.h"
#include "base/report.h"
#include "kernels/registry.h"
#include "platform/cpuid.h"
#include "platform/xcomp_perm.h"
#include "service/service.h"

namespace {

struct level_row_t {
  int32_t code;
  const char* names[3];  // accepted override values, bare
};

// Kernel sets 1 to 8, built or not. Level 32 has no override value: only
// detection reaches it.
constexpr level_row_t kLevels[] = {
    {KRT_LEVEL_SSE4_2, {"SSE4_2"}},
    {KRT_LEVEL_AVX, {"AVX"}},
    {KRT_LEVEL_AVX2, {"AVX2"}},
    {KRT_LEVEL_AVX512_TRQ, {"AVX512_TRQ"}},
    {KRT_LEVEL_4FMAPS, {}},
    {KRT_LEVEL_AVX512, {"AVX512", "AVX512_E1", "AVX512_E2"}},
    {KRT_LEVEL_AVX512_E3, {"AVX512_E3"}},
    {KRT_LEVEL_AVX512_E4, {"AVX512_E4"}},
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

bool KRT_arch_tile_permission() {
  return KRT_cpu_has(KRT_CPU_AMX_TILE) && KRT_cpu_has(KRT_CPU_AMX_BF16) && tile_permission();
}

KRT_arch_choice_t KRT_arch_choose(int32_t built) {
  if (!KRT_cpuid_vendor_expected()) {
    KRT_print(1, "KRT[%s] Unknown architecture.\n", KRT_global.host_name);
    service_exit(1);
  }

  int32_t level = 0;
  auto has = [](KRT_cpu_feature_t f) {
    return KRT_cpu_has(f);
  };
  // Both vector-length gates stay open unless leaf 0x24 lists the lengths.
  const bool listed = has(KRT_CPU_VECTOR_LENGTHS);
  const bool gate256 = !listed || has(KRT_CPU_VECTOR_256);
  const bool gate512 = !listed || has(KRT_CPU_VECTOR_512);

  int32_t mask = 0;
  if (has(KRT_CPU_SSE3)) mask |= KRT_LEVEL_SSE4_2;
  if (has(KRT_CPU_AVX) && gate256) mask |= KRT_LEVEL_AVX;
  if (has(KRT_CPU_FMA) && gate256) mask |= KRT_LEVEL_AVX2;
  if (has(KRT_CPU_AVX512F) && gate512)
    mask |= has(KRT_CPU_AVX512VL) ? KRT_LEVEL_AVX512 : KRT_LEVEL_AVX512_TRQ;
  // Every kernel of level 32 executes AVX-512 Foundation instructions.
  if (has(KRT_CPU_AVX512_4FMAPS) && has(KRT_CPU_AVX512F) && gate512) mask |= KRT_LEVEL_4FMAPS;
  if (has(KRT_CPU_AVX512_BF16) && gate512) mask |= KRT_LEVEL_AVX512_E3;
  if ((mask & KRT_LEVEL_AVX512) && KRT_arch_tile_permission()) {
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
  if (KRT_cpu_family_field() == 0xF) level = KRT_LEVEL_SSE4_2;
  if (level == 0) {
    KRT_print(1, "Couldn't find the best architecture on %s.\n", KRT_global.host_name);
    service_exit(1);
  }
  return {mask, usable, level};
}

int32_t KRT_select_arch() {
  KRT_global.arch_level = 0;
  const KRT_arch_choice_t choice = KRT_arch_choose(KRT_kernel_sets_built());
  KRT_global.arch_level = choice.level;
  // The family rule may pick level 1 on its own; the SSE4_2 set is always
  // built.
  const KRT_kernel_set_t* set = KRT_kernel_set_of_level(choice.level);
  set->init(&KRT_global);
  KRT_global.upd_pack_kstride = set->upd_pack_kstride;
  KRT_global.row_chunk = KRT_global.kernels.upd_mc;
  KRT_global.col_chunk = KRT_global.kernels.upd_nc;
  return 0;
}
