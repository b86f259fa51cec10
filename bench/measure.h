// What every one-core rate benchmark needs: the rate of a short run, the best
// rates of a kernel and its limit taken in turn, and a peak loop of
// independent fused multiply-add chains of any vector width.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>

namespace krt_bench {

inline double seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Rate in Gflops of one run of at least 10 ms; run_once returns its flops.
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
Rates best_rates(F&& kernel, P&& peak, int trials) {
  Rates best{0, 0};
  for (int trial = 0; trial < trials; ++trial) {
    best.kernel = std::max(best.kernel, gflops_once(kernel));
    best.peak = std::max(best.peak, gflops_once(peak));
  }
  return best;
}

// Twelve independent chains a := fma(a, x, y) of vectors of `lanes` floats:
// enough to hide the latency on two units. Returns the flops performed.
template <class V, class Fma>
inline double fma_chains(int64_t iterations, int lanes, V zero, V x, V y, Fma fma) {
  V acc[12];
  for (V& a : acc) a = zero;
  for (int64_t i = 0; i < iterations; ++i) {
#pragma GCC unroll 12
    for (V& a : acc) a = fma(a, x, y);
  }
  for (V& a : acc) asm volatile("" : : "v"(a));
  return double(iterations) * 12 * lanes * 2;
}

}  // namespace krt_bench
