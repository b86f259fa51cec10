// Rates of every built set's level-3 update kernels on blocks of the
// solver's shape, against peaks measured in the same run by loops of the
// set's own instructions. One line per case:
// - gemm_sub on one core (n = upd_nc columns, k = kb, both from the set's
//   table) against the multiply-add peak of its vector width;
// - for a set whose update path packs 16-bit panels, gemm_sub_upd (n =
//   upd_nc, k = upd_kb, the panel width at the NB cap) against the peak of
//   its dot-product instruction, on one core and on every core at once (the
//   peak loop on every core, then the kernel on every core, each thread with
//   its own B and C and all of them sharing A, as the update chunks of a
//   panel do).
//   gemm_bench --all-core-peaks
// prints instead, for every set this processor runs, the peak of its
// update kernel's instruction on every core at once (bench/run/run.sh).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "base/global.h"
#include "base/kernel_table.h"
#include "bench/gemm/peak.h"
#include "bench/measure.h"
#include "kernels/registry.h"

namespace {

using krt_bench::Rates;

struct peak_row_t {
  const char* folder;
  double (*loop)(int64_t);
  double (*upd_loop)(int64_t);
};
#define KRT_KERNEL_SET(folder, ...) {#folder, peak_loop_##folder, peak_upd_loop_##folder},
constexpr peak_row_t kPeaks[] = {
#include "kernels/built_sets.def"
};
#undef KRT_KERNEL_SET

const peak_row_t* peak_of(const KRT_kernel_set_t& s) {
  for (const peak_row_t& p : kPeaks)
    if (std::strcmp(p.folder, s.folder) == 0) return &p;
  return nullptr;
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
  Buffer(Buffer&& o) noexcept : p(o.p) { o.p = nullptr; }
  ~Buffer() { std::free(p); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
};

// One line: the best one-core rate of an m x n x k update against the peak
// loop, taken in turn.
template <class Kernel, class Peak>
void one_core_line(const char* slot, const char* set, int64_t m, int64_t n, int64_t k,
                   Kernel&& kernel, Peak&& peak) {
  const Rates r = krt_bench::best_rates(
      [&] {
        kernel();
        return 2.0 * double(m) * double(n) * double(k);
      },
      peak, 60);
  std::printf("%s %-6s m=%-5lld n=%lld k=%lld: %7.2f Gflops, peak %7.2f Gflops, %.3f of peak\n",
              slot, set, (long long)m, (long long)n, (long long)k, r.kernel, r.peak,
              r.kernel / r.peak);
}

void gemm_sub_lines(const KRT_kernel_set_t& s, const KRT_kernel_table_t& t, const peak_row_t& pk) {
  const int64_t n = t.upd_nc, k = t.kb;
  for (int64_t m : {384, 960, 1920, 3840}) {
    Buffer A(size_t(m * k)), B(size_t(k * n)), C(size_t(m * n));
    one_core_line(
        "gemm_sub", s.name, m, n, k, [&] { t.gemm_sub(m, n, k, A.p, B.p, C.p, m); },
        [&] { return pk.loop(1 << 12); });
  }
}

// The update path's packs of an m x k block (A side) or a k x n block (B
// side) made by the table's packers, in buffers of the solver's size.
Buffer upd_pack(const KRT_kernel_table_t& t, bool a_side, int64_t k, int64_t mn) {
  Buffer src(size_t(k * mn)), dst(size_t(k * mn));
  if (a_side)
    t.pack_a_upd(k, mn, src.p, mn, dst.p);
  else
    t.pack_b_upd(k, mn, src.p, k, dst.p);
  return dst;
}

void gemm_sub_upd_lines(const KRT_kernel_set_t& s, const KRT_kernel_table_t& t,
                        const peak_row_t& pk, const std::vector<int>& cpus) {
  const int64_t n = t.upd_nc, k = t.upd_kb;
  for (int64_t m : {384, 960, 1920, 3840}) {
    Buffer A = upd_pack(t, true, k, m), B = upd_pack(t, false, k, n), C(size_t(m * n));
    one_core_line(
        "gemm_sub_upd", s.name, m, n, k, [&] { t.gemm_sub_upd(m, n, k, A.p, B.p, C.p, m); },
        [&] { return pk.upd_loop(1 << 12); });
  }
  const int nc = static_cast<int>(cpus.size());
  for (int64_t m : {1920, 3840}) {
    Buffer A = upd_pack(t, true, k, m);
    std::vector<Buffer> B, C;
    for (int c = 0; c < nc; ++c)
      B.push_back(upd_pack(t, false, k, n)), C.emplace_back(size_t(m * n));
    const Rates r = krt_bench::best_rates_all(
        cpus,
        [&](int c) {
          t.gemm_sub_upd(m, n, k, A.p, B[c].p, C[c].p, m);
          return 2.0 * double(m) * double(n) * double(k);
        },
        [&](int) { return pk.upd_loop(1 << 12); }, 5, 0.2);
    std::printf(
        "gemm_sub_upd %-6s %d cores m=%-5lld n=%lld k=%lld: %8.2f Gflops, peak %8.2f Gflops, "
        "%.3f of peak\n",
        s.name, nc, (long long)m, (long long)n, (long long)k, r.kernel, r.peak, r.kernel / r.peak);
  }
}

void all_core_peaks() {
  const std::vector<int> cpus = krt_bench::allowed_cpus();
  for (const KRT_kernel_set_t& s : KRT_kernel_sets()) {
    if (!KRT_kernel_set_runs_here(s)) continue;
    const peak_row_t* pk = peak_of(s);
    double best = 0;
    for (int trial = 0; trial < 5; ++trial)
      best = std::max(best, krt_bench::gflops_all(
                                cpus, [&](int) { return pk->upd_loop(1 << 12); }, 0.2));
    std::printf("peak %s %d cores: %.2f Gflops\n", s.name, (int)cpus.size(), best);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--all-core-peaks") == 0) {
    all_core_peaks();
    return 0;
  }
  const std::vector<int> cpus = krt_bench::allowed_cpus();
  for (const KRT_kernel_set_t& s : KRT_kernel_sets()) {
    if (!KRT_kernel_set_runs_here(s)) {
      std::printf("%s: not supported by this processor\n", s.name);
      continue;
    }
    KRT_global_t g{};
    s.init(&g);
    const peak_row_t* pk = peak_of(s);
    // The one-core lines stay on the core we start on.
    krt_bench::pin_to(sched_getcpu());
    gemm_sub_lines(s, g.kernels, *pk);
    if (g.kernels.upd_bf16) gemm_sub_upd_lines(s, g.kernels, *pk, cpus);
    // Back to every allowed CPU for the next set's all-core lines.
    cpu_set_t all;
    CPU_ZERO(&all);
    for (int c : cpus) CPU_SET(c, &all);
    sched_setaffinity(0, sizeof all, &all);
  }
  return 0;
}
