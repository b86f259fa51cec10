// One test of the benchmark, called directly on every grid of the world's
// size: generated systems of several orders and block sizes pass their
// residual check within a few refinement steps, the counters say so, the
// printed lines (times and dates aside) repeat from run to run, a run
// without threshold takes all 50 steps, and an order too large for memory,
// or one process short of any single buffer, is skipped on every process.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "base/global.h"
#include "comm/mpi.h"
#include "driver/pdtest.h"
#include "kernels/select.h"
#include "node/node.h"
#include "node/seams.h"
#include "runtime.h"
#include "solver/collectives.h"
#include "solver/grid.h"
#include "solver/index.h"
#include "solver/machine.h"
#include "solver/matrix.h"
#include "solver/panel.h"
#include "tests/driver/capture.h"
#include "tests/pipeline/harness.h"
#include "tests/support/process.h"

namespace {

const mpishim_handle_t kWorld = MPISHIM_COMM_WORLD;
double eps = 0.0;

KRT_algo_t algo_for(int32_t pfact) {
  KRT_algo_t a{};
  a.bcast = KRT_BCAST_1RING, a.depth = 0, a.ndiv = 2, a.nbmin = 4, a.pfact = pfact;
  a.rfact = KRT_FACT_RIGHT, a.swap = KRT_SWAP_BINARY_EXCHANGE, a.swap_threshold = 1;
  a.equil = 0, a.align = 8;
  return a;
}

// One test with the report captured; out is null except on world rank 0, as
// the deck reader leaves it.
struct outcome_t {
  KRT_test_t test;
  std::string text;
};
outcome_t run_one(KRT_grid_t* g, int32_t N, int32_t NB, double threshold,
                  int32_t pfact = KRT_FACT_RIGHT) {
  outcome_t o{};
  o.test.eps = eps;
  o.test.threshold = threshold;
  o.test.out = g->rank == 0 ? stdout : nullptr;
  KRT_algo_t algo = algo_for(pfact);
  fd_capture cap(1);
  KRT_pdtest(&o.test, g, &algo, N, NB);
  o.text = cap.text();
  return o;
}

int count(const std::string& s, const std::string& sub) {
  int c = 0;
  for (size_t at = s.find(sub); at != std::string::npos; at = s.find(sub, at + 1)) ++c;
  return c;
}

// The report without what depends on the clock: the factorization's
// progress lines, step times, the result line's time and rate, the start and
// end dates.
std::string without_times(const std::string& s) {
  std::string t = std::regex_replace(s, std::regex(".*Column=.*\n"), "");
  t = std::regex_replace(t, std::regex("time = *[0-9.]+ sec"), "time = T");
  t = std::regex_replace(t, std::regex("(W\\S+ +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+) .*"), "$1");
  return std::regex_replace(t, std::regex("time +[A-Z][a-z][a-z] .*"), "time D");
}

struct case_row_t {
  int32_t N, NB, pfact;
};
// Orders 1 to 3 (the special diagonals), N below NB, N a multiple of NB and
// not, blocks of one, and a few thousand.
constexpr int32_t L = KRT_FACT_LEFT, C = KRT_FACT_CROUT, R = KRT_FACT_RIGHT;
const case_row_t kCases[] = {{1, 64, R},   {2, 1, L},    {3, 2, C},    {50, 64, R},
                             {200, 40, R}, {257, 64, L}, {300, 37, C}, {2000, 128, R}};

TEST(OneTest, PassesWithinFewStepsOnEveryGrid) {
  pdtest::with_grids([&](KRT_grid_t& g) {
    for (const case_row_t& c : kCases) {
      SCOPED_TRACE(::testing::Message() << g.p << "x" << g.q << " N " << c.N << " NB " << c.NB);
      outcome_t o = run_one(&g, c.N, c.NB, 16.0, c.pfact);
      EXPECT_EQ(o.test.passed, 1);
      EXPECT_EQ(o.test.failed + o.test.skipped, 0);
      if (g.rank != 0) continue;
      EXPECT_EQ(count(o.text, "PASSED"), 1) << o.text;
      // The coarser factors of a 16-bit update take a few more steps on the
      // orders 2 and 3, whose diagonals are not dominant.
      EXPECT_LE(count(o.text, "iteration. Residual"), KRT_global.kernels.upd_bf16 ? 8 : 4)
          << o.text;
      EXPECT_EQ(count(o.text, "T/V                N    NB     P     Q"), 1);
      char want[128];
      std::snprintf(want, sizeof want, "WR00R2%c4%12d %5d %5d %5d ",
                    c.pfact == L   ? 'L'
                    : c.pfact == C ? 'C'
                                   : 'R',
                    c.N, c.NB, g.p, g.q);
      EXPECT_NE(o.text.find(want), std::string::npos) << want << "\n" << o.text;
      EXPECT_NE(o.text.find("KRT_psgesv() start time "), std::string::npos);
      EXPECT_NE(o.text.find("\nKRT_psgesv() end time   "), std::string::npos);
    }
  });
}

TEST(OneTest, SameLinesOnASecondRun) {
  pdtest::with_grids([&](KRT_grid_t& g) {
    const std::string first = without_times(run_one(&g, 500, 48, 16.0).text);
    const std::string second = without_times(run_one(&g, 500, 48, 16.0).text);
    EXPECT_EQ(first, second);
    if (g.rank == 0) {
      EXPECT_NE(first.find("1st iteration. Residual : "), std::string::npos) << first;
    }
  });
}

// Without a threshold every test takes 50 residual steps, the 21st to 23rd
// in the "th" form, and counts as passed without check lines.
TEST(OneTest, NoThresholdRunsFiftySteps) {
  pdtest::with_grids([&](KRT_grid_t& g) {
    outcome_t o = run_one(&g, 40, 8, 0.0);
    EXPECT_EQ(o.test.passed, 1);
    if (g.rank == 0) {
      EXPECT_EQ(count(o.text, "iteration. Residual"), 50) << o.text;
      EXPECT_EQ(count(o.text, "\t21th iteration"), 1);
      EXPECT_EQ(count(o.text, "\t23th iteration"), 1);
      EXPECT_EQ(count(o.text, "\t50th iteration"), 1);
      EXPECT_EQ(count(o.text, "\t51th iteration"), 0);
      EXPECT_EQ(count(o.text, "PASSED") + count(o.text, "FAILED"), 0);
    }
    // The header is printed once per run without threshold.
    outcome_t again = run_one(&g, 40, 8, -1.0);
    if (g.rank == 0) {
      EXPECT_EQ(count(again.text, "T/V "), 0) << again.text;
    }
  });
}

// The 16-bit update path (a reference bf16 form with small chunks) for the
// life of the object, with per-node scratch slots when the runtime has none.
struct sixteen_bit_path {
  KRT_global_t saved = KRT_global;
  float* scratch[64] = {};
  int64_t scratch_len[64] = {};
  sixteen_bit_path() {
    pipeline::install_table(*pipeline::find_table("small16"));
    if (!KRT_global.node_scratch)
      KRT_global.node_scratch = scratch, KRT_global.node_scratch_len = scratch_len;
  }
  ~sixteen_bit_path() { KRT_global = saved; }
};

bool scratch_all_returned() {
  for (int32_t t = 0; t < KRT_global.nthreads; ++t)
    if (KRT_global.node_scratch[KRT_global.core_table[t].node] != nullptr) return false;
  return true;
}

// The 16-bit update path takes per-node scratch for every test and gives it
// back; the coarser factors still pass after more refinement steps.
TEST(OneTest, SixteenBitUpdatePathPasses) {
  sixteen_bit_path path;
  pdtest::with_grids([&](KRT_grid_t& g) {
    for (const case_row_t& c : {case_row_t{150, 20, R}, case_row_t{131, 37, R}}) {
      SCOPED_TRACE(::testing::Message() << "N " << c.N << " NB " << c.NB);
      outcome_t o = run_one(&g, c.N, c.NB, 16.0);
      EXPECT_EQ(o.test.passed, 1) << o.text;
      EXPECT_TRUE(scratch_all_returned());
    }
  });
}

// N of 0: every residual is 0/0, so all 50 steps run, and the check takes 0
// as the residual and passes.
TEST(OneTest, OrderZeroRunsFiftyStepsAndPasses) {
  pdtest::with_grids([&](KRT_grid_t& g) {
    outcome_t o = run_one(&g, 0, 8, 16.0);
    EXPECT_EQ(o.test.passed, 1);
    if (g.rank == 0) {
      EXPECT_EQ(count(o.text, "iteration. Residual :              nan") +
                    count(o.text, "iteration. Residual :             -nan"),
                50)
          << o.text;
      EXPECT_EQ(count(o.text, "=   0.00000000e+00 ...... PASSED"), 1) << o.text;
    }
  });
}

// N of two million asks for terabytes: every process skips, process (0,0)
// names the largest process row and column.
TEST(OneTest, TooLargeIsSkippedEverywhere) {
  pdtest::with_grids([&](KRT_grid_t& g) {
    outcome_t o = run_one(&g, 2000000, 256, 16.0);
    EXPECT_EQ(o.test.skipped, 1);
    EXPECT_EQ(o.test.passed + o.test.failed, 0);
    if (g.rank == 0) {
      char want[96];
      std::snprintf(want, sizeof want,
                    ">>> [%d,%d] Memory allocation failed for A, x and b. Skip. <<<", g.p - 1,
                    g.q - 1);
      EXPECT_NE(o.text.find(want), std::string::npos) << o.text;
      EXPECT_EQ(count(o.text, "iteration"), 0);
    }
  });
}

using krt_test::vm_bytes;

// Counts the node allocator's mappings and refuses the one numbered refuse
// (from 1; 0 refuses none), remembering its length.
struct map_refuser {
  static inline int32_t calls = 0, refuse = 0;
  static inline size_t refused_len = 0;
  explicit map_refuser(int32_t which) {
    calls = 0, refuse = which, refused_len = 0;
    KRT_placement = KRT_placement_system;
    KRT_placement.map = map;
  }
  ~map_refuser() { KRT_placement = KRT_placement_system; }
  static void* map(size_t len, int extra) {
    if (++calls != refuse) return KRT_placement_system.map(len, extra);
    refused_len = len;
    return MAP_FAILED;
  }
};

// Length the allocator maps for a buffer of bytes: whole 2 MB pages, and one
// more to align to when huge pages are not asked for explicitly.
size_t mapped_len(size_t bytes) {
  const size_t page = size_t{2} << 20;
  return (bytes + page - 1) / page * page + (KRT_global.hugepage_mode == 1 ? 0 : page);
}

// Bytes of the first per-node scratch area the test asks for.
size_t first_scratch_bytes(int32_t NB) {
  int32_t first = 1 << 30;
  for (int32_t t = 0; t < KRT_global.nthreads; ++t)
    first = std::min(first, KRT_global.core_table[t].node);
  int64_t c = 0;
  for (int32_t t = 0; t < KRT_global.nthreads; ++t) c += KRT_global.core_table[t].node == first;
  return 4 * (size_t)(c * KRT_panel_scratch_len(NB));
}

// How one process runs short: the address-space limit just above what it
// uses (every later allocation fails too), a node whose memory (as the
// system reports it) holds less than one buffer, or exactly one mapping
// refused: the double-precision workspace (the first mapping of a test), or
// the first per-node scratch area of the 16-bit path (after the workspace
// and, on a process with local columns, the matrix).
enum class shortage_t { address_space, node_memory, workspace_map, scratch_map };

uint64_t no_swap() { return 0; }

// The node's memory readings from a fixture that leaves 1 MB available and
// no swap; the swap at start is cleared too, so no swap warning follows.
class memory_reading_guard {
 public:
  explicit memory_reading_guard(bool on) : on_(on), swap_start_(KRT_global.swap_free_start) {
    if (!on_) return;
    KRT_node_set_root(KRT_NODE_FIXTURES "/no_memory_left");
    KRT_free_swap_reader = no_swap;
    KRT_global.swap_free_start = 0;
  }
  ~memory_reading_guard() {
    if (!on_) return;
    KRT_node_set_root("");
    KRT_free_swap_reader = KRT_free_swap_system;
    KRT_global.swap_free_start = swap_start_;
  }

