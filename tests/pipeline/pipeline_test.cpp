// The factorization pipeline in one process (1 x 1 grid): the chunk-queue
// protocol, panel records, the progress schedule, and whole factorizations
// checked against a double-precision LU and bit for bit across thread
// counts, look-ahead and repeated runs.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "solver/panel_queue.h"
#include "tests/driver/capture.h"
#include "tests/kernels/guard.h"
#include "tests/support/process.h"

namespace {

using krt_test::usable_cpus;

using namespace pipeline;

#ifdef KRT_PIPELINE_TSAN
constexpr bool kTsan = true;
#else
constexpr bool kTsan = false;
#endif

// A clean process-wide record for one test; restored afterwards.
class global_guard {
 public:
  global_guard() : saved_(KRT_global) {
    std::memset(&KRT_global, 0, sizeof KRT_global);
    std::strcpy(KRT_global.host_name, "pipehost");
    KRT_global.second_status = -1;
    KRT_global.nthreads = 1;
    KRT_global.nnodes = 1;
    entries_.assign(1, KRT_core_t{0, 0, 0, -1, 0, 1});
    KRT_global.core_table = entries_.data();
  }
  ~global_guard() { KRT_global = saved_; }

 private:
  KRT_global_t saved_;
  std::vector<KRT_core_t> entries_;
};

// T threads on T of the CPUs we may use (main thread left where it is);
// the previous affinity comes back at the end.
class pool_guard {
 public:
  explicit pool_guard(int32_t T) {
    sched_getaffinity(0, sizeof mask_, &mask_);
    std::vector<int> cpus = usable_cpus();
    for (int32_t t = 0; t < T; ++t)
      entries_.push_back(KRT_core_t{cpus[t % cpus.size()], 0, 0, -1, t, t == 0});
    KRT_global.core_table = entries_.data();
    KRT_global.nthreads = T;
    EXPECT_EQ(KRT_pdupdate(), 0);
  }
  ~pool_guard() {
    EXPECT_EQ(KRT_thread_stop(), 0);
    sched_setaffinity(0, sizeof mask_, &mask_);
  }

