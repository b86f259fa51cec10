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

// level: the value of ZNK_ENABLE_INSTRUCTIONS, or null for the detected one.
run_result_t run(int nprocs, const deck_t& d, const char* level = nullptr) {
  static int serial = 0;
  const fs::path dir = fs::temp_directory_path() /
                       ("krt_e2e_" + std::to_string(getpid()) + "_" + std::to_string(serial++));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "KRT.dat") << deck_text(d);
  const std::string env = level ? std::string("ZNK_ENABLE_INSTRUCTIONS=") + level + " " : "";
  const std::string cmd = "cd '" + dir.string() + "' && " + env + "timeout 120 " KRT_MPIEXEC " -n " +
                          std::to_string(nprocs) + " " KRT_LAUNCH " 1 " KRT_BINARY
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

// The AVX512 level's 48 x 8 kernels: a block size above its 384 runs as
// 384.
TEST(EndToEnd, Avx512LevelPasses) {
  __builtin_cpu_init();
  if (!(__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw")))
    GTEST_SKIP() << "processor lacks the AVX512 level";
  const row_t rows[] = {
      {"1 x 1", 1, {"1 50 97 517 1200", "48 100 384 400", "1", "1"}, 20},
      {"2 x 2", 4, {"50 600 1000", "96 384", "2", "2"}, 6},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    run_result_t r = run(row.nprocs, row.deck, "AVX512");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(count(r.out, " ...... PASSED"), row.tests) << r.out;
    EXPECT_EQ(count(r.out, "FAILED"), 0);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_NE(run(1, {"10", "400 384 383", "1", "1"}, "AVX512")
                .out.find("\nNB     :     384      384      383 \n"),
            std::string::npos);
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
