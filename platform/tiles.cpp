#include "platform/tiles.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/cpuid.h"
#include "platform/tiles_internal.h"
#include "platform/xcomp_perm.h"

namespace {

thread_local uint64_t t_config_loads = 0;
bool g_keep_model = false;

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
  if (!KRT_cpu_hardware_has(KRT_CPU_AMX_TILE) || !KRT_cpu_hardware_has(KRT_CPU_AMX_BF16))
    return false;
  uint64_t permitted = 0;
  if (KRT_xcomp_perm_get(&permitted) != 0) return false;
  return (permitted >> KRT_XFEATURE_XTILEDATA) & 1u;
}

void KRT_tiles_keep_model(bool keep) { g_keep_model = keep; }

const KRT_tile_ops_t& KRT_tiles_pick() {
  return !g_keep_model && KRT_tiles_hardware_usable() ? KRT_tiles_hardware : KRT_tiles_model;
}

const KRT_tile_ops_t& KRT_tiles() {
  // First call, not load time: the permission is granted at start-up, after
  // the program is loaded.
  static const KRT_tile_ops_t* const chosen = &KRT_tiles_pick();
  return *chosen;
}