 private:
  cpu_set_t mask_;
  std::vector<KRT_core_t> entries_;
};

// Thread counts 1 to 8, never more than the CPUs we may use.
std::vector<int32_t> thread_counts() {
  const int32_t cpus = (int32_t)usable_cpus().size();
  std::vector<int32_t> out;
  for (int32_t t : {1, 2, 3, 4, 8})
    if (t <= cpus) out.push_back(t);
  return out;
}

KRT_grid_t one_by_one() {
  KRT_grid_t g{};
  g.p = g.q = g.size = 1;
  return g;
}

// ---- Chunk-queue protocol ---------------------------------------------------

TEST(ChunkQueue, OutOfOrderCompletionMovesUnfinishedOverFinishedPrefix) {
  std::atomic<int32_t> status[4];
  KRT_chunk_queue_t q{};
  q.status = status;
  q.nchunks = 4;
  q.untaken = 35;
  q.unfinished = 35;
  for (auto& s : status) s = 2;
  char base[1];
  q.src = q.dst = base;
  krt_panel::chunk_t c[4];
  const int32_t sizes[] = {10, 10, 10, 5}, idx[] = {3, 2, 1, 0};
  for (int i = 0; i < 4; ++i) {
    c[i] = krt_panel::take(&q, 10, nullptr, 1, 2);
    EXPECT_EQ(c[i].size, sizes[i]);
    EXPECT_EQ(c[i].idx, idx[i]);
    EXPECT_EQ(c[i].src - base, 10 * i);
    EXPECT_EQ(c[i].dst - base, 20 * i);
  }
  EXPECT_EQ(krt_panel::take(&q, 10, nullptr, 1, 2).size, 0);
  EXPECT_EQ(q.untaken, 0);
  // Completion order 1, 0, 3, 2 (chunk positions): unfinished after each.
  const struct {
    int chunk;
    int32_t unfinished;
  } steps[] = {{1, 35}, {0, 15}, {3, 15}, {2, 0}};
  for (const auto& s : steps) {
    krt_panel::complete(&q, c[s.chunk], 10);
    EXPECT_EQ(q.unfinished, s.unfinished) << "after chunk " << s.chunk;
    EXPECT_EQ(q.lock, 0);
  }
  for (auto& s : status) EXPECT_EQ(s, 0);
}

TEST(ChunkQueue, ReadinessAgainstDependentQueue) {
  KRT_chunk_queue_t dep{};
  const struct {
    int32_t left, dep_unfinished, want;
  } rows[] = {
      {35, 0, 10}, {5, 0, 5},  {35, 30, 0}, {35, 25, 10},
      {35, 26, 0}, {5, -1, 5}, {0, 0, 0},   {12, 2, 10},
  };
  for (const auto& r : rows) {
    dep.unfinished = r.dep_unfinished;
    EXPECT_EQ(krt_panel::ready(r.left, &dep, 10), r.want)
        << "left " << r.left << " dep " << r.dep_unfinished;
  }
}

// ---- Panel records -------------------------------------------------------------

// One process standing in for position (my_row, my_col) of a P x Q grid:
// only index arithmetic and local buffers, no messages.
TEST(PanelRecord, SetupOnProcessesWithAndWithoutRowsOrColumns) {
  global_guard g;
  install_table(*find_table("SSE4_2"));
  const struct {
    int32_t P, Q, my_row, my_col, N, NB, j;
    int32_t in_row, in_col, l21_rows, u12_cols, width, diag_len;
  } rows[] = {
      {1, 1, 0, 0, 100, 64, 0, 1, 1, 36, 36, 64, 64 * 64},
      {1, 1, 0, 0, 100, 64, 64, 1, 1, 0, 0, 36, 36 * 36},
      {2, 2, 1, 0, 100, 64, 0, 0, 1, 36, 0, 64, 64 * 64},
      {2, 2, 1, 0, 100, 64, 64, 1, 0, 0, 0, 36, 36 * 36},
      {2, 2, 0, 1, 100, 64, 0, 1, 0, 0, 36, 64, 64 * 64},
      {2, 3, 0, 2, 100, 64, 0, 1, 0, 0, 0, 64, 64 * 64},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message()
                 << r.P << "x" << r.Q << " at (" << r.my_row << "," << r.my_col << ") j " << r.j);
    KRT_grid_t grid{};
    grid.p = r.P, grid.q = r.Q, grid.my_row = r.my_row, grid.my_col = r.my_col, grid.size = 1;
    local_t l = make_local(grid, r.N, r.NB, diagonal(r.N));
    KRT_matrix_t mat{};
    KRT_matrix_layout(&mat, r.N, r.NB, l.mp, l.nq, nullptr, l.nq ? l.a.data() : nullptr);
    KRT_panel_t p[2];
    ASSERT_EQ(KRT_panel_alloc(&grid, r.N, r.N, r.NB, &mat, &p[0]), 0);
    p[0].prev = p[0].next = &p[1];
    EXPECT_EQ(l.nq == 0, p[0].u_buf == nullptr);
    EXPECT_EQ(l.nq == 0, p[0].upd_queue.status == nullptr);
    KRT_panel_setup(&grid, nullptr, r.N - r.j, r.N - r.j, r.width, &mat, r.j, r.j, &p[0]);
    EXPECT_EQ(p[0].in_panel_row, r.in_row);
    EXPECT_EQ(p[0].in_panel_col, r.in_col);
    EXPECT_EQ(p[0].l21_rows, r.l21_rows);
    EXPECT_EQ(p[0].u12_cols, r.u12_cols);
    EXPECT_EQ(p[0].l_queue.untaken, r.l21_rows);
    EXPECT_EQ(p[0].upd_queue.unfinished, r.u12_cols);
    EXPECT_EQ(p[0].l11_pack, p[0].u11_pack + r.width * r.width);
    EXPECT_EQ(p[0].l_ring.ring_size, r.Q);
    EXPECT_EQ(p[0].u_ring.ring_size, r.P);
    EXPECT_EQ(p[0].l_ring.prev, (r.my_col + r.Q - 1) % r.Q);
    EXPECT_EQ(p[0].u_ring.next, (r.my_row + 1) % r.P);
    EXPECT_EQ(p[0].l_ring.tag, 4001);
    EXPECT_EQ(p[0].u_ring.tag, 6001);
    KRT_diag_lu(&p[0]);  // only the owner factors; every process knows the length
    EXPECT_EQ(p[0].diag_pack_len, r.diag_len);
    KRT_panel_release(&grid, r.N, r.N, r.NB, &mat, &p[0]);
    EXPECT_EQ(p[0].u11_pack, nullptr);
    EXPECT_EQ(p[0].l_queue.status, nullptr);
  }
}