 private:
  bool on_;
  uint64_t swap_start_;
};
struct shortage_row_t {
  const char* what;
  shortage_t how;
  int32_t N, NB;
};
// N below NB leaves every process column but the first without local
// columns, whose process asks for no matrix and still needs its workspace.
const shortage_row_t kShortages[] = {
    {"address space", shortage_t::address_space, 50, 64},
    {"node memory", shortage_t::node_memory, 150, 20},
    {"workspace mapping, N below NB", shortage_t::workspace_map, 50, 64},
    {"workspace mapping", shortage_t::workspace_map, 150, 20},
    {"scratch mapping, N below NB", shortage_t::scratch_map, 50, 64},
    {"scratch mapping", shortage_t::scratch_map, 150, 20},
};

// A process that runs short of any buffer of the test fails it even when it
// has no local columns: the test is skipped everywhere instead of running on
// a null buffer, and a clean run afterwards passes.
TEST(OneTest, MissingBufferSkipsEverywhere) {
  pdtest::with_grids([&](KRT_grid_t& g) {
    for (const shortage_row_t& row : kShortages) {
      const bool sixteen = row.how == shortage_t::scratch_map;
      std::optional<sixteen_bit_path> path;
      if (sixteen) path.emplace();
      const int32_t mp = KRT_local_extent(row.N, row.NB, row.NB, g.my_row, 0, g.p);
      const int32_t nq = KRT_local_extent(row.N, row.NB, row.NB, g.my_col, 0, g.q);
      for (int32_t victim = 0; victim < g.size; ++victim) {
        SCOPED_TRACE(::testing::Message() << g.p << "x" << g.q << " " << row.what << ", victim "
                                          << victim << (g.rank == victim ? " (me)" : ""));
        const bool me = g.rank == victim;
        int32_t which = 0;
        size_t want_len = 0;
        if (me && row.how == shortage_t::workspace_map) {
          which = 1;
          want_len = mapped_len(8 * (size_t)KRT_matrix_workspace_len(mp, nq));
        } else if (me && row.how == shortage_t::scratch_map) {
          which = nq > 0 ? 3 : 2;
          want_len = mapped_len(first_scratch_bytes(row.NB));
        }
        rlimit saved;
        getrlimit(RLIMIT_AS, &saved);
        if (me && row.how == shortage_t::address_space) {
          // No room for another 2 MB block.
          rlimit low = saved;
          low.rlim_cur = vm_bytes() + (1u << 20);
          setrlimit(RLIMIT_AS, &low);
        }
        outcome_t o;
        {
          map_refuser refuser(which);
          memory_reading_guard reading(me && row.how == shortage_t::node_memory);
          o = run_one(&g, row.N, row.NB, 16.0);
          setrlimit(RLIMIT_AS, &saved);
          // The one mapping in question, and nothing else, was refused.
          EXPECT_EQ(map_refuser::refused_len, want_len);
        }
        EXPECT_EQ(o.test.skipped, 1);
        EXPECT_EQ(o.test.passed + o.test.failed, 0);
        // The node's figure is read by the first grid process of the node
        // (all of the grid here) for every process of it when there are
        // several; each of them then reports its own request.
        const bool node_reader = g.size > 1 && victim == 0;
        if (which != 0) {
          EXPECT_EQ(count(o.text, "Memory Allocation Error!!"), 1) << o.text;
        } else if (row.how == shortage_t::node_memory && node_reader) {
          EXPECT_EQ(count(o.text, "Memory Allocation Error!!"), 1) << o.text;
        } else if (me && row.how == shortage_t::node_memory) {
          // The workspace, and the matrix when there is one, fail unmapped.
          EXPECT_EQ(count(o.text, "Memory Allocation Error!!"), nq > 0 ? 2 : 1) << o.text;
        } else if (row.how != shortage_t::address_space) {
          EXPECT_EQ(count(o.text, "Memory Allocation Error!!"), 0) << o.text;
        }
        if (sixteen) {
          EXPECT_TRUE(scratch_all_returned());
        }
        if (g.rank == 0) {
          char want[96];
          std::snprintf(want, sizeof want,
                        ">>> [%d,%d] Memory allocation failed for A, x and b. Skip. <<<", g.p - 1,
                        g.q - 1);
          EXPECT_EQ(count(o.text, want), 1) << o.text;
          EXPECT_EQ(count(o.text, "iteration"), 0);
        }
      }
      outcome_t clean = run_one(&g, row.N, row.NB, 16.0);
      EXPECT_EQ(clean.test.passed, 1) << row.what << "\n" << clean.text;
    }
  });
}

// A node's memory as the allocator reads it, from files of this process's
// own: available_kb of memory available to spread buffers (and the same
// free on NUMA node 0, for the per-node scratch), no swap.
class node_memory_fixture {
 public:
  explicit node_memory_fixture(uint64_t available_kb)
      : dir_(std::filesystem::temp_directory_path() / ("krt_meminfo_" + std::to_string(getpid()))),
        swap_start_(KRT_global.swap_free_start) {
    std::filesystem::create_directories(dir_ / "proc");
    std::filesystem::create_directories(dir_ / "sys/devices/system/node/node0");
    std::ofstream(dir_ / "proc/meminfo")
        << "MemTotal:       " << 4 * available_kb << " kB\nMemFree:        " << available_kb / 2
        << " kB\nMemAvailable:   " << available_kb << " kB\n";
    std::ofstream(dir_ / "sys/devices/system/node/node0/meminfo")
        << "Node 0 MemFree:        " << available_kb << " kB\n";
    KRT_node_set_root(dir_.c_str());
    KRT_free_swap_reader = no_swap;
    KRT_global.swap_free_start = 0;
  }
  ~node_memory_fixture() {
    KRT_node_set_root("");
    KRT_free_swap_reader = KRT_free_swap_system;
    KRT_global.swap_free_start = swap_start_;
    std::filesystem::remove_all(dir_);
  }

