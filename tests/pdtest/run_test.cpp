// The benchmark end to end under mpiexec, each process on its own core:
// decks of several orders, block sizes and PFACT values on grids 1 x 1,
// 1 x 2, 2 x 1, 2 x 2, 1 x 3 and 3 x 1 pass every residual check within a
// few refinement steps and end with status 0; the refinement and check
// lines repeat between runs; a threshold that cannot be met fails the run
// with status 1 on every process; an order of two million is skipped.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct deck_t {
  std::string ns, nbs, ps, qs, threshold = "16.0", pfacts = "2";
};

int words(const std::string& s) {
  std::istringstream in(s);
  int n = 0;
  for (std::string w; in >> w;) ++n;
  return n;
}

std::string deck_text(const deck_t& d) {
  std::ostringstream o;
  o << "Benchmark input file\nEnd-to-end deck\nKRT.out      output file name\n"
    << "6            device out\n"
    << words(d.ns) << "  # of N\n" << d.ns << "  Ns\n"
    << words(d.nbs) << "  # of NB\n" << d.nbs << "  NBs\n"
    << "0            PMAP\n"
    << words(d.ps) << "  # of grids\n" << d.ps << "  Ps\n" << d.qs << "  Qs\n"
    << d.threshold << "  threshold\n"
    << words(d.pfacts) << "  # of PFACT\n" << d.pfacts << "  PFACTs\n"
    << "1\n4            NBMINs\n1\n2            NDIVs\n1\n1            RFACTs\n"
    << "1\n0            BCASTs\n1\n0            DEPTHs\n"
    << "0\n64\n0\n0\n0\n8\n";
  return o.str();
}

struct run_result_t {
  int status = -1;
  double seconds = 0;
  std::string out, err;
};

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The deck run by mpiexec with the arguments `launch` (by default nprocs
// processes of the benchmark, one thread each).
run_result_t run(int nprocs, const deck_t& d, std::string launch = "") {
  static int serial = 0;
  const fs::path dir = fs::temp_directory_path() /
                       ("krt_e2e_" + std::to_string(getpid()) + "_" + std::to_string(serial++));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "KRT.dat") << deck_text(d);
  if (launch.empty()) launch = "-n " + std::to_string(nprocs) + " " KRT_LAUNCH " 1 " KRT_BINARY;
  const std::string cmd = "cd '" + dir.string() + "' && timeout 120 " KRT_MPIEXEC " " + launch +
                          " > stdout.txt 2> stderr.txt";
  run_result_t r;
  const auto start = std::chrono::steady_clock::now();
  const int ws = std::system(cmd.c_str());
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  r.out = read_file(dir / "stdout.txt");
  r.err = read_file(dir / "stderr.txt");
  fs::remove_all(dir);
  return r;
}

int count(const std::string& s, const std::string& sub) {
  int c = 0;
  for (size_t at = s.find(sub); at != std::string::npos; at = s.find(sub, at + 1)) ++c;
  return c;
}

// The refinement and check lines, step times taken out.
std::string refinement_lines(const std::string& out) {
  std::istringstream in(out);
  std::string kept;
  for (std::string l; std::getline(in, l);)
    if (l.find("iteration. Residual") != std::string::npos || l.find("||") != std::string::npos)
      kept += std::regex_replace(l, std::regex("time = *[0-9.]+ sec"), "time = T") + "\n";
  return kept;
}

struct row_t {
  const char* what;
  int nprocs;
  deck_t deck;
  int tests;
};

const row_t kRows[] = {
    {"1 x 1: tiny orders, N below NB, NB not dividing N, all PFACT", 1,
     {"1 2 3 50 517", "64 100", "1", "1", "16.0", "0 1 2"}, 30},
    {"1 x 2 and 2 x 1", 2, {"3 50 517 2000", "64", "1 2", "2 1", "16.0", "1"}, 8},
    {"2 x 2", 4, {"1 50 1000", "32 96", "2", "2"}, 6},
    {"1 x 3 and 3 x 1", 3, {"2 130 2500", "48", "1 3", "3 1", "16.0", "0 2"}, 12},
};