// The buffers one record requests at levels 16 and 32: depths rounded to
// upd_kpack (2 at level 32), and an L panel whose spare area covers the
// update kernels' read-ahead past the packed rows (256 bytes for the 16 x 28
// tiles, the widest of the sets) even where a spare sliver of one- or two-
// column panels is smaller.
TEST(PanelRecord, BufferRequestsOfTheManyCoreLevels) {
  const struct {
    const char* table;
    int32_t N, NB;
    uint64_t diag, l, u;
  } rows[] = {
      {"4FMAPS", 1, 336, 1024, 128 + 256, 448},
      {"AVX512_TRQ", 1, 336, 512, 64 + 256, 224},
      {"4FMAPS", 2, 336, 1024, 128 + 256, 448},
      {"AVX512_TRQ", 2, 336, 1024, 128 + 256, 336},
      {"4FMAPS", 7, 336, 4096, 1024, 1120},
      {"AVX512_TRQ", 7, 336, 3584, 896, 896},
      {"AVX512_TRQ", 1000, 1, 16 * 32, 4 * 1008 + 256, 4 * 2 * 1008},
  };
  for (const auto& r : rows) {
    const table_row_t* t = find_table(r.table);
    if (!t) continue;
    SCOPED_TRACE(::testing::Message() << r.table << " N " << r.N << " NB " << r.NB);
    global_guard g;
    install_table(*t);
    KRT_grid_t grid = one_by_one();
    KRT_matrix_t mat{};
    KRT_matrix_layout(&mat, r.N, r.NB, r.N, r.N, nullptr, nullptr);
    const KRT_panel_bytes_t b =
        KRT_panel_buffer_bytes(&grid, r.N, r.N, r.N < r.NB ? r.N : r.NB, &mat);
    EXPECT_EQ(b.diag, r.diag);
    EXPECT_EQ(b.l, r.l);
    EXPECT_EQ(b.u, r.u);
    // Past all the local rows packed at the panel's width.
    const uint64_t w = r.N < r.NB ? r.N : r.NB;
    EXPECT_GE(b.l, 4 * w * uint64_t(r.N) + 256);
  }
}

// ---- Scratch shares of the 16-bit mode ----------------------------------------

// One full L chunk and one full U chunk of the first panel (width nb) of a
// 1 x 1 matrix, solved by thread 0 in its scratch share at `share`.
void chunks_in_share(int32_t nb, float* share) {
  KRT_grid_t grid = one_by_one();
  // L21 and U12 of a full chunk of either kind.
  const int32_t rows = KRT_global.row_chunk, cols = KRT_global.col_chunk;
  const int32_t N = nb + (rows > cols ? rows : cols);
  local_t l = make_local(grid, N, nb, diagonal(N));
  KRT_matrix_t mat{};
  KRT_matrix_layout(&mat, N, nb, l.mp, l.nq, nullptr, l.a.data());
  float* shares[1] = {share};
  int64_t lens[1] = {KRT_panel_scratch_len(nb)};
  KRT_global.node_scratch = shares;
  KRT_global.node_scratch_len = lens;
  {
    first_panel_t first(&grid, N, nb, &mat);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(KRT_l_chunk(0, first.panel()), rows);
    EXPECT_EQ(KRT_u_chunk(0, first.panel()), cols);
  }
  KRT_global.node_scratch = nullptr;
  KRT_global.node_scratch_len = nullptr;
}

// Bytes from the start of a share to the last byte the chunks change, in
// room for twice the share, so that a share sized too small shows here as a
// figure rather than as a broken heap.
int64_t touched_bytes(int32_t nb) {
  std::vector<unsigned char> share(8 * KRT_panel_scratch_len(nb) + 4096 + 64, 0xFF);
  auto* start =
      reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(share.data()) + 63) / 64 * 64);
  chunks_in_share(nb, reinterpret_cast<float*>(start));
  int64_t end = share.data() + share.size() - start;
  while (end > 0 && start[end - 1] == 0xFF) --end;
  return end;
}

