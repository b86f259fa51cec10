#include "platform/tiles.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/cpuid.h"
#include "platform/tiles_internal.h"
#include "platform/xcomp_perm.h"

namespace {

// CPUID leaf 7 sub-leaf 0, EDX.
constexpr uint32_t kAmxBf16Bit = 22;
constexpr uint32_t kAmxTileBit = 24;

thread_local uint64_t t_config_loads = 0;

}  // namespace

void KRT_tiles_note_config_load() { ++t_config_loads; }

uint64_t KRT_tiles_config_loads() { return t_config_loads; }

void KRT_tiles_fault(const char* fmt, ...) {
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "tile fault: %s\n", text);
  std::fflush(stderr);
  std::abort();
}

bool KRT_tiles_hardware_usable() {
  // The processor's own answer: a simulated processor's tile bits say
  // nothing about the instructions this one executes.
  if (KRT_cpuid_hardware(0, 0).eax < 7) return false;
  const uint32_t edx = KRT_cpuid_hardware(7, 0).edx;
  if (!((edx >> kAmxTileBit) & 1u) || !((edx >> kAmxBf16Bit) & 1u)) return false;
  uint64_t permitted = 0;
  if (KRT_xcomp_perm_get(&permitted) != 0) return false;
  return (permitted >> KRT_XFEATURE_XTILEDATA) & 1u;
}

const KRT_tile_ops_t& KRT_tiles() {
  // First call, not load time: the permission is granted at start-up, after
  // the program is loaded.
  static const KRT_tile_ops_t* const chosen =
      KRT_tiles_hardware_usable() ? &KRT_tiles_hardware : &KRT_tiles_model;
  return *chosen;
}
