// The factorization pipeline on process grids under mpiexec: every grid of
// the world's size factors generated matrices; rank 0 gathers the factors
// and finds them bit-identical to its own one-process factorization (and,
// through that, close to a double-precision LU). Also: a panel buffer that
// one process cannot get skips the factorization on every process.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "comm/mpi.h"
#include "harness.h"
#include "solver/collectives.h"
#include "tests/driver/capture.h"
#include "tests/support/process.h"

namespace {

using krt_test::world_rank;
using krt_test::world_size;

using namespace pipeline;

const mpishim_handle_t kWorld = MPISHIM_COMM_WORLD;
constexpr int32_t kGatherTag = 77;
mpishim_status_t* const kNoStatus = reinterpret_cast<mpishim_status_t*>(1);

// The whole N x N factor on rank 0 (empty elsewhere), from every process's
// local part.
std::vector<float> gather(const KRT_grid_t& g, int32_t N, int32_t NB, const local_t& mine) {
  if (g.rank != 0) {
    if (!mine.a.empty())
      znk_mptarvola_xMPI_Send(mine.a.data(), (int32_t)mine.a.size(), MPISHIM_FLOAT, 0, kGatherTag,
                              g.comm_all);
    return {};
  }
  std::vector<float> f((size_t)N * N);
  for (int32_t pr = 0; pr < g.p; ++pr)
    for (int32_t pc = 0; pc < g.q; ++pc) {
      local_t part;
      part.mp = KRT_local_extent(N, NB, NB, pr, 0, g.p);
      part.nq = KRT_local_extent(N, NB, NB, pc, 0, g.q);
      part.ld = KRT_matrix_ld_flt(part.mp);
      const int32_t rank = KRT_grid_rank(&g, pr, pc);
      if (rank == 0) {
        part = mine;
      } else {
        part.a.resize((size_t)part.ld * part.nq);
        if (!part.a.empty())
          znk_mptarvola_xMPI_Recv(part.a.data(), (int32_t)part.a.size(), MPISHIM_FLOAT, rank,
                                  kGatherTag, g.comm_all, kNoStatus);
      }
      for (int64_t lj = 0; lj < part.nq; ++lj)
        for (int64_t li = 0; li < part.mp; ++li)
          f[global_index(li, NB, pr, g.p) + global_index(lj, NB, pc, g.q) * N] =
              part.a[li + lj * part.ld];
    }
  return f;
}

// Rank 0's own factorization on a 1 x 1 grid with the main thread alone.
std::vector<float> single_process(int32_t N, int32_t NB, const std::vector<float>& diag) {
  const int32_t threads = KRT_global.nthreads, la = KRT_global.lookahead;
  KRT_global.nthreads = 1;
  KRT_global.lookahead = 0;
  KRT_grid_t one{};
  one.p = one.q = one.size = 1;
  local_t l = make_local(one, N, NB, diag);
  {
    fd_capture quiet(1);
    EXPECT_EQ(factor(&one, N, NB, &l), 0);
  }
  KRT_global.nthreads = threads;
  KRT_global.lookahead = la;
  std::vector<float> f((size_t)N * N);
  for (int64_t j = 0; j < N; ++j) std::memcpy(&f[j * N], &l.a[j * l.ld], 4 * (size_t)N);
  return f;
}

struct grid_row_t {
  int32_t P, Q;
};
const grid_row_t kGrids[] = {{1, 1}, {1, 2}, {2, 1}, {1, 3}, {3, 1},
                             {2, 2}, {1, 4}, {4, 1}, {2, 3}, {3, 2}};

struct case_row_t {
  const char* table;
  int32_t N, NB, repeats;
  // Bit-identical to one process. Not where a bf16 pack truncates: with an
  // odd panel width the one-row (one-column) sliver that ends a process's
  // last chunk of an odd count keeps its last value cut, and which row or
  // column that is depends on the grid. Such cases are checked against the
  // double-precision LU and for bit-identity across look-ahead and repeats
  // on the grid.
  bool exact = true;
};
// N 100 with NB 64 leaves processes without rows or columns on every grid
// of three or more in a dimension; N 50 is below NB.
const case_row_t kCases[] = {
    {"SSE4_2", 1, 64, 1},
    {"SSE4_2", 50, 64, 1},
    {"SSE4_2", 100, 64, 1},
    {"AVX", 257, 48, 1},
    {"AVX2", 400, 64, 1},
    {"AVX2", 100, 32, 1},
    {"small32", 200, 40, 2},
    {"small16", 150, 20, 2},
    {"small16", 131, 37, 2},
    {"tile16", 120, 45, 1},
    {"AVX512", 500, 96, 1},
    {"AVX512", 130, 48, 1},
    {"AVX512_TRQ", 300, 56, 1},
    {"4FMAPS", 131, 29, 1},
    // The bf16 update over the NB cap, odd widths, and processes without L
    // rows or U columns (N 500 with NB 385 on grids of two in a dimension).
    {"bf16", 900, 768, 1},
    {"bf16", 500, 385, 1, false},
    {"bf16small", 300, 97, 1, false},
    {"bf16small", 260, 64, 1},
    {"AVX512_E3", 900, 768, 1},
    {"AVX512_E3", 800, 385, 1, false},
    {"AVX512_E3", 1100, 500, 1},
    {"AVX512_E3", 500, 97, 1, false},
    // The tile update: chunks of 384 rows and columns, widths not a
    // multiple of 32 (packs of the depth rounded up, placed and sent so),
    // and a width over two kb blocks.
    {"AVX512_E4", 900, 384, 1},
    {"AVX512_E4", 700, 100, 1},
    {"AVX512_E4", 500, 33, 1},
    {"AVX512_E4", 1000, 417, 1},
};

TEST(PipelineGrid, FactorsAreBitIdenticalToOneProcess) {
  const int32_t size = world_size();
  int32_t grids = 0;
  for (const grid_row_t& gr : kGrids) {
    if (gr.P * gr.Q != size) continue;
    ++grids;
    KRT_grid_t g;
    ASSERT_EQ(KRT_grid_init(kWorld, KRT_ROW_MAJOR, gr.P, gr.Q, &g), 0);
    for (const case_row_t& c : kCases) {
      const table_row_t* t = find_table(c.table);
      if (!t || !t->usable()) continue;
      SCOPED_TRACE(::testing::Message()
                   << gr.P << "x" << gr.Q << " " << c.table << " N " << c.N << " NB " << c.NB);
      install_table(*t);
      const std::vector<float> diag = diagonal(c.N);
      auto close_to_lu = [&](const std::vector<float>& f) {
        const double unit =
            KRT_global.kernels.upd_bf16 ? std::ldexp(1.0, -8) : std::ldexp(1.0, -24);
        errors_t e = check_factors(c.N, f, diag, reference_lu(c.N, diag), unit);
        EXPECT_LT(e.backward, 1.0);
        EXPECT_LT(e.forward, KRT_global.kernels.upd_bf16 ? 0.05 : 1e-4);
        if (KRT_global.kernels.upd_bf16) {
          EXPECT_LT(e.off_diagonal, 2.0);
        }
      };
      std::vector<float> want;
      if (g.rank == 0 && c.exact) {
        want = single_process(c.N, c.NB, diag);
        close_to_lu(want);
      }
      for (int32_t la : {0, 1}) {
        if (la && (KRT_global.nthreads < 2 || size < 2)) continue;
        KRT_global.lookahead = la;
        for (int32_t rep = 0; rep < c.repeats; ++rep) {
          local_t l = make_local(g, c.N, c.NB, diag);
          int32_t skipped;
          {
            fd_capture quiet(1);
            skipped = factor(&g, c.N, c.NB, &l);
          }
          ASSERT_EQ(skipped, 0);
          std::vector<float> got = gather(g, c.N, c.NB, l);
          if (g.rank != 0) continue;
          if (want.empty()) {  // this grid's first run of an inexact case
            close_to_lu(got);
            want = got;
          }
          EXPECT_TRUE(got == want)
              << "look-ahead " << la << " run " << rep << " threads " << KRT_global.nthreads;
        }
      }
      KRT_global.lookahead = 0;
    }
    KRT_grid_release(&g);
  }
  EXPECT_GT(grids, 0) << "no grid of " << size << " processes in the table";
}

using krt_test::vm_bytes;

TEST(PipelineGrid, BufferMissingOnOneProcessSkipsEverywhere) {
  const int32_t size = world_size();
  KRT_grid_t g;
  ASSERT_EQ(KRT_grid_init(kWorld, KRT_ROW_MAJOR, 1, size, &g), 0);
  install_table(*find_table("SSE4_2"));
  const int32_t N = 64 * size, NB = 64;
  const std::vector<float> diag = diagonal(N);
  for (int32_t victim = 0; victim < size; ++victim) {
    local_t l = make_local(g, N, NB, diag);
    KRT_matrix_t mat{};
    KRT_matrix_layout(&mat, N, NB, l.mp, l.nq, nullptr, l.a.data());
    KRT_panel_t p;
    int32_t failed;
    {
      fd_capture quiet(1);
      rlimit saved;
      getrlimit(RLIMIT_AS, &saved);
      if (g.rank == victim) {
        // No room for another 2 MB block.
        rlimit low = saved;
        low.rlim_cur = vm_bytes() + (1u << 20);
        setrlimit(RLIMIT_AS, &low);
      }
      failed = KRT_panel_alloc(&g, N, N, NB, &mat, &p);
      setrlimit(RLIMIT_AS, &saved);
    }
    EXPECT_EQ(failed, 1) << "victim " << victim;
    EXPECT_EQ(p.u11_pack, nullptr);
    EXPECT_EQ(p.l_buf, nullptr);
    EXPECT_EQ(p.u_buf, nullptr);
    EXPECT_EQ(p.u_queue.status, nullptr);
  }
  KRT_grid_release(&g);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::memset(&KRT_global, 0, sizeof KRT_global);
  std::strcpy(KRT_global.host_name, "pipehost");
  KRT_global.second_status = -1;
  KRT_global.ht_mode = 1;
  const char* threads = std::getenv("KRT_NUMTHREADS");
  KRT_global.max_threads = threads ? std::atoi(threads) : 1;
  KRT_global_init();
  KRT_bind_to_next_core();
  KRT_mpi_init(&argc, &argv);
  KRT_pdupdate();
  int rc = RUN_ALL_TESTS();
  int32_t worst = rc;
  KRT_reduce_all(&worst, 1, KRT_TYPE_INT, KRT_op_max, kWorld);
  KRT_thread_stop();
  KRT_mpi_finalize();
  return worst;
}
