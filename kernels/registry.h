// The registry of kernel sets: the rows of kernels/sets.def that this build
// compiled. Selection takes the built levels and their initialisers from
// here, and the tests and bench/ loop over it.
#pragma once
#include <cstdint>
#include <span>

#include "kernels/select.h"
#include "platform/cpuid.h"

struct KRT_global_t;

// Every set's initialiser: writes all sixteen parameters and all 25 slots
// of g->kernels and nothing else.
#define KRT_KERNEL_SET(folder, name, level, init, stride, flags, ...) void init(KRT_global_t* g);
#include "kernels/sets.def"
#undef KRT_KERNEL_SET

struct KRT_kernel_set_t {
  const char* folder;  // kernels/<folder>/
  const char* name;    // the level's name, as ZNK_ENABLE_INSTRUCTIONS spells it
  int32_t level;       // level code (arch_level)
  void (*init)(KRT_global_t* g);
  int32_t upd_pack_kstride;  // depth granularity of its update packs in memory
  const char* flags;         // the instruction-set flags its folder is built with
  KRT_cpu_features_t needs;  // what the processor must have to run its kernels
};

// The sets this build contains, in the order of sets.def.
std::span<const KRT_kernel_set_t> KRT_kernel_sets();

// The levels of those sets, as a mask of level codes.
int32_t KRT_kernel_sets_built();

// The built set of a level; null when the build has none.
const KRT_kernel_set_t* KRT_kernel_set_of_level(int32_t level);

// Whether this processor can run the set's instructions.
bool KRT_kernel_set_runs_here(const KRT_kernel_set_t& s);
