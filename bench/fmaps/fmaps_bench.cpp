// Single-core rate of gemm_sub_4fmaps_soft on blocks of the trailing
// update's shape (n = 224 columns, k = 336) and on one block with every tail,
// and of the level-16 update gemm_sub_avx512_trq on the same cases, pinned
// to the CPU it starts on, beside the 512-bit FP32 FMA peak measured on the
// same CPU in the same stretch of time. One line per case and kernel.
#include <sched.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench/common/peak_avx512.h"
#include "bench/measure.h"
#include "kernels/fmaps/kernels.h"
#include "kernels/fmaps/level3.h"
#include "kernels/manycore/kernels.h"
#include "kernels/manycore/level3.h"

namespace {

// Small random floats (no overflow, no subnormal), with the 256 bytes the
// update may read past a packed A block.
std::vector<float> random_floats(int64_t n, uint32_t seed) {
  std::vector<float> v(size_t(n + 64));
  std::mt19937 gen{seed};
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (float& x : v) x = d(gen) * 1e-3f;
  return v;
}

}  // namespace

int main() {
  cpu_set_t one;
  CPU_ZERO(&one);
  const int cpu = sched_getcpu();
  CPU_SET(cpu, &one);
  sched_setaffinity(0, sizeof one, &one);
  _mm_setcsr(0x9FC0);  // the benchmark's mode: flush-to-zero, denormals-are-zero

  if (!__builtin_cpu_supports("avx512f")) {
    std::printf("gemm_sub_4fmaps: not supported by this processor (no AVX-512F)\n");
    return 0;
  }
  struct Case {
    int64_t m, n, k;
  };
  const Case cases[] = {{336, 224, 336}, {1008, 224, 336}, {4032, 224, 336}, {1001, 221, 333}};
  std::printf("cpu %d\n", cpu);
  double best_peak = 0;
  for (const Case& c : cases) {
    std::vector<float> A = random_floats(c.m * c.k, 1), B = random_floats(c.k * c.n, 2);
    std::vector<float> C = random_floats(c.m * c.n, 3);
    // A stands as packed: its values don't matter.
    std::vector<float> Bp(size_t(c.k * c.n)), Bt(size_t(c.k * c.n));
    pack_b_4fmaps(c.k, c.n, B.data(), c.k, Bp.data());
    pack_b_avx512_trq(c.k, c.n, B.data(), c.k, Bt.data());
    const struct {
      const char* name;
      KRT_gemm_sub_fn fn;
      const float* b;
    } kernels[] = {{"gemm_sub_4fmaps soft", gemm_sub_4fmaps_soft, Bp.data()},
                   {"gemm_sub_avx512_trq ", gemm_sub_avx512_trq, Bt.data()}};
    for (const auto& kn : kernels) {
      const krt_bench::Rates r = krt_bench::best_rates(
          [&] {
            kn.fn(c.m, c.n, c.k, A.data(), kn.b, C.data(), c.m);
            return 2.0 * double(c.m) * double(c.n) * double(c.k);
          },
          [&] { return peak_loop_avx512(1 << 12); }, 40);
      best_peak = std::max(best_peak, r.peak);
      std::printf("%s m=%-4lld n=%lld k=%lld: %6.1f Gflops, %.3f of peak\n", kn.name,
                  (long long)c.m, (long long)c.n, (long long)c.k, r.kernel, r.kernel / r.peak);
    }
  }
  std::printf("peak 512-bit FP32 FMA, 12 chains: %6.1f Gflops, 1.000 of peak\n", best_peak);
  return 0;
}
