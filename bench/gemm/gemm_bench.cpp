// Single-core rate of gemm_sub of every built set on blocks of the solver's
// shape (n = upd_nc columns, k = kb, both from the set's table), and its
// ratio to the set's multiply-add peak measured in the same run by a loop of
// the same vector width. One line per case.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "base/global.h"
#include "base/kernel_table.h"
#include "bench/gemm/peak.h"
#include "kernels/registry.h"

namespace {

struct peak_row_t {
  const char* folder;
  double (*loop)(int64_t);
};
#define KRT_KERNEL_SET(folder, ...) {#folder, peak_loop_##folder},
constexpr peak_row_t kPeaks[] = {
#include "kernels/built_sets.def"
};
#undef KRT_KERNEL_SET

double (*peak_of(const KRT_kernel_set_t& s))(int64_t) {
  for (const peak_row_t& p : kPeaks)
    if (std::strcmp(p.folder, s.folder) == 0) return p.loop;
  return nullptr;
}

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

  for (const KRT_kernel_set_t& s : KRT_kernel_sets()) {
    if (!KRT_kernel_set_runs_here(s)) {
      std::printf("%s: not supported by this processor\n", s.name);
      continue;
    }
    KRT_global_t g{};
    s.init(&g);
    const KRT_gemm_sub_fn gemm_sub = g.kernels.gemm_sub;
    double (*peak_loop)(int64_t) = peak_of(s);
    const int64_t n = g.kernels.upd_nc, k = g.kernels.kb;
    for (int64_t m : {384, 960, 1920, 3840}) {
      Buffer A(size_t(m * k)), B(size_t(k * n)), C(size_t(m * n));
      const Rates r = best_rates(
          [&] {
            gemm_sub(m, n, k, A.p, B.p, C.p, m);
            return 2.0 * double(m) * double(n) * double(k);
          },
          [&] { return peak_loop(1 << 12); });
      std::printf(
          "gemm_sub %-6s m=%-5lld n=%lld k=%lld: %6.2f Gflops, peak %6.2f Gflops, %.3f of peak\n",
          s.name, (long long)m, (long long)n, (long long)k, r.kernel, r.peak, r.kernel / r.peak);
    }
  }
  return 0;
}