// Each thread of the 16-bit mode solves its chunks in its own share of its
// node's scratch buffer, the next thread's share right behind it. Here the
// share ends at an inaccessible page: the share every thread is given holds
// a full chunk of either kind for every block size, and a share cut below
// what the chunks touch faults, so the guard would catch a chunk running
// into its neighbour's share (or a kernel reading past a pack that ends
// there). Shares are cut in steps of 16 bytes, the alignment the packed
// stores need. With kb 16 and chunks of 16 and 12, NB below 1.5 kb needs
// more than RU(NB, kpack) x 16 floats; at the bf16 level (kb 384, chunks of
// 192 and 96) NB from 385 to 574 needs more than RU(NB, 2) x 192, at the
// tile level (kb 384, chunks of 384) NB from 385 to 544 more than
// RU(NB, 32) x 384. Up to kb the share is the promised one exactly, and a
// full chunk's output may fill it to the guard.
TEST(PanelScratch, ChunkOperationsStayInsideTheirShare) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each case runs in child processes; under the race detector a few do.
  struct scratch_case_t {
    const char* table;
    std::vector<int32_t> sizes, tsan_sizes;
  };
  const scratch_case_t cases[] = {
      {"small16", {1, 7, 16, 17, 20, 23, 37, 64}, {7, 20}},
      {"tile16", {1, 7, 16, 17, 20, 23, 37, 64}, {7, 20}},
      {"bf16", {97, 384, 385, 500, 574, 575, 767, 768}, {500}},
      {"AVX512_E3", {33, 97, 384, 385, 574, 768}, {385}},
      {"AVX512_E4", {33, 384, 385, 417, 500, 544, 545, 576}, {417}},
  };
  for (const scratch_case_t& c : cases)
    for (int32_t nb : kTsan ? c.tsan_sizes : c.sizes) {
      const table_row_t* t = find_table(c.table);
      if (!t->usable()) continue;
      SCOPED_TRACE(::testing::Message() << c.table << " nb " << nb);
      global_guard g;
      install_table(*t);
      const int64_t len = KRT_panel_scratch_len(nb);
      EXPECT_EQ(len % 16, 0);  // every share on a 64-byte boundary
      // Never below RU(NB, upd_kpack) x max(row_chunk, col_chunk) floats.
      const int64_t kpack = KRT_global.kernels.upd_kpack;
      EXPECT_GE(len, (nb + kpack - 1) / kpack * kpack *
                         std::max(KRT_global.row_chunk, KRT_global.col_chunk));
      const int64_t used = touched_bytes(nb);
      EXPECT_LE(used, 4 * len);
      EXPECT_EXIT(
          {
            guarded<float> share(len);
            chunks_in_share(nb, share.get());
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
          },
          ::testing::ExitedWithCode(0), "");
      const int64_t cut = (used - 1) / 16 * 16;
      EXPECT_DEATH(
          {
            guarded<float> share(cut / 4);
            chunks_in_share(nb, share.get());
          },
          "");
    }
}

// Up to kb no chunk makes the update-form copy, so a share is the promised
// RU(NB, upd_kpack) x max(row_chunk, col_chunk) floats and no more: at the
// tile level 4 threads at NB 384 take 2,359,296 bytes of their node.
TEST(PanelScratch, ShareUpToKbIsThePromisedOne) {
  const struct {
    const char* table;
    int32_t nb;
    int64_t floats;
  } rows[] = {{"AVX512_E4", 33, 64 * 384}, {"AVX512_E4", 384, 384 * 384},
              {"AVX512_E3", 33, 34 * 192}, {"AVX512_E3", 384, 384 * 192}};
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.table << " nb " << r.nb);
    global_guard g;
    install_table(*find_table(r.table));
    EXPECT_EQ(KRT_panel_scratch_len(r.nb), r.floats);
  }
}

// Chunks lie as many elements per row or column apart as the packs hold:
// the panel width itself at the bf16 level (pair packs of exactly k, odd
// widths included), rounded up for the padded forms.
TEST(PanelScratch, ChunkStrideFollowsThePackForm) {
  const struct {
    const char* table;
    int32_t width, depth;
  } rows[] = {{"small32", 37, 37}, {"small16", 37, 38}, {"tile16", 37, 64},
              {"bf16", 385, 385},  {"bf16", 768, 768},  {"SSE4_2", 37, 37},
              {"AVX512_E3", 33, 33}, {"AVX512_E4", 33, 64}, {"AVX512_E4", 100, 128},
              {"AVX512_E4", 384, 384}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.table);
    global_guard g;
    install_table(*find_table(r.table));
    EXPECT_EQ(KRT_panel_depth(r.width), r.depth);
  }
}

