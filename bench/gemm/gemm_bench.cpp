// Rate of gemm_sub of every built set on blocks of the solver's shape (n =
// upd_nc columns, k = kb, both from the set's table), and its ratio to the
// set's multiply-add peak measured in the same run by a loop of the same
// vector width: on one core (pinned, kernel and peak in turn), then on every
// core at once (one pinned thread a core, each with blocks of its own). For
// a set whose update path packs 16-bit panels, the same for gemm_sub_upd
// (n = upd_nc, k = upd_kb, the panel width at the NB cap) on the table's
// packs against the peak of its dot-product instruction. The tile update
// runs on whichever backend the tile layer chose, after the tile-data
// permission is asked for as start-up asks for it. On a processor with the
// tile unit its lines say which, and on the instructions its peak is the
// TDPBF16PS loop's. One line per case.
//   gemm_bench --all-core-peaks
// prints instead, for every set this processor runs, the peak of its
// update kernel's instruction on every core at once (bench/run/run.sh).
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
#include "bench/common/peak_tiles.h"
#include "bench/gemm/peak.h"
#include "bench/measure.h"
#include "kernels/registry.h"
#include "kernels/select.h"
#include "platform/cpuid.h"
#include "platform/tiles.h"

namespace {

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

// A kernel's peak loop, and the backend the kernel runs on where that is a
// choice (the tile update's on a processor with the tile unit), else "".
struct bound_t {
  double (*loop)(int64_t);
  const char* backend;
};
// The bound of a set's update kernel.
bound_t upd_peak_of(const KRT_kernel_set_t& s) {
  const bool unit = KRT_cpu_has(KRT_CPU_AMX_TILE) && KRT_cpu_has(KRT_CPU_AMX_BF16);
  if (s.level != KRT_LEVEL_AVX512_E4 || !unit) return {peak_of(s)->upd_loop, ""};
  if (&KRT_tiles() == &KRT_tiles_hardware) return {peak_loop_tiles, " (tile instructions)"};
  return {peak_of(s)->upd_loop, " (tile model)"};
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
  // A and B as the update path's packers make them of random singles.
  Block(const KRT_kernel_table_t& t, int64_t m_, int64_t n_, int64_t k_) : Block(m_, n_, k_) {
    Buffer a(size_t(m * k)), b(size_t(k * n));
    t.pack_a_upd(k, m, a.p, m, A.p);
    t.pack_b_upd(k, n, b.p, k, B.p);
  }
  template <class Gemm>
  double run(Gemm gemm) {
    gemm(m, n, k, A.p, B.p, C.p, m);
    return 2.0 * double(m) * double(n) * double(k);
  }
};

void print(const char* slot, const char* where, const char* backend, const KRT_kernel_set_t& s,
           const Block& b, krt_bench::Rates r) {
  std::printf(
      "%s %-10s m=%-5lld n=%lld k=%lld%s%s: %7.2f Gflops, peak %7.2f Gflops, %.3f of peak\n", slot,
      s.name, (long long)b.m, (long long)b.n, (long long)b.k, where, backend, r.kernel, r.peak,
      r.kernel / r.peak);
}

// The lines of one slot: blocks of m x n x k(m) on one core against the
// loop, then 1920 rows on every core; make(m) builds a block.
template <class Gemm, class Make>
void slot_lines(const char* slot, const KRT_kernel_set_t& s, Gemm gemm, Make make,
                bound_t peak, const std::vector<int>& cpus) {
  double (*loop)(int64_t) = peak.loop;
  char all[64];
  std::snprintf(all, sizeof all, " on all %zu cores", cpus.size());
  for (int64_t m : {384, 960, 1920, 3840}) {
    std::unique_ptr<Block> b = make(m);
    print(slot, "", peak.backend, s, *b,
          krt_bench::best_rates([&] { return b->run(gemm); }, [&] { return loop(1 << 12); }, 60));
  }
  // Every core with blocks of its own (allocated here: one memory node).
  std::vector<std::unique_ptr<Block>> blocks;
  for (size_t t = 0; t < cpus.size(); ++t) blocks.push_back(make(1920));
  print(slot, all, peak.backend, s, *blocks[0],
        krt_bench::best_rates_all(
            cpus, [&](size_t t) { return blocks[t]->run(gemm); },
            [&](size_t) { return loop(1 << 12); }, 30));
}

// The update instruction's loop of every set that runs here, on every core
// at once: the best sum of the trials.
void all_core_peaks(const std::vector<int>& cpus) {
  for (const KRT_kernel_set_t& s : KRT_kernel_sets()) {
    if (!KRT_kernel_set_runs_here(s)) continue;
    double (*loop)(int64_t) = upd_peak_of(s).loop;
    const krt_bench::Rates r = krt_bench::best_rates_all(
        cpus, [&](size_t) { return loop(1 << 12); }, [&](size_t) { return loop(1 << 12); }, 10);
    std::printf("peak %s %zu cores: %.2f Gflops\n", s.name, cpus.size(),
                std::max(r.kernel, r.peak));
  }
}

}  // namespace

int main(int argc, char** argv) {
  KRT_arch_tile_permission();
  const std::vector<int> cpus = krt_bench::usable_cpus();
  if (argc > 1 && std::strcmp(argv[1], "--all-core-peaks") == 0) {
    all_core_peaks(cpus);
    return 0;
  }
  // The one-core figures stay on the core we start on.
  krt_bench::pin_to(sched_getcpu());

  for (const KRT_kernel_set_t& s : KRT_kernel_sets()) {
    if (!KRT_kernel_set_runs_here(s)) {
      std::printf("%s: not supported by this processor\n", s.name);
      continue;
    }
    KRT_global_t g{};
    s.init(&g);
    const KRT_kernel_table_t& t = g.kernels;
    const peak_row_t* pk = peak_of(s);
    const int64_t n = t.upd_nc;
    slot_lines(
        "gemm_sub", s, t.gemm_sub,
        [&](int64_t m) { return std::make_unique<Block>(m, n, int64_t(t.kb)); },
        bound_t{pk->loop, ""}, cpus);
    if (t.upd_bf16)
      slot_lines(
          "gemm_sub_upd", s, t.gemm_sub_upd,
          [&](int64_t m) { return std::make_unique<Block>(t, m, n, int64_t(t.upd_kb)); },
          upd_peak_of(s), cpus);
  }
  return 0;
}