TEST(EndToEnd, DecksPassOnEveryGrid) {
  for (const row_t& row : kRows) {
    SCOPED_TRACE(row.what);
    run_result_t r = run(row.nprocs, row.deck);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(count(r.out, " ...... PASSED"), row.tests) << r.out;
    EXPECT_EQ(count(r.out, "FAILED"), 0);
    // A few refinement steps each: the first solve and one or two corrections.
    EXPECT_LE(count(r.out, "iteration. Residual"), 4 * row.tests);
    char summary[512];
    std::snprintf(summary, sizeof summary,
                  "Finished %6d tests with the following results:\n"
                  "         %6d tests completed and passed residual checks,\n"
                  "              0 tests completed and failed residual checks,\n"
                  "              0 tests skipped because of illegal input values.\n",
                  row.tests, row.tests);
    EXPECT_NE(r.out.find(summary), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST(EndToEnd, RefinementLinesRepeat) {
  const row_t& row = kRows[1];
  const std::string first = refinement_lines(run(row.nprocs, row.deck).out);
  const std::string second = refinement_lines(run(row.nprocs, row.deck).out);
  EXPECT_EQ(first, second);
  EXPECT_EQ(count(first, "PASSED"), row.tests);
}

// The third process is outside the 1 x 2 grid and must end too.
TEST(EndToEnd, UnmetThresholdFailsTheRun) {
  run_result_t r = run(3, {"200", "32", "1", "2", "1e-30"});
  EXPECT_EQ(r.status, 1);
  EXPECT_LT(r.seconds, 60.0);
  EXPECT_EQ(count(r.out, "iteration. Residual"), 50);
  EXPECT_EQ(count(r.out, " ...... FAILED\n"), 1) << r.out;
  for (const char* norm : {"||Ax-b||_oo  . . .", "||A||_oo . . .", "||A||_1  . . .",
                           "||x||_oo . . .", "||x||_1  . . .", "||b||_oo . . ."})
    EXPECT_EQ(count(r.out, norm), 1) << norm;
  EXPECT_EQ(count(r.out, "End of Tests."), 0);
}

// ---- The many-core levels, on simulated processors ----------------------------

// nprocs processes of the benchmark on the simulated processor `cpu`.
std::string on_simulated(const char* cpu, int nprocs) {
  return "-n " + std::to_string(nprocs) + " " KRT_LAUNCH " 1 " KRT_SIMULATED " " + cpu;
}

// Levels 16 and 32 on 1 x 1 and 2 x 2: tiny orders, NB 1, NB not dividing
// N, and NB 400 lowered to the levels' 336; level 32 computes as level 16,
// so both print the same refinement and check lines.
TEST(EndToEnd, ManyCoreLevelsPassAndAgree) {
  const struct {
    row_t row;
    const char* nbs;  // the listing's NB line
  } cases[] = {
      {{"1 x 1", 1, {"1 2 3 50 517", "1 100 400", "1", "1", "16.0", "0 2"}, 30},
       "NB     :       1      100      336 \n"},
      // NB 1 on small orders only: on two cores the four processes take turns.
      {{"2 x 2, NB 1", 4, {"1 20", "1", "2", "2"}, 2}, "NB     :       1 \n"},
      {{"2 x 2", 4, {"50 700", "64 400", "2", "2"}, 4}, "NB     :      64      336 \n"},
  };
  for (const auto& c : cases) {
    std::string lines[2];
    int l = 0;
    for (const char* cpu : {"avx512_trq", "4fmaps"}) {
      SCOPED_TRACE(std::string(c.row.what) + " on " + cpu);
      const run_result_t r = run(c.row.nprocs, c.row.deck, on_simulated(cpu, c.row.nprocs));
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(count(r.out, " ...... PASSED"), c.row.tests) << r.out;
      EXPECT_EQ(count(r.out, "FAILED"), 0);
      EXPECT_NE(r.out.find(c.nbs), std::string::npos) << r.out;
      EXPECT_EQ(r.err, "");
      lines[l++] = refinement_lines(r.out);
    }
    EXPECT_EQ(lines[0], lines[1]) << c.row.what;
    EXPECT_EQ(count(lines[0], "PASSED"), c.row.tests);
  }
}

// The two simulated processors select levels of their own: beside a rank 0
// at level 32, a process at level 16 stops with the architecture mismatch.
TEST(EndToEnd, ManyCoreLevelsDiffer) {
  const std::string launch = "-n 1 " KRT_LAUNCH " 1 " KRT_SIMULATED " 4fmaps : -n 1 " KRT_LAUNCH
                             " 1 " KRT_SIMULATED " avx512_trq";
  const run_result_t r = run(2, {"50", "32", "1", "2"}, launch);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(",   1] : architecture mismatch. Host requested : 32 This system : 16\n"),
            std::string::npos)
      << r.out << r.err;
}

TEST(EndToEnd, OrderOfTwoMillionIsSkipped) {
  run_result_t r = run(2, {"2000000 100", "256", "1", "2"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Memory Allocation Error!!"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(">>> [0,1] Memory allocation failed for A, x and b. Skip. <<<"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("              1 tests completed and passed residual checks,\n"
                       "              0 tests completed and failed residual checks,\n"
                       "              1 tests skipped because of illegal input values.\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
