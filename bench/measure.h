// What every rate benchmark needs: the rate of a short run on one core or on
// every core at once, the best rates of a kernel and its limit taken in
// turn, and a peak loop of independent fused multiply-add chains of any
// vector width.
#pragma once
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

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

// The CPUs this process may run on.
inline std::vector<int> allowed_cpus() {
  cpu_set_t mask;
  sched_getaffinity(0, sizeof mask, &mask);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mask)) cpus.push_back(c);
  return cpus;
}

inline void pin_to(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  sched_setaffinity(0, sizeof one, &one);
}

// Summed rate in Gflops of run_once(t) repeated by one thread pinned to
// each of `cpus` (t its index), all started together and each running for
// at least `secs`; run_once returns its flops.
template <class F>
double gflops_all(const std::vector<int>& cpus, F&& run_once, double secs) {
  const int n = static_cast<int>(cpus.size());
  std::vector<double> flops(n, 0.0), spent(n, 0.0);
  std::barrier start(n);
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t)
    threads.emplace_back([&, t] {
      pin_to(cpus[t]);
      start.arrive_and_wait();
      const double t0 = seconds();
      double now = t0;
      while (now - t0 < secs) {
        flops[t] += run_once(t);
        now = seconds();
      }
      spent[t] = now - t0;
    });
  for (std::thread& th : threads) th.join();
  double sum = 0, longest = 0;
  for (int t = 0; t < n; ++t) sum += flops[t], longest = std::max(longest, spent[t]);
  return sum / longest * 1e-9;
}

// Best all-core rates of the kernel and the peak loop taken in turn.
template <class F, class P>
Rates best_rates_all(const std::vector<int>& cpus, F&& kernel, P&& peak, int trials,
                     double secs) {
  Rates best{0, 0};
  for (int trial = 0; trial < trials; ++trial) {
    best.kernel = std::max(best.kernel, gflops_all(cpus, kernel, secs));
    best.peak = std::max(best.peak, gflops_all(cpus, peak, secs));
  }
  return best;
}

}  // namespace krt_bench