// ---- Progress lines ---------------------------------------------------------------

TEST(Progress, ScheduleOfColumnsAndFractions) {
  const struct {
    int32_t N, NB;
    std::vector<int32_t> columns;
    std::vector<std::string> fractions;
  } rows[] = {
      {1000,
       128,
       {128, 256, 384, 512, 640, 768, 896},
       {"0.005", "0.130", "0.260", "0.385", "0.515", "0.655", "0.795"}},
      {100, 128, {}, {}},
      {128, 128, {}, {}},
  };
  for (const auto& r : rows) {
    global_guard g;
    const table_row_t* avx2 = find_table("AVX2");
    install_table(avx2 && avx2->usable() ? *avx2 : *find_table("SSE4_2"));
    KRT_grid_t grid = one_by_one();
    local_t l = make_local(grid, r.N, r.NB, diagonal(r.N));
    fd_capture out(1);
    ASSERT_EQ(factor(&grid, r.N, r.NB, &l), 0);
    std::string text = out.text();
    std::vector<int32_t> cols;
    std::vector<std::string> fracs;
    for (size_t at = 0; (at = text.find("pipehost        : Column=", at)) != std::string::npos;) {
      int col = 0;
      char frac[16] = {};
      ASSERT_EQ(
          std::sscanf(text.c_str() + at, "pipehost        : Column=%d Fraction=%15s", &col, frac),
          2);
      cols.push_back(col);
      fracs.push_back(frac);
      at = text.find('\n', at);
    }
    EXPECT_EQ(cols, r.columns) << text;
    EXPECT_EQ(fracs, r.fractions) << text;
  }
}

// The fp32 chunk layout holds only for panels one kernel block deep; a
// larger NB stops the run at the factorization's entry.
TEST(Factor, BlockWiderThanTheKernelBlockStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  global_guard g;
  install_table(*find_table("small32"));
  KRT_global.kernels.kb = 32;  // upd_kb stays 64, so the deck would keep NB 48
  KRT_grid_t grid = one_by_one();
  local_t l = make_local(grid, 100, 48, diagonal(100));
  // The error block names the process, so the child starts MPI on its own.
  EXPECT_DEATH(
      {
        KRT_mpi_init(nullptr, nullptr);
        factor(&grid, 100, 48, &l);
      },
      "KRT_lu_factor:\n>>> NB 48 exceeds the kernel block kb 32 <<< Abort ...");
  KRT_global.kernels.kb = 64;
  fd_capture quiet(1);
  EXPECT_EQ(factor(&grid, 100, 48, &l), 0);
}

TEST(Factor, OrderZeroLeavesStatusAlone) {
  global_guard g;
  install_table(*find_table("SSE4_2"));
  KRT_grid_t grid = one_by_one();
  KRT_matrix_t mat{};
  KRT_matrix_layout(&mat, 0, 64, 0, 0, nullptr, nullptr);
  mat.status = 7;
  KRT_panel_t p[2];
  p[0].prev = p[0].next = &p[1];
  KRT_lu_factor(&grid, nullptr, &mat, &p[0]);
  EXPECT_EQ(mat.status, 7);
}

// ---- Whole factorizations ----------------------------------------------------------

struct factor_row_t {
  const char* table;
  int32_t N, NB;
  int32_t repeats;  // runs of every thread and look-ahead setting
};

