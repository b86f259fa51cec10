// The benchmark on a simulated processor, for runs at the levels this
// machine cannot detect: the first argument names the processor (see
// tests/support/simulated_cpu.h), the rest are the benchmark's own.
//   mpiexec -n 4 scripts/launch.sh 1 krt_simulated 4fmaps [options]
#include <xmmintrin.h>

#include <cstdio>

#include "driver/driver.h"
#include "tests/support/simulated_cpu.h"

int main(int argc, char** argv) {
  const KRT_sim_cpu_t* cpu = argc > 1 ? krt_test::many_core_cpu(argv[1]) : nullptr;
  if (!cpu) {
    std::fprintf(stderr, "usage: %s avx512_trq|4fmaps [benchmark options]\n", argv[0]);
    return 2;
  }
  KRT_cpuid_simulate(cpu);
  // As the benchmark's own entry: flush-to-zero and denormals-are-zero.
  _mm_setcsr(_mm_getcsr() | 0x8040);
  argv[1] = argv[0];
  KRT_driver(argc - 1, argv + 1);
}
