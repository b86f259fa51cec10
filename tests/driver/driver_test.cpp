// Report and error printers, options, clocks and section timers. Runs under
// mpiexec with one and with two processes (the timers' combine).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/global.h"
#include "base/report.h"
#include "comm/mpi.h"
#include "driver/driver.h"
#include "driver/pdlaprnt.h"
#include "driver/timer.h"
#include "platform/cpuid.h"
#include "solver/collectives.h"
#include "solver/error.h"
#include "solver/grid.h"
#include "tests/driver/capture.h"
#include "tests/support/process.h"

namespace {

using krt_test::world_rank;
using krt_test::world_size;

// Flushes first so buffered writes reach the file, then rewinds and reads byte by byte to EOF. The
// position is left at the end, so a caller that reuses the file must truncate it first.
std::string file_text(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  int c;
  while ((c = std::fgetc(f)) != EOF) s += (char)c;
  return s;
}

// What KRT_print writes to a stream value: 1, 2 or a FILE*.
std::string printed(int64_t stream, const std::string& text) {
  // Stream values 1 and 2 are taken as the standard output and error descriptors and captured at
  // descriptor level; any other value is a FILE* carried in the int64, and its text is read back
  // from that file.
  if (stream == 1 || stream == 2) {
    // The capture lives only in this branch; text() restores the descriptor before reading, so
    // nothing later in the test is swallowed.
    fd_capture cap(stream == 1 ? 1 : 2);
    KRT_print(stream, "%s", text.c_str());
    return cap.text();
  }
  FILE* f = reinterpret_cast<FILE*>(stream);
  KRT_print(stream, "%s", text.c_str());
  return file_text(f);
}

// Three streams times five lengths: 0, 1 and 255 characters must come out unchanged, while 256 and
// 300 must produce no output at all, so 255 is the longest text printed.
TEST(Print, TextsOf255PrintAndOf256PrintNothing) {
  FILE* file = std::tmpfile();
  for (int64_t stream : {int64_t{1}, int64_t{2}, reinterpret_cast<int64_t>(file)})
    for (size_t len : {size_t{0}, size_t{1}, size_t{255}, size_t{256}, size_t{300}}) {
      // Reopening with a null path and "w+" truncates the temporary file, so each row reads only
      // its own output and not that of earlier rows.
      if (stream != 1 && stream != 2) std::freopen(nullptr, "w+", file);
      std::string text(len, 'x');
      std::string want = len <= 255 ? text : "";
      EXPECT_EQ(printed(stream, text), want) << "stream " << stream << " length " << len;
    }
  std::fclose(file);
}

// Rows cover both headers: a positive line gives "on line N of function", while 0 and a negative
// line give "in function". A 127-character text is printed whole; at 128 the text between the
// markers is empty. The rank comes from world_rank so the rows hold on every process.
TEST(PrintError, BlockForms) {
  const std::string r = std::to_string(world_rank());
  struct {
    int32_t line;
    std::string text, want;
  } rows[] = {
      {368, "Value of N less than 0",
       "KRT ERROR from process # " + r +
           ", on line 368 of function KRT_pdinfo:\n>>> Value of N less than 0 <<<\n\n"},
      {0, "no line",
       "KRT ERROR from process # " + r + ", in function KRT_pdinfo:\n>>> no line <<<\n\n"},
      {-4, "negative",
       "KRT ERROR from process # " + r + ", in function KRT_pdinfo:\n>>> negative <<<\n\n"},
      {7, std::string(127, 'e'),
       "KRT ERROR from process # " + r + ", on line 7 of function KRT_pdinfo:\n>>> " +
           std::string(127, 'e') + " <<<\n\n"},
      {7, std::string(128, 'e'),
       "KRT ERROR from process # " + r + ", on line 7 of function KRT_pdinfo:\n>>>  <<<\n\n"},
  };
  for (auto& row : rows) {
    // A new capture per row, so each comparison sees exactly one error block.
    fd_capture err(2);
    KRT_print_error(2, row.line, "KRT_pdinfo", "%s", row.text.c_str());
    EXPECT_EQ(err.text(), row.want) << "line " << row.line;
  }
}

// Traced from the expected lines: 3 rows and 2 columns with a stride of 4, so column 2 starts at
// a[4] and the 99.0 padding is never printed; labels start at row 5 and column 1. The B and C
// calls have a zero count and must print nothing.
TEST(PrintColumn, ElementOrderAndFormat) {
  const double a[] = {1.0, 2.0, 3.0, 99.0, 4.0, 5.0, 6.0, 99.0};
  fd_capture err(2);
  KRT_print_column(3, 2, a, 5, 1, 4, "A");
  KRT_print_column(0, 2, a, 5, 1, 4, "B");
  KRT_print_column(3, 0, a, 5, 1, 4, "C");
  std::string want;
  // Expected order is column by column: rows 5 to 7 of column 1, then of column 2.
  const int rows[] = {5, 6, 7, 5, 6, 7}, cols[] = {1, 1, 1, 2, 2, 2};
  const double vals[] = {1, 2, 3, 4, 5, 6};
  for (int k = 0; k < 6; ++k) {
    char line[80];
    std::snprintf(line, sizeof line, "A(%6d,%6d)=%30.18f\n", rows[k], cols[k], vals[k]);
    want += line;
  }
  EXPECT_EQ(err.text(), want);
}

// -1 in any field means the option was not given.
struct options_row_t {
  std::vector<const char*> args;  // after the program name
  int32_t n, nb, p, q, m, c;
};

// From the rows: arguments are read in pairs from the first one after the program name; a pair
// counts only when its key is exactly two characters, a dash and a known letter. A misaligned
// start shifts every later pair, an unknown key is skipped without stopping the scan, and a value
// may be negative.
TEST(Options, PositionalPairs) {
  const options_row_t rows[] = {
      {{}, -1, -1, -1, -1, -1, -1},
      {{"-n", "5000"}, 5000, -1, -1, -1, -1, -1},
      {{"-n", "1", "-b", "2", "-p", "3", "-q", "4", "-m", "5", "-c", "6"}, 1, 2, 3, 4, 5, 6},
      {{"-n"}, -1, -1, -1, -1, -1, -1},                    // no value
      {{"-nb", "100"}, -1, -1, -1, -1, -1, -1},            // three-character key
      {{"1000", "-n", "2000"}, -1, -1, -1, -1, -1, -1},    // pairs (1000, -n), (2000, -)
      {{"-n", "10", "-n", "20"}, 20, -1, -1, -1, -1, -1},  // later pair wins
      {{"-x", "7", "-p", "2"}, -1, -1, 2, -1, -1, -1},     // unknown letter
      {{"n-", "7", "-q", "-3"}, -1, -1, -1, -3, -1, -1},
  };
  for (const options_row_t& r : rows) {
    // The parser writes only the options it finds, so every row starts from all unset.
    opt_n = opt_nb = opt_p = opt_q = opt_m = opt_c = -1;
    // argv has the program name first and a terminating null, and the count passed excludes the
    // null.
    std::vector<char*> argv{const_cast<char*>("krt")};
    for (const char* a : r.args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    KRT_parse_options((int32_t)argv.size() - 1, argv.data());
    EXPECT_EQ(std::vector<int32_t>({opt_n, opt_nb, opt_p, opt_q, opt_m, opt_c}),
              std::vector<int32_t>({r.n, r.nb, r.p, r.q, r.m, r.c}))
        << "row with " << r.args.size() << " arguments";
  }
  // Leaves the options unset so later tests are not affected by the last row.
  opt_n = opt_nb = opt_p = opt_q = opt_m = opt_c = -1;
}

// Both m = 16 and m = 9 land on 1536 although their N0 differ; -1 comes back when either grid side
// is unset or the figure is too small.
TEST(Options, NFromMemory) {
  struct {
    int32_t m, p, q, want;
  } rows[] = {
      {16, 1, 1, 1536},                    // N0 = 1414: 1536 is nearer than 2000
      {8, 1, 1, -1},                       // too small a figure
      {16, -1, -1, -1},                    // no grid
      {16, 1, -1, -1},   {9, 1, 1, 1536},  // N0 = 1060
      {64, 2, 2, 6000},                    // N0 = 5656: 6000 is nearer than 6144
      {100, 1, 1, 3840},                   // N0 = 3535: 3840 is nearer than 4000
  };
  for (auto& r : rows) EXPECT_EQ(KRT_n_from_memory(r.m, r.p, r.q), r.want) << r.m;
}

// Environment settings of the record, each row from a clean environment.
TEST(StartRecord, EnvironmentSettings) {
  // Observed rules: a thread count of zero or below gives 0 and large ones are capped at 9999; any
  // negative HT gives -1 and any positive one 1; an empty HBM keeps the default 1, while "0" turns
  // it off; lookahead is 1 only with a world size above one.
  struct {
    std::vector<std::pair<const char*, const char*>> env;
    int32_t rank, size, max_threads, ht, hbm, lookahead;
  } rows[] = {
      {{}, 0, 1, 0, 0, 1, 0},
      {{{"PMI_RANK", "3"}, {"PMI_SIZE", "4"}}, 3, 4, 0, 0, 1, 1},
      {{{"PMI_SIZE", "1"}}, 0, 1, 0, 0, 1, 0},
      {{{"KRT_NUMTHREADS", "-3"}}, 0, 1, 0, 0, 1, 0},
      {{{"KRT_NUMTHREADS", "0"}}, 0, 1, 0, 0, 1, 0},
      {{{"KRT_NUMTHREADS", "6"}}, 0, 1, 6, 0, 1, 0},
      {{{"KRT_NUMTHREADS", "20000"}}, 0, 1, 9999, 0, 1, 0},
      {{{"KRT_HT", "-7"}}, 0, 1, 0, -1, 1, 0},
      {{{"KRT_HT", "5"}}, 0, 1, 0, 1, 1, 0},
      {{{"KRT_HBM", "0"}}, 0, 1, 0, 0, 0, 0},
      {{{"KRT_HBM", ""}}, 0, 1, 0, 0, 1, 0},
  };
  // Values present before the test are saved here and put back at the end.
  const char* names[] = {"PMI_RANK", "PMI_SIZE", "KRT_NUMTHREADS", "KRT_HT", "KRT_HBM"};
  std::vector<std::pair<const char*, std::string>> saved;
  for (const char* n : names)
    if (const char* v = std::getenv(n)) saved.push_back({n, v});
  // A copy of the whole record, restored at the end, so settings made in main (such as nthreads)
  // are not lost.
  const KRT_global_t keep = KRT_global;
  for (auto& r : rows) {
    // Unsetting every name first makes each row start from a clean environment.
    for (const char* n : names) unsetenv(n);
    for (auto& [k, v] : r.env) setenv(k, v, 1);
    KRT_fill_global();
    EXPECT_EQ(
        std::vector<int32_t>({KRT_global.world_rank, KRT_global.world_size, KRT_global.max_threads,
                              KRT_global.ht_mode, KRT_global.use_hbm, KRT_global.lookahead}),
        std::vector<int32_t>({r.rank, r.size, r.max_threads, r.ht, r.hbm, r.lookahead}))
        << (r.env.empty() ? "" : r.env[0].first);
    // These three fields must come out the same whatever the environment.
    EXPECT_EQ(KRT_global.matrix_free, 1);
    EXPECT_EQ(KRT_global.second_status, -1);
    EXPECT_EQ(KRT_global.arch_level, 0);
    // One byte short of the buffer so the name stays terminated even if it is cut.
    char host[64] = {0};
    gethostname(host, sizeof host - 1);
    EXPECT_STREQ(KRT_global.host_name, host);
  }
  for (const char* n : names) unsetenv(n);
  for (auto& [k, v] : saved) setenv(k, v.c_str(), 1);
  KRT_global = keep;
}

// A processor of another vendor: the message and status -1, in a child.
TEST(StartRecord, OtherVendorStops) {
  // Packs four characters into a word in host byte order, as a CPUID register holds them.
  auto word = [](const char* s) {
    uint32_t w;
    std::memcpy(&w, s, 4);
    return w;
  };
  // A single simulated leaf 0 whose vendor words the start-up does not accept, as the expected
  // message shows.
  const KRT_cpuid_leaf_t leaves[] = {{0, 0, {7, word("Othe"), word("endo"), word("rV_X")}}};
  const KRT_sim_cpu_t cpu{leaves, 1};
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Flushing before fork stops buffered output from being written by both processes.
  std::fflush(nullptr);
  pid_t pid = fork();
  // In the child, standard output goes into the pipe; filling the record is expected to end the
  // process, so the _exit(0) would only run if it returned and would then fail the status check.
  if (pid == 0) {
    dup2(fds[1], 1);
    KRT_cpuid_simulate(&cpu);
    KRT_fill_global();
    _exit(0);  // not reached
  }
  // The parent closes its write end, so read returns 0 once the child has exited.
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(fds[0]);
  int ws = 0;
  waitpid(pid, &ws, 0);
  char host[64] = {0};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(out, "KRT[" + std::string(host) + "] Unknown architecture.\n");
  ASSERT_TRUE(WIFEXITED(ws));
  // 255 is the status -1 as the low 8 bits of the exit code.
  EXPECT_EQ(WEXITSTATUS(ws), 255);
}

// The first reading must be exactly zero, and after a 2 ms sleep at least 1.5 ms; the wall clock
// is an absolute time in seconds, not one counted from start.
TEST(Clocks, ElapsedStartsAtZero) {
  EXPECT_EQ(KRT_timer_elapsed(), 0.0);
  usleep(2000);
  EXPECT_GT(KRT_timer_elapsed(), 0.0015);
  EXPECT_GT(KRT_timer_walltime(), 1.6e9);
}

// Each call on a slot toggles it: the first starts it, the second stops it and adds the interval,
// after which wall_start reads 5.0. While disabled, a call neither starts the slot nor changes its
// total; after enabling, another start and stop pair adds to it.
TEST(SectionTimers, ToggleDisableEnable) {
  KRT_stimer_reset();
  KRT_stimer(0);
  EXPECT_NE(KRT_stimer_table.wall_start[0], 5.0);
  usleep(20000);
  KRT_stimer(0);
  EXPECT_EQ(KRT_stimer_table.wall_start[0], 5.0);
  double t = KRT_stimer_inquire(KRT_STIMER_WALL, 0);
  EXPECT_GT(t, 0.015);
  EXPECT_LT(t, 5.0);
  // Any selector other than the wall one reads the CPU total.
  EXPECT_GE(KRT_stimer_inquire(999, 0), 0.0);  // CPU time

  KRT_stimer_disable();
  KRT_stimer(0);
  EXPECT_EQ(KRT_stimer_table.wall_start[0], 5.0);
  EXPECT_EQ(KRT_stimer_inquire(KRT_STIMER_WALL, 0), t);
  KRT_stimer_enable();
  KRT_stimer(0);
  EXPECT_NE(KRT_stimer_table.wall_start[0], 5.0);
  KRT_stimer(0);
  EXPECT_GT(KRT_stimer_inquire(KRT_STIMER_WALL, 0), t);
}

// Slot 3 holds 1.5 on even ranks and 2.0 on odd ones; slot 4 is negative.
TEST(SectionTimers, CombineOverTheWorld) {
  // Expected values for one or two processes: SUM adds 1.5 for each even rank and 2.0 for each odd
  // one, e.g. two processes give 1.5 + 2.0 = 3.5; the unknown operator 999 gives what MAX gives.
  const int size = world_size();
  const bool both = size >= 2;
  struct {
    int32_t op;
    double want;
  } rows[] = {{KRT_STIMER_MAX, both ? 2.0 : 1.5},
              {KRT_STIMER_MIN, 1.5},
              {KRT_STIMER_SUM, 1.5 * ((size + 1) / 2) + 2.0 * (size / 2)},
              {999, both ? 2.0 : 1.5}};
  for (auto& r : rows) {
    KRT_stimer_reset();
    // Set after each reset, so every row combines the same table.
    KRT_stimer_table.wall_acc[3] = world_rank() % 2 ? 2.0 : 1.5;
    KRT_stimer_table.wall_acc[4] = -0.25;
    KRT_stimer_table.cpu_acc[3] = 7.0;
    double out[2] = {0, 0};
    // Two slots from slot 3: slot 4's -0.25 must come back as 0.0 under every operator, and
    // combining must not leave the timers disabled.
    KRT_stimer_combine(MPISHIM_COMM_WORLD, r.op, KRT_STIMER_WALL, 2, 3, out);
    EXPECT_EQ(out[0], r.want) << "operator " << r.op;
    EXPECT_EQ(out[1], 0.0) << "operator " << r.op;
    EXPECT_EQ(KRT_stimer_table.disabled, 0);
    // Selector 0 combines CPU totals; every rank holds 7.0, so the minimum is 7.0.
    KRT_stimer_combine(MPISHIM_COMM_WORLD, KRT_STIMER_MIN, 0, 1, 3, out);
    EXPECT_EQ(out[0], 7.0);
  }
}

// A 5 x 3 matrix in 2 x 2 blocks over a 1 x Q grid (Q = the world size, at
// most 2), printed from process (0,0) in column order.
TEST(Pdlaprnt, PrintsTheDistributedMatrixInOrder) {
  // A 1 x q grid; a process whose rank is q or above takes part in the grid's set-up, releases it
  // and leaves.
  const int q = world_size() >= 2 ? 2 : 1, me = world_rank();
  const int m = 5, n = 3, nb = 2;
  KRT_grid_t grid;
  KRT_grid_init(MPISHIM_COMM_WORLD, KRT_ROW_MAJOR, 1, q, &grid);
  if (me >= q) {
    KRT_grid_release(&grid);
    return;
  }
  std::vector<double> local;
  int cols = 0;
  // Column j belongs to process column (j / nb) % q: with nb = 2 and q = 2, columns 0 and 1 are on
  // column 0 and column 2 on column 1. Each local column holds 10 i + j, so A(3,2) is 21.
  for (int j = 0; j < n; ++j)
    if ((j / nb) % q == grid.my_col) {
      for (int i = 0; i < m; ++i) local.push_back(10.0 * i + j);
      ++cols;
    }
  // Guards a process that owns no columns, so it still passes a non-empty buffer.
  if (local.empty()) local.push_back(0);
  std::string got;
  {
    fd_capture err(2);
    KRT_pdlaprnt(&grid, m, n, nb, local.data(), m, 0, 0, "A");
    got = err.text();
  }
  std::string want;
  // Only rank 0 prints; every other process must write nothing.
  for (int j = 0; j < n && me == 0; ++j)
    for (int i = 0; i < m; ++i) {
      char line[80];
      std::snprintf(line, sizeof line, "A(%6d,%6d)=%30.18f\n", i + 1, j + 1, 10.0 * i + j);
      want += line;
    }
  EXPECT_EQ(got, want);
  KRT_grid_release(&grid);
}

}  // namespace

// Google Test parses its flags before MPI starts. Each rank's result is reduced with max, so every
// process exits with the worst status of any rank and a failure anywhere fails the run.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  KRT_global.nthreads = 1;
  KRT_mpi_init(&argc, &argv);
  int rc = RUN_ALL_TESTS();
  int32_t worst = rc;
  KRT_reduce_all(&worst, 1, KRT_TYPE_INT, KRT_op_max, MPISHIM_COMM_WORLD);
  KRT_mpi_finalize();
  return worst;
}