 private:
  std::filesystem::path dir_;
  uint64_t swap_start_;
};

// The grid processes of one node compare what they map together with what
// the node can give, before any of them maps a buffer: requests that fit one
// by one but not together are refused on every process of the node, each
// naming its own request, and the test is skipped on the whole grid; the
// same requests pass when the node holds them all. A process alone on its
// node keeps its own checks, which pass each buffer. With the grid split
// into two nodes (even and odd ranks), only the node short of memory
// refuses, and the other skips with it.
TEST(OneTest, NodeMemoryCheckedTogether) {
  pdtest::with_grids([&](KRT_grid_t& g) {
    const int32_t N = 300, NB = 32;
    const uint64_t mine = KRT_pdtest_mapped_bytes(&g, N, NB);
    // The panel records come on top of the workspace and the matrix.
    const int32_t mp = KRT_local_extent(N, NB, NB, g.my_row, 0, g.p);
    const int32_t nq = KRT_local_extent(N, NB, NB, g.my_col, 0, g.q);
    EXPECT_GT(mine, KRT_ialloc_mapped_bytes(KRT_matrix_workspace_bytes(mp, nq)) +
                        KRT_ialloc_mapped_bytes(KRT_matrix_bytes(mp, nq)));
    const mpishim_handle_t whole_node = g.comm_node;
    struct row_t {
      const char* what;
      bool two_nodes;
      int64_t slack_kb;  // the node's figure less the sum of its requests
    };
    for (const row_t& row : {row_t{"one node, short by a page", false, -2048},
                             row_t{"one node, exactly enough", false, 0},
                             row_t{"two nodes, the even one short", true, -2048}}) {
      if (row.two_nodes && g.size < 3) continue;
      SCOPED_TRACE(::testing::Message() << g.p << "x" << g.q << " " << row.what);
      mpishim_handle_t node = whole_node;
      if (row.two_nodes) znk_mptarvola_xMPI_Comm_split(g.comm_all, g.rank % 2, g.rank, &node);
      int32_t on_node = 0;
      znk_mptarvola_xMPI_Comm_size(node, &on_node);
      double sum = (double)mine;
      KRT_reduce_all(&sum, 1, KRT_TYPE_DOUBLE, KRT_op_sum, node);
      const bool short_node = row.slack_kb < 0 && (!row.two_nodes || g.rank % 2 == 0);
      const int64_t available_kb =
          short_node || !row.two_nodes ? (int64_t)(sum / 1024) + row.slack_kb : int64_t{1} << 40;
      outcome_t o;
      {
        node_memory_fixture memory((uint64_t)available_kb);
        g.comm_node = node;
        o = run_one(&g, N, NB, 16.0);
        g.comm_node = whole_node;
      }
      if (row.two_nodes) znk_mptarvola_xMPI_Comm_free(&node);
      const bool refused = short_node && on_node > 1;
      int32_t any_refused = refused;
      KRT_reduce_all(&any_refused, 1, KRT_TYPE_INT, KRT_op_max, g.comm_all);
      char line[128];
      std::snprintf(line, sizeof line, "] Memory Allocation Error!! Requested size ... %ld kB\n",
                    (long)(mine / 1024));
      EXPECT_EQ(count(o.text, line), refused ? 1 : 0) << o.text;
      EXPECT_EQ(count(o.text, "Memory Allocation Error!!"), refused ? 1 : 0) << o.text;
      EXPECT_EQ(o.test.skipped, any_refused);
      EXPECT_EQ(o.test.passed, 1 - any_refused) << o.text;
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  pdtest::start_runtime(&argc, &argv);
  eps = KRT_machine_param_all(kWorld, KRT_MP_EPS);
  return pdtest::finish_runtime(RUN_ALL_TESTS());
}
