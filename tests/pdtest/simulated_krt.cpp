// The benchmark on a simulated processor, for runs at the levels this
// machine cannot detect: the first argument names the processor (see
// tests/support/simulated_cpu.h), the rest are the benchmark's own.
//   mpiexec -n 4 scripts/launch.sh 1 krt_simulated 4fmaps [options]
// On a simulated processor with the tile unit, where the hardware has none,
// the kernel's answers to the tile-data permission are scripted to grant
// it: selection then reaches level 128, and the tile layer, which asks the
// hardware itself, runs its software model. Where the hardware has the
// unit, the tile layer runs the instructions, unless "--tile-model" comes
// before the processor's name:
//   krt_simulated --tile-model amx [options]
// keeps the model on every processor.
#include <xmmintrin.h>

#include <cstdio>
#include <cstring>

#include "driver/driver.h"
#include "platform/tiles.h"
#include "platform/xcomp_perm.h"
#include "tests/support/simulated_cpu.h"

int main(int argc, char** argv) {
  const bool keep_model = argc > 1 && std::strcmp(argv[1], "--tile-model") == 0;
  if (keep_model) {
    argv[1] = argv[0];
    --argc;
    ++argv;
  }
  const KRT_sim_cpu_t* cpu = argc > 1 ? krt_test::simulated_cpu(argv[1]) : nullptr;
  if (!cpu) {
    std::fprintf(stderr, "usage: %s [--tile-model] avx512_trq|4fmaps|amx [benchmark options]\n",
                 argv[0]);
    return 2;
  }
  KRT_cpuid_simulate(cpu);
  static KRT_xcomp_script_t granting{};
  if (KRT_cpu_has(KRT_CPU_AMX_TILE) && !KRT_cpu_hardware_has(KRT_CPU_AMX_TILE))
    KRT_xcomp_simulate(&granting);
  KRT_tiles_keep_model(keep_model);
  // As the benchmark's own entry: flush-to-zero and denormals-are-zero.
  _mm_setcsr(_mm_getcsr() | 0x8040);
  argv[1] = argv[0];
  KRT_driver(argc - 1, argv + 1);
}