const factor_row_t kFactorRows[] = {
    {"SSE4_2", 1, 64, 1},
    {"SSE4_2", 7, 64, 1},
    {"SSE4_2", 100, 64, 1},
    {"SSE4_2", 257, 64, 1},
    {"SSE4_2", 500, 128, 1},
    {"AVX", 300, 96, 1},
    {"AVX", 640, 256, 1},
    {"AVX2", 300, 96, 1},
    {"AVX2", 777, 192, 1},
    {"small32", 200, 40, 5},
    {"small32", 333, 64, 5},
    {"small16", 150, 20, 5},
    {"small16", 201, 37, 5},
    {"small16", 300, 64, 3},
    {"tile16", 130, 45, 5},
    {"AVX2", 1500, 192, 0},
    {"AVX512", 300, 96, 1},
    {"AVX512", 777, 384, 1},
    {"AVX512", 1100, 200, 1},
    {"AVX512_TRQ", 61, 1, 1},
    {"AVX512_TRQ", 300, 96, 1},
    {"AVX512_TRQ", 700, 336, 1},
    {"4FMAPS", 333, 57, 1},
    // The bf16 update: the NB cap (two kb blocks), odd widths over one and
    // two kb blocks (full panels of odd k), an NB whose chunks outgrow the
    // smallest scratch share, and many kb blocks with small chunks.
    {"bf16", 1000, 768, 1},
    {"bf16", 900, 385, 1},
    {"bf16", 1100, 500, 1},
    {"bf16", 500, 97, 2},
    {"bf16small", 300, 97, 3},
    {"bf16small", 250, 64, 3},
    {"AVX512_E3", 1000, 768, 1},
    {"AVX512_E3", 900, 385, 1},
    {"AVX512_E3", 1100, 500, 1},
    {"AVX512_E3", 700, 333, 1},
    // The tile update: NB 384 (one kb block), widths not a multiple of 32
    // whose packs the pipeline places by the depth rounded up to 32, and
    // widths over two kb blocks, in the range where the scratch share of
    // RU(NB, 32) x 384 floats would not hold a full chunk.
    {"AVX512_E4", 1000, 384, 1}, {"AVX512_E4", 700, 100, 1}, {"AVX512_E4", 900, 33, 1},
    {"AVX512_E4", 1100, 500, 1}, {"AVX512_E4", 900, 385, 1},
};
const factor_row_t kTsanRows[] = {
    {"SSE4_2", 100, 64, 1},    {"small32", 120, 40, 2},    {"small16", 90, 20, 2},
    {"tile16", 70, 45, 1},     {"AVX512", 150, 64, 1},     {"AVX512_TRQ", 90, 29, 1},
    {"bf16small", 130, 49, 1}, {"AVX512_E3", 450, 385, 1},
    {"AVX512_E4", 450, 33, 1},
};

TEST(Factor, MatchesReferenceAndIsBitIdenticalAcrossThreadsAndLookahead) {
  const auto& rows =
      kTsan ? std::vector<factor_row_t>(std::begin(kTsanRows), std::end(kTsanRows))
            : std::vector<factor_row_t>(std::begin(kFactorRows), std::end(kFactorRows));
  for (const auto& r : rows) {
    const table_row_t* t = find_table(r.table);
    if (!t || !t->usable()) continue;
    SCOPED_TRACE(::testing::Message() << r.table << " N " << r.N << " NB " << r.NB);
    global_guard g;
    install_table(*t);
    KRT_grid_t grid = one_by_one();
    const std::vector<float> diag = diagonal(r.N);

    local_t first = make_local(grid, r.N, r.NB, diag);
    {
      fd_capture quiet(1);
      ASSERT_EQ(factor(&grid, r.N, r.NB, &first), 0);
    }
    if (!kTsan) {
      std::vector<float> f((size_t)r.N * r.N);
      for (int64_t j = 0; j < r.N; ++j)
        std::memcpy(&f[j * r.N], &first.a[j * first.ld], 4 * (size_t)r.N);
      const double unit = KRT_global.kernels.upd_bf16 ? std::ldexp(1.0, -8) : std::ldexp(1.0, -24);
      errors_t e = check_factors(r.N, f, diag, reference_lu(r.N, diag), unit);
      EXPECT_LT(e.backward, 1.0);
      EXPECT_LT(e.forward, KRT_global.kernels.upd_bf16 ? 0.05 : 1e-4);
      if (KRT_global.kernels.upd_bf16) {
        EXPECT_LT(e.off_diagonal, 2.0);
      }
    }
    for (int32_t T : thread_counts())
      for (int32_t la : {0, 1}) {
        if (la && T == 1) continue;
        pool_guard pool(T);
        KRT_global.lookahead = la;
        for (int32_t rep = 0; rep < r.repeats; ++rep) {
          local_t l = make_local(grid, r.N, r.NB, diag);
          fd_capture quiet(1);
          ASSERT_EQ(factor(&grid, r.N, r.NB, &l), 0);
          quiet.text();
          ASSERT_EQ(std::memcmp(l.a.data(), first.a.data(), 4 * l.a.size()), 0)
              << "threads " << T << " look-ahead " << la << " run " << rep;
        }
        KRT_global.lookahead = 0;
      }
  }
}

}  // namespace
