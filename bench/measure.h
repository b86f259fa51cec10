// What every rate benchmark needs: the rate of a short run, the best rates
// of a kernel and its limit taken in turn (on one core, or on every core at
// once), and a peak loop of independent fused multiply-add chains of any
// vector width.
#pragma once
#include <sched.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "tests/support/process.h"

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

// Binds the calling thread to one CPU.
inline void pin_to(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  sched_setaffinity(0, sizeof one, &one);
}

// The CPUs this process may run on.
using krt_test::usable_cpus;

// Best rates summed over all the CPUs, with one thread pinned to each that
// runs kernel(t) and peak(t) (t its index): every round starts the kernel on
// all of them together, then the peak loop, so that the two sums are taken
// with the same cores busy.
template <class F, class P>
Rates best_rates_all(const std::vector<int>& cpus, F&& kernel, P&& peak, int trials) {
  const size_t n = cpus.size();
  std::vector<std::vector<Rates>> got(n, std::vector<Rates>(size_t(trials)));
  std::barrier sync(static_cast<std::ptrdiff_t>(n));
  std::vector<std::thread> threads;
  for (size_t t = 0; t < n; ++t)
    threads.emplace_back([&, t] {
      pin_to(cpus[t]);
      for (int trial = 0; trial < trials; ++trial) {
        sync.arrive_and_wait();
        got[t][size_t(trial)].kernel = gflops_once([&] { return kernel(t); });
        sync.arrive_and_wait();
        got[t][size_t(trial)].peak = gflops_once([&] { return peak(t); });
      }
    });
  for (std::thread& th : threads) th.join();
  Rates best{0, 0};
  for (int trial = 0; trial < trials; ++trial) {
    Rates sum{0, 0};
    for (size_t t = 0; t < n; ++t) {
      sum.kernel += got[t][size_t(trial)].kernel;
      sum.peak += got[t][size_t(trial)].peak;
    }
    best.kernel = std::max(best.kernel, sum.kernel);
    best.peak = std::max(best.peak, sum.peak);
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
