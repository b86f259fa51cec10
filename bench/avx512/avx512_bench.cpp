// Rate of gemm_sub_avx512 on blocks of the trailing update's shape (n = 96
// columns of an update chunk, k = 384, the panel width; m rows of the packed
// L panel), first on the CPU it starts on, then on every CPU it may use at
// once (one packed L panel shared by all, a U chunk and a C block each, as
// the update chunks run), each beside the 512-bit FP32 fused multiply-add
// peak measured on the same CPUs in the same stretch of time. One line per
// case; the all-core lines also give the range of the ratio over the trials.
#include <pthread.h>
#include <sched.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/measure.h"
#include "kernels/avx512/level3.h"
#include "tests/support/process.h"

// bench/gemm's peak loop built with this set's flags: 512-bit FMA chains.
double peak_loop_avx512(int64_t iterations);

namespace {

constexpr int64_t kN = 96, kK = 384;

// Small random floats (no overflow, no denormal); the panels' layout does
// not change the rate.
std::vector<float> random_floats(int64_t n, uint32_t seed) {
  std::vector<float> v(static_cast<size_t>(n));
  std::mt19937 gen{seed};
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (float& x : v) x = d(gen) * 1e-3f;
  return v;
}

using krt_bench::pin_to;

double peak_run() { return peak_loop_avx512(1 << 12); }

// A spinning barrier for the threads of one trial.
class barrier_t {
 public:
  explicit barrier_t(int n) : n_(n) {}
  void wait() {
    const int gen = gen_.load();
    if (count_.fetch_add(1) + 1 == n_) {
      count_.store(0);
      gen_.fetch_add(1);
    } else {
      while (gen_.load() == gen) _mm_pause();
    }
  }

 private:
  const int n_;
  std::atomic<int> count_{0}, gen_{0};
};

struct all_core_t {
  double kernel, peak;  // best sums over the trials
  double low, high;     // range of the trial ratios
};

// The peak loop alone on every CPU at once: the best sum over the trials.
double all_core_peak(const std::vector<int>& cpus, int trials) {
  const int T = int(cpus.size());
  std::vector<double> pr(size_t(T * trials));
  barrier_t bar(T);
  std::vector<std::thread> threads;
  for (int t = 0; t < T; ++t)
    threads.emplace_back([&, t] {
      pin_to(cpus[t]);
      for (int r = 0; r < trials; ++r) {
        bar.wait();
        pr[r * T + t] = krt_bench::gflops_once(peak_run);
      }
    });
  for (std::thread& th : threads) th.join();
  double best = 0;
  for (int r = 0; r < trials; ++r) {
    double p = 0;
    for (int t = 0; t < T; ++t) p += pr[r * T + t];
    best = std::max(best, p);
  }
  return best;
}

// Every CPU at once: in each trial all threads run the peak loop, then all
// run the kernel, for 10 ms each; the rates of one trial are summed.
all_core_t all_cores(const std::vector<int>& cpus, int64_t m, int trials) {
  const int T = int(cpus.size());
  const std::vector<float> A = random_floats(m * kK, 1);
  std::vector<double> kr(size_t(T * trials)), pr(size_t(T * trials));
  barrier_t bar(T);
  std::vector<std::thread> threads;
  for (int t = 0; t < T; ++t)
    threads.emplace_back([&, t] {
      pin_to(cpus[t]);
      _mm_setcsr(0x9FC0);
      const std::vector<float> B = random_floats(kK * kN, 2 + t);
      std::vector<float> C = random_floats(m * kN, 100 + t);
      for (int r = 0; r < trials; ++r) {
        bar.wait();
        pr[r * T + t] = krt_bench::gflops_once(peak_run);
        bar.wait();
        kr[r * T + t] = krt_bench::gflops_once([&] {
          gemm_sub_avx512(m, kN, kK, A.data(), B.data(), C.data(), m);
          return 2.0 * double(m) * kN * kK;
        });
      }
    });
  for (std::thread& th : threads) th.join();
  all_core_t out{0, 0, 1e9, 0};
  for (int r = 0; r < trials; ++r) {
    double k = 0, p = 0;
    for (int t = 0; t < T; ++t) k += kr[r * T + t], p += pr[r * T + t];
    out.kernel = std::max(out.kernel, k);
    out.peak = std::max(out.peak, p);
    out.low = std::min(out.low, k / p);
    out.high = std::max(out.high, k / p);
  }
  return out;
}

}  // namespace

// With --peak, only the all-core peak (for bench/run/run.sh).
int main(int argc, char** argv) {
  __builtin_cpu_init();
  if (!(__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl"))) {
    std::printf("gemm_sub_avx512: not supported by this processor\n");
    return 0;
  }
  const std::vector<int> cpus = krt_test::usable_cpus();
  if (argc > 1 && std::string(argv[1]) == "--peak") {
    std::printf("peak 512-bit FP32 FMA %d cores: %.1f Gflops\n", int(cpus.size()),
                all_core_peak(cpus, 50));
    return 0;
  }
  const int cpu = sched_getcpu();
  pin_to(cpu);
  _mm_setcsr(0x9FC0);  // the benchmark's mode: flush-to-zero, denormals-are-zero

  std::printf("one core: cpu %d\n", cpu);
  for (int64_t m : {384, 1920, 7680}) {
    const std::vector<float> A = random_floats(m * kK, 1), B = random_floats(kK * kN, 2);
    std::vector<float> C = random_floats(m * kN, 3);
    const krt_bench::Rates r = krt_bench::best_rates(
        [&] {
          gemm_sub_avx512(m, kN, kK, A.data(), B.data(), C.data(), m);
          return 2.0 * double(m) * kN * kK;
        },
        peak_run, 40);
    std::printf(
        "gemm_sub_avx512 m=%-5lld n=%lld k=%lld 1 core: %7.1f Gflops, peak %7.1f, %.3f of peak\n",
        (long long)m, (long long)kN, (long long)kK, r.kernel, r.peak, r.kernel / r.peak);
  }
  std::printf("all cores: %d\n", int(cpus.size()));
  for (int64_t m : {1920, 7680, 30000}) {
    const all_core_t r = all_cores(cpus, m, 40);
    std::printf(
        "gemm_sub_avx512 m=%-5lld n=%lld k=%lld %d cores: %7.1f Gflops, peak %7.1f, %.3f of peak "
        "(trials %.3f to %.3f)\n",
        (long long)m, (long long)kN, (long long)kK, int(cpus.size()), r.kernel, r.peak,
        r.kernel / r.peak, r.low, r.high);
  }
  return 0;
}
