// Single-core rate of gemm_sub of the SSE4_2, AVX and AVX2 sets on blocks of
// the solver's shape (n = upd_nc = 96 columns, k = kb), and its ratio to the
// set's multiply-add peak measured in the same run by a loop of the same
// vector width. One line per case.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench/gemm/peak.h"
#include "kernels/avx/level3.h"
#include "kernels/avx2/level3.h"
#include "base/kernel_table.h"
#include "kernels/sse/level3.h"

namespace {

struct BenchSet {
  const char* name;
  KRT_gemm_sub_fn gemm_sub;
  double (*peak_loop)(int64_t);
  int64_t kb;
  bool usable;
};

double seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Rate of one short run of at least 10 ms.
template <class F>
double gflops_once(F&& run_once) {
  double flops = 0;
  const double t0 = seconds();
  double t = t0;
  while (t - t0 < 0.01) {
    flops += run_once();
    t = seconds();
  }
  return flops / (t - t0) * 1e-9;
}

struct Rates {
  double kernel, peak;
};

// Best rates of many short runs of the kernel and the peak loop taken in
// turn: on a shared machine the best ones kept their core to themselves, and
// taking both in the same stretch of time keeps clock changes out of the
// ratio.
template <class F, class P>
Rates best_rates(F&& kernel, P&& peak) {
  Rates best{0, 0};
  for (int trial = 0; trial < 60; ++trial) {
    best.kernel = std::max(best.kernel, gflops_once(kernel));
    best.peak = std::max(best.peak, gflops_once(peak));
  }
  return best;
}

// 64-byte aligned floats with room behind for the kernels' read-ahead.
struct Buffer {
  float* p;
  explicit Buffer(size_t n) {
    p = static_cast<float*>(std::aligned_alloc(64, (n * 4 + 256 + 63) / 64 * 64));
    std::mt19937 gen{static_cast<uint32_t>(n)};
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (size_t i = 0; i < n + 64; ++i) p[i] = dist(gen) * 1e-3f;
  }
  ~Buffer() { std::free(p); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
};

}  // namespace

int main() {
  // Stay on the core we start on.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);

  const BenchSet sets[] = {
      {"SSE4_2", gemm_sub_sse, peak_loop_sse, 256, bool(__builtin_cpu_supports("sse3"))},
      {"AVX", gemm_sub_avx, peak_loop_avx, 256, bool(__builtin_cpu_supports("avx"))},
      {"AVX2", gemm_sub_avx2, peak_loop_avx2, 192,
       __builtin_cpu_supports("avx") && __builtin_cpu_supports("fma")},
  };
  const int64_t n = 96;
  for (const BenchSet& s : sets) {
    if (!s.usable) {
      std::printf("%s: not supported by this processor\n", s.name);
      continue;
    }
    for (int64_t m : {384, 960, 1920, 3840}) {
      const int64_t k = s.kb;
      Buffer A(size_t(m * k)), B(size_t(k * n)), C(size_t(m * n));
      const Rates r = best_rates(
          [&] {
            s.gemm_sub(m, n, k, A.p, B.p, C.p, m);
            return 2.0 * double(m) * double(n) * double(k);
          },
          [&] { return s.peak_loop(1 << 12); });
      std::printf("gemm_sub %-6s m=%-5lld n=%lld k=%lld: %6.2f Gflops, peak %6.2f Gflops, %.3f of peak\n",
                  s.name, (long long)m, (long long)n, (long long)k, r.kernel, r.peak,
                  r.kernel / r.peak);
    }
  }
  return 0;
}
