// Rate of gemm_sub of every built set on blocks of the solver's shape (n =
// upd_nc columns, k = kb, both from the set's table), and its ratio to the
// set's multiply-add peak measured in the same run by a loop of the same
// vector width: on one core (pinned, kernel and peak in turn), then on every
// core at once (one pinned thread a core, each with blocks of its own). One
// line per case.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "base/global.h"
#include "base/kernel_table.h"
#include "bench/gemm/peak.h"
#include "bench/measure.h"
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

// 64-byte aligned floats with room behind for the kernels' read-ahead.
struct Buffer {
  float* p;
  explicit Buffer(size_t n) {
    p = static_cast<float*>(std::aligned_alloc(64, (n * 4 + 512 + 63) / 64 * 64));
    std::mt19937 gen{static_cast<uint32_t>(n)};
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (size_t i = 0; i < n + 128; ++i) p[i] = dist(gen) * 1e-3f;
  }
  ~Buffer() { std::free(p); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
};

// One update block: packed A and B (any values stand for packed ones), C.
struct Block {
  int64_t m, n, k;
  Buffer A, B, C;
  Block(int64_t m_, int64_t n_, int64_t k_)
      : m(m_), n(n_), k(k_), A(size_t(m_ * k_)), B(size_t(k_ * n_)), C(size_t(m_ * n_)) {}
  double run(KRT_gemm_sub_fn gemm_sub) {
    gemm_sub(m, n, k, A.p, B.p, C.p, m);
    return 2.0 * double(m) * double(n) * double(k);
  }
};

void print(const char* where, const KRT_kernel_set_t& s, const Block& b, krt_bench::Rates r) {
  std::printf(
      "gemm_sub %-10s m=%-5lld n=%lld k=%lld%s: %7.2f Gflops, peak %7.2f Gflops, %.3f of peak\n",
      s.name, (long long)b.m, (long long)b.n, (long long)b.k, where, r.kernel, r.peak,
      r.kernel / r.peak);
}

}  // namespace

int main() {
  const std::vector<int> cpus = krt_bench::usable_cpus();
  // The one-core figures stay on the core we start on.
  krt_bench::pin_to(sched_getcpu());
  char all[64];
  std::snprintf(all, sizeof all, " on all %zu cores", cpus.size());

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
      Block b(m, n, k);
      print("", s, b,
            krt_bench::best_rates([&] { return b.run(gemm_sub); },
                                  [&] { return peak_loop(1 << 12); }, 60));
    }
    // Every core with blocks of its own (allocated here: one memory node).
    std::vector<std::unique_ptr<Block>> blocks;
    for (size_t t = 0; t < cpus.size(); ++t) blocks.push_back(std::make_unique<Block>(1920, n, k));
    print(all, s, *blocks[0],
          krt_bench::best_rates_all(
              cpus, [&](size_t t) { return blocks[t]->run(gemm_sub); },
              [&](size_t) { return peak_loop(1 << 12); }, 30));
  }
  return 0;
}
