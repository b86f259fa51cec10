// The benchmark end to end under mpiexec, each process on its own cores:
// decks of several orders, block sizes and PFACT values on grids 1 x 1,
// 1 x 2, 2 x 1, 2 x 2, 1 x 3 and 3 x 1 pass every residual check within a
// few refinement steps and end with status 0, also with several threads a
// process and with different thread counts in one grid; every result line's
// rate follows from its order and time; the refinement and check lines
// repeat between runs; a threshold that cannot be met fails the run with
// status 1 on every process, those outside the grid included; an order of
// two million is skipped. A test build with seams shows the time following
// the slowest process over the timed phase only, and a spoiled solution
// failing its check with norms that agree with the matrix and the scaled
// residual. Progress lines come from the diagonal block's owner. Levels 16
// and 32, on simulated processors, pass and agree with each other.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/matgen/reference.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;

struct deck_t {
  std::string ns, nbs, ps, qs, threshold = "16.0", pfacts = "2";
  std::string out_file = "KRT.out", device = "6";
};

int words(const std::string& s) {
  std::istringstream in(s);
  int n = 0;
  for (std::string w; in >> w;) ++n;
  return n;
}

std::string deck_text(const deck_t& d) {
  std::ostringstream o;
  o << "Benchmark input file\nEnd-to-end deck\n"
    << d.out_file << "      output file name\n"
    << d.device << "            device out\n"
    << words(d.ns) << "  # of N\n"
    << d.ns << "  Ns\n"
    << words(d.nbs) << "  # of NB\n"
    << d.nbs << "  NBs\n"
    << "0            PMAP\n"
    << words(d.ps) << "  # of grids\n"
    << d.ps << "  Ps\n"
    << d.qs << "  Qs\n"
    << d.threshold << "  threshold\n"
    << words(d.pfacts) << "  # of PFACT\n"
    << d.pfacts << "  PFACTs\n"
    << "1\n4            NBMINs\n1\n2            NDIVs\n1\n1            RFACTs\n"
    << "1\n0            BCASTs\n1\n0            DEPTHs\n"
    << "0\n64\n0\n0\n0\n8\n";
  return o.str();
}

struct run_result_t {
  int status = -1;
  double seconds = 0;
  std::string out, err;
  std::string report;  // the report file KRT.out, when the deck names it
};

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One process of a run: without CPUs of its own the launcher gives it one
// CPU and one thread; with CPUs ("3,4") it runs as many threads on them.
// seam is what the test build is to do, simulated the arguments of
// krt_simulated: the simulated processor (tests/support/simulated_cpu.h) the
// benchmark runs on, after its options ("--tile-model amx"); "" for both:
// the product binary on this processor.
struct proc_t {
  std::string cpus = "";
  std::string seam = "";
  std::string simulated = "";
};

struct run_opts_t {
  int seconds = 120;            // then the run is killed
  bool prepend_rank = false;    // each output line starts with "[rank] "
  const char* level = nullptr;  // ZNK_ENABLE_INSTRUCTIONS, or null for the detected level
};

run_result_t run_procs(const std::vector<proc_t>& procs, const deck_t& d, run_opts_t o = {}) {
  static int serial = 0;
  const fs::path dir = fs::temp_directory_path() /
                       ("krt_e2e_" + std::to_string(getpid()) + "_" + std::to_string(serial++));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "KRT.dat") << deck_text(d);
  const std::string env = o.level ? std::string("ZNK_ENABLE_INSTRUCTIONS=") + o.level + " " : "";
  std::string cmd = "cd '" + dir.string() + "' && " + env + "timeout -k 5 " +
                    std::to_string(o.seconds) + " " KRT_MPIEXEC +
                    (o.prepend_rank ? " -prepend-rank" : "");
  for (size_t i = 0; i < procs.size(); ++i) {
    const proc_t& p = procs[i];
    cmd += i ? " : -n 1" : " -n 1";
    if (!p.seam.empty()) cmd += " -env KRT_TEST_SEAM '" + p.seam + "'";
    std::string binary = KRT_BINARY;
    if (!p.seam.empty()) binary = KRT_SEAMS_BINARY;
    if (!p.simulated.empty()) binary = KRT_SIMULATED " " + p.simulated;
    if (p.cpus.empty()) {
      cmd += " " KRT_LAUNCH " 1 " + binary;
    } else {
      const int threads = (int)std::count(p.cpus.begin(), p.cpus.end(), ',') + 1;
      cmd += " -env KRT_HOST_CORE " + p.cpus + " -env KRT_NUMTHREADS " + std::to_string(threads) +
             " " + binary;
    }
  }
  cmd += " > stdout.txt 2> stderr.txt";
  run_result_t r;
  const auto start = std::chrono::steady_clock::now();
  const int ws = std::system(cmd.c_str());
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  r.out = read_file(dir / "stdout.txt");
  r.err = read_file(dir / "stderr.txt");
  r.report = read_file(dir / "KRT.out");
  fs::remove_all(dir);
  return r;
}

run_result_t run(int nprocs, const deck_t& d, const char* level = nullptr) {
  return run_procs(std::vector<proc_t>(nprocs), d, {.level = level});
}

int count(const std::string& s, const std::string& sub) {
  int c = 0;
  for (size_t at = s.find(sub); at != std::string::npos; at = s.find(sub, at + 1)) ++c;
  return c;
}

// The lines of out without the "[rank] " that -prepend-rank puts before
// every piece a process writes, with the rank (-1 when there is none).
std::vector<std::pair<int, std::string>> lines_of(const std::string& out) {
  std::vector<std::pair<int, std::string>> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    int rank = -1, skip = 0;
    if (std::sscanf(l.c_str(), "[%d] %n", &rank, &skip) == 1 && skip > 0) {
      const std::string mark = l.substr(0, skip);
      for (size_t at; (at = l.find(mark)) != std::string::npos;) l.erase(at, mark.size());
    }
    lines.emplace_back(rank, l);
  }
  return lines;
}

struct result_line_t {
  int N, NB, P, Q;
  double time, gflops;
};
std::vector<result_line_t> result_lines(const std::string& out) {
  std::vector<result_line_t> found;
  for (const auto& [rank, l] : lines_of(out)) {
    result_line_t r;
    char variant[16];
    if (l[0] == 'W' && std::sscanf(l.c_str(), "%15s %d %d %d %d %lf %lf", variant, &r.N, &r.NB,
                                   &r.P, &r.Q, &r.time, &r.gflops) == 7)
      found.push_back(r);
  }
  return found;
}

// Every result line's rate is (2/3 N^3 + 3/2 N^2) / time / 1e9 for a time
// within the printed one's rounding (0.01 s) and the rate's own (six
// digits). Returns the lines checked: a time printed as 0.00 says too little.
int expect_rates(const std::string& out) {
  int checked = 0;
  for (const result_line_t& r : result_lines(out)) {
    if (r.time < 0.01) continue;
    const double n = r.N, flops = (2.0 / 3.0 * n + 1.5) * n * n;
    const double lo = flops / (r.time + 0.005) / 1e9 * (1 - 1e-5);
    const double hi = flops / (r.time - 0.005) / 1e9 * (1 + 1e-5);
    EXPECT_GE(r.gflops, lo) << "N " << r.N << " time " << r.time;
    EXPECT_LE(r.gflops, hi) << "N " << r.N << " time " << r.time;
    ++checked;
  }
  return checked;
}

// The number after label on the first line that holds it.
double value_after(const std::string& out, const std::string& label) {
  const size_t at = out.find(label);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no \"" << label << "\" in\n" << out;
    return NAN;
  }
  return std::strtod(out.c_str() + at + label.size(), nullptr);
}

// CPU lists for processes of the given thread counts, from the CPUs this
// test may use; empty when there are too few.
std::vector<proc_t> procs_on_own_cpus(const std::vector<int>& threads) {
  const std::vector<int> cpus = krt_test::usable_cpus();
  std::vector<proc_t> procs;
  size_t next = 0;
  for (int t : threads) {
    proc_t p;
    for (int k = 0; k < t; ++k, ++next) {
      if (next >= cpus.size()) return {};
      if (k) p.cpus += ',';
      p.cpus += std::to_string(cpus[next]);
    }
    procs.push_back(p);
  }
  return procs;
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
    {"1 x 1: tiny orders, N below NB, NB not dividing N, all PFACT",
     1,
     {"1 2 3 50 517", "64 100", "1", "1", "16.0", "0 1 2"},
     30},
    {"1 x 2 and 2 x 1", 2, {"3 50 517 2000", "64", "1 2", "2 1", "16.0", "1"}, 8},
    {"2 x 2", 4, {"1 50 1000", "32 96", "2", "2"}, 6},
    {"1 x 3 and 3 x 1", 3, {"2 130 2500", "48", "1 3", "3 1", "16.0", "0 2"}, 12},
    // Block sizes of the bf16 level (lowered to upd_kb at other levels): its
    // NB cap of two kb blocks, odd widths over two blocks and below one.
    {"1 x 1 at large and odd NB", 1, {"1000 1600", "768 385 97", "1", "1"}, 6},
    {"1 x 2 and 2 x 1 at large and odd NB", 2, {"1600", "768 385", "1 2", "2 1"}, 4},
    {"2 x 2 at large and odd NB", 4, {"1600 2001", "768 501", "2", "2"}, 4},
};

TEST(EndToEnd, DecksPassOnEveryGrid) {
  int rates = 0;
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
    rates += expect_rates(r.out);
  }
  EXPECT_GT(rates, 0) << "no result line took 0.01 s or more";
}

// Processes of one grid with several threads each (look-ahead with three
// panel records, worker 1 driving the U ring, the threaded solve), and with
// different thread counts: a process of one thread has no look-ahead of its
// own, yet makes the same agreements as the others. Rows that need more
// CPUs than this test may use are skipped.
TEST(EndToEnd, ThreadCountsPerProcess) {
  const struct {
    const char* what;
    std::vector<int> threads;
    deck_t deck;
    int tests;
  } rows[] = {
      {"1 x 2, one thread and two", {1, 2}, {"3000", "192", "1", "2"}, 1},
      {"2 x 1, two threads and one", {2, 1}, {"1000 2000", "64", "2", "1"}, 2},
      {"2 x 2, one and two threads", {1, 2, 2, 1}, {"517 1500", "96", "2", "2"}, 2},
      {"1 x 2, two threads each", {2, 2}, {"517 3000", "64 192", "1", "2"}, 4},
      {"2 x 1, two threads each", {2, 2}, {"2000", "96", "2", "1"}, 1},
      {"2 x 2, two threads each", {2, 2, 2, 2}, {"1000 3000", "128", "2", "2"}, 2},
  };
  int ran = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::vector<proc_t> procs = procs_on_own_cpus(row.threads);
    if (procs.empty()) {
      std::printf("skipped (too few CPUs here): %s\n", row.what);
      continue;
    }
    ++ran;
    run_result_t r = run_procs(procs, row.deck, {.seconds = 20});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_LT(r.seconds, 15.0);
    EXPECT_EQ(count(r.out, " ...... PASSED"), row.tests) << r.out;
    EXPECT_LE(count(r.out, "iteration. Residual"), 4 * row.tests);
    EXPECT_NE(r.out.find("End of Tests."), std::string::npos);
    expect_rates(r.out);
  }
  if (ran == 0) GTEST_SKIP() << "every row needs more CPUs than " << krt_test::usable_cpus().size();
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

// The tile level, reached on a simulated processor with the tile unit whose
// kernel grants the permission, runs its tile update on the layer's choice
// (the model, where the processor has no tile unit): NB 384, and widths
// that are not a multiple of 32, on 1 x 1 and 2 x 2, with the same
// refinement lines in a second run on the kept model (where the processor
// has the unit: the instructions and the model digit for digit); an NB
// above 1536 runs as 1536.
TEST(EndToEnd, AmxLevelPassesAndRepeats) {
  __builtin_cpu_init();
  if (!(__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512bf16")))
    GTEST_SKIP() << "processor lacks the AVX512_E3 level the tile level builds on";
  const row_t rows[] = {
      {"1 x 1", 1, {"2000 3000", "384 100 33", "1", "1"}, 6},
      {"2 x 2", 4, {"2500", "384 100 33", "2", "2"}, 3},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    const std::vector<proc_t> runs[2] = {
        std::vector<proc_t>(row.nprocs, proc_t{.simulated = "amx"}),
        std::vector<proc_t>(row.nprocs, proc_t{.simulated = "--tile-model amx"})};
    std::string lines[2];
    for (int i = 0; i < 2; ++i) {
      std::string& l = lines[i];
      run_result_t r = run_procs(runs[i], row.deck);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(count(r.out, " ...... PASSED"), row.tests) << r.out;
      EXPECT_EQ(count(r.out, "FAILED"), 0);
      // Sound factors need two steps at these orders; factors from packs
      // laid out by the unrounded width still pass, but after four.
      EXPECT_LE(count(r.out, "iteration. Residual"), 2 * row.tests) << r.out;
      EXPECT_EQ(r.err, "");
      l = refinement_lines(r.out);
    }
    EXPECT_EQ(lines[0], lines[1]);
  }
  run_result_t r = run_procs({proc_t{.simulated = "amx"}}, {"10", "2000 1536", "1", "1"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nNB     :    1536     1536 \n"), std::string::npos) << r.out;
}

TEST(EndToEnd, RefinementLinesRepeat) {
  for (const row_t* row : {&kRows[1], &kRows[5]}) {
    SCOPED_TRACE(row->what);
    const std::string first = refinement_lines(run(row->nprocs, row->deck).out);
    const std::string second = refinement_lines(run(row->nprocs, row->deck).out);
    EXPECT_EQ(first, second);
    EXPECT_EQ(count(first, "PASSED"), row->tests);
  }
}

// Every process ends by itself with status 1, those outside the failing
// grid too: the launcher has nobody left to kill. Under AddressSanitizer
// the grid's communicators are released on that path too, so no leak is
// reported.
TEST(EndToEnd, UnmetThresholdFailsTheRun) {
  const struct {
    const char* what;
    int nprocs;
    deck_t deck;
  } rows[] = {
      {"1 x 2 on three processes", 3, {"200", "32", "1", "2", "1e-30"}},
      {"1 x 1 on four processes", 4, {"200", "32", "1", "1", "1e-30"}},
      {"2 x 2 on four processes", 4, {"200", "32", "2", "2", "1e-30"}},
      {"first of two grids, 1 x 1 on two processes", 2, {"200", "32", "1 1", "1 2", "1e-30"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    run_result_t r = run(row.nprocs, row.deck);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_LT(r.seconds, 60.0);
    EXPECT_EQ(count(r.out, "iteration. Residual"), 50);
    EXPECT_EQ(count(r.out, " ...... FAILED\n"), 1) << r.out;
    for (const char* norm : {"||Ax-b||_oo  . . .", "||A||_oo . . .", "||A||_1  . . .",
                             "||x||_oo . . .", "||x||_1  . . .", "||b||_oo . . ."})
      EXPECT_EQ(count(r.out, norm), 1) << norm;
    EXPECT_EQ(count(r.out, "End of Tests."), 0);
    for (const char* kill : {"BAD TERMINATION", "Killed", "signal", "LeakSanitizer"}) {
      EXPECT_EQ(count(r.out, kill), 0) << r.out;
      EXPECT_EQ(count(r.err, kill), 0) << r.err;
    }
  }
}

// The test build pauses one process at a point of every test. The time
// printed is the largest over the grid (process (0,0)'s own time lacks a
// pause that comes after the others' last message) and covers the timed
// phase only. With a time of a second and more the rate shows the N^2 term.
TEST(EndToEnd, TimeIsTheSlowestProcessOverTheTimedPhase) {
  const struct {
    const char* what;
    int nprocs;
    const char* q;
    const char* seam;
    double lo, hi;  // bounds of the printed time
  } rows[] = {
      {"1 x 1, last inside", 1, "1", "pause end 0 1.5", 1.5, 2.5},
      {"1 x 2, the other process last inside", 2, "2", "pause end 1 1.5", 1.5, 2.5},
      {"1 x 2, the other process after the timer", 2, "2", "pause after 1 1.5", 0.0, 0.75},
      {"1 x 2, (0,0) before the barrier", 2, "2", "pause before 0 1.5", 0.0, 0.75},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    run_result_t r =
        run_procs(std::vector<proc_t>(row.nprocs, proc_t{"", row.seam}), {"100", "32", "1", row.q});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<result_line_t> lines = result_lines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_GE(lines[0].time, row.lo);
    EXPECT_LE(lines[0].time, row.hi);
    expect_rates(r.out);
  }
}

// The test build adds 1 to x(0) at every refinement step, so every check
// fails, with r = -A e0 nearly. The printed scaled residual follows from the
// printed norms and eps; the norms of A and b agree with the matrix built
// serially from the sequence (||A||_oo as the generator's sums define it:
// twice the largest off-diagonal row sum), those of x and r with its serial
// solution moved by e0.
TEST(EndToEnd, FailedCheckPrintsItsNorms) {
  const struct {
    int nprocs;
    const char *n, *nb, *p, *q;
  } rows[] = {{1, "60", "16", "1", "1"}, {2, "90", "16", "1", "2"}, {2, "75", "16", "2", "1"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.p << " x " << row.q << " N " << row.n);
    run_result_t r = run_procs(std::vector<proc_t>(row.nprocs, proc_t{"", "spoil"}),
                               {row.n, row.nb, row.p, row.q});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    ASSERT_EQ(count(r.out, " ...... FAILED\n"), 1) << r.out;
    const double eps = value_after(r.out, "- The relative machine precision (eps) is taken to be");
    const double resid = value_after(r.out, "||Ax-b||_oo/(eps*(||A||_oo*||x||_oo+||b||_oo)*N)= ");
    const double normr = value_after(r.out, "||Ax-b||_oo  . . . . . . . . . . . . . . . . . = ");
    const double normA = value_after(r.out, "||A||_oo . . . . . . . . . . . . . . . . . . . = ");
    const double normA1 = value_after(r.out, "||A||_1  . . . . . . . . . . . . . . . . . . . = ");
    const double normx = value_after(r.out, "||x||_oo . . . . . . . . . . . . . . . . . . . = ");
    const double normx1 = value_after(r.out, "||x||_1  . . . . . . . . . . . . . . . . . . . = ");
    const double normb = value_after(r.out, "||b||_oo . . . . . . . . . . . . . . . . . . . = ");
    const int N = std::atoi(row.n);
    EXPECT_NEAR(resid, normr / ((eps * N) * (normA * normx + normb)), 1e-5 * resid);
    EXPECT_GE(normx1, normx);

    const serial_system_t sys = serial_system(N, 100);
    double rows_off = 0, cols = 0, b = 0, col0 = 0;
    for (int i = 0; i < N; ++i) {
      double off = 0, col = 0;
      for (int j = 0; j < N; ++j) {
        if (j != i) off += std::fabs(sys.a[(size_t)j * N + i]);
        col += std::fabs(sys.a[(size_t)i * N + j]);
      }
      rows_off = std::max(rows_off, off);
      cols = std::max(cols, col);
      b = std::max(b, std::fabs(sys.b(i)));
      col0 = std::max(col0, std::fabs(sys.a[i]));
    }
    EXPECT_NEAR(normA, 2 * rows_off, 1e-6);
    EXPECT_NEAR(normA1, cols, 1e-6);
    EXPECT_NEAR(normb, b, 1e-6);
    std::vector<double> x = serial_solve(sys);
    x[0] += 1.0;
    double xoo = 0, x1 = 0;
    for (double v : x) xoo = std::max(xoo, std::fabs(v)), x1 += std::fabs(v);
    EXPECT_NEAR(normx, xoo, 1e-5);
    EXPECT_NEAR(normx1, x1, 1e-5);
    EXPECT_NEAR(normr, col0, 1e-4 * cols);
  }
}

// Progress lines, with the rank of the printing process: one per column of
// the schedule (the same as on one process), from the process that owns
// the column's diagonal block. The first line's Kernel rate equals its
// Mflops rate; Mflops gives the elapsed time at each line, and where two
// lines in a row come from one process its Kernel rate follows from the
// columns and times between them.
TEST(EndToEnd, ProgressLinesComeFromTheDiagonalOwner) {
  const int N = 1000, NB = 16;
  struct progress_t {
    int rank, column;
    double kernel, mflops;
  };
  auto progress_of = [](const std::string& out) {
    std::vector<progress_t> found;
    for (const auto& [rank, l] : lines_of(out)) {
      progress_t p{rank, 0, 0, 0};
      char host[80];
      double frac;
      if (std::sscanf(l.c_str(), "%79s : Column=%d Fraction=%lf Kernel=%lf Mflops=%lf", host,
                      &p.column, &frac, &p.kernel, &p.mflops) == 5)
        found.push_back(p);
    }
    // The processes' output streams merge in no particular order.
    std::stable_sort(found.begin(), found.end(),
                     [](const progress_t& a, const progress_t& b) { return a.column < b.column; });
    return found;
  };
  std::vector<int> schedule;
  for (auto [P, Q] : {std::pair{1, 1}, {1, 2}, {2, 2}}) {
    {
      SCOPED_TRACE(::testing::Message() << P << " x " << Q);
      run_result_t r =
          run_procs(std::vector<proc_t>(P * Q),
                    {std::to_string(N), std::to_string(NB), std::to_string(P), std::to_string(Q)},
                    {.prepend_rank = true});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      const std::vector<progress_t> lines = progress_of(r.out);
      ASSERT_FALSE(lines.empty()) << r.out;
      std::vector<int> columns;
      for (const progress_t& p : lines) columns.push_back(p.column);
      if (schedule.empty()) schedule = columns;
      EXPECT_EQ(columns, schedule);

      // Elapsed seconds at a line, from its Mflops rate rounded to a whole
      // number: the bounds of the interval.
      auto elapsed = [&](const progress_t& p, double sign) {
        const double rem = N - p.column;
        return 2.0 / 3.0 * ((double)N * N * N - rem * rem * rem) / ((p.mflops + sign * 0.5) * 1e6);
      };
      EXPECT_EQ(lines[0].kernel, lines[0].mflops);
      int pairs = 0;
      for (size_t k = 0; k < lines.size(); ++k) {
        const progress_t& p = lines[k];
        const int block = p.column / NB;
        EXPECT_EQ(p.rank, (block % P) * Q + block % Q) << "column " << p.column;
        if (k == 0 || lines[k - 1].rank != p.rank) continue;
        const progress_t& before = lines[k - 1];
        const double rem = N - p.column, last = N - before.column;
        const double flops = 2.0 / 3.0 * (last * last * last - rem * rem * rem) / 1e6;
        const double shortest = elapsed(p, +1) - elapsed(before, -1);
        const double longest = elapsed(p, -1) - elapsed(before, +1);
        EXPECT_LE(p.kernel, flops / std::max(shortest, 0.0) + 0.5) << "column " << p.column;
        EXPECT_GE(p.kernel, flops / longest - 0.5) << "column " << p.column;
        ++pairs;
      }
      EXPECT_GT(pairs, 0);
      // The last line comes late in the factorization, inside the timed phase.
      const std::vector<result_line_t> result = result_lines(r.out);
      ASSERT_EQ(result.size(), 1u);
      EXPECT_LE(elapsed(lines.back(), -1), result[0].time + 0.01);
    }
  }
}

// ---- The many-core levels, on simulated processors ----------------------------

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
      const run_result_t r =
          run_procs(std::vector<proc_t>(c.row.nprocs, proc_t{.simulated = cpu}), c.row.deck);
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
  const run_result_t r =
      run_procs({{.simulated = "4fmaps"}, {.simulated = "avx512_trq"}}, {"50", "32", "1", "2"});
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

// The test build reads the node's memory from a fixture that leaves 10 MB:
// every buffer of a small test fits on its own, but the processes of the
// grid, all on this node, ask for more together. Each prints its own
// allocation failure, the test is skipped everywhere, the next one runs the
// same way and the run ends with its summary. A process outside the grid
// asks for nothing; a process alone on the node keeps its own checks and
// passes.
TEST(EndToEnd, NodeShortOfMemorySkipsTogether) {
  const std::string seam = std::string("memory ") + KRT_NODE_FIXTURES "/little_memory_left";
  const struct {
    const char* what;
    int nprocs;
    deck_t deck;
    int tests, askers;  // tests of the deck, processes in the grid
    bool skipped;
  } rows[] = {
      {"1 x 2", 2, {"300 500", "32", "1", "2"}, 2, 2, true},
      {"2 x 2", 4, {"300", "32", "2", "2"}, 1, 4, true},
      {"1 x 2 on three processes", 3, {"300", "32", "1", "2"}, 1, 2, true},
      {"one process", 1, {"300 500", "32", "1", "1"}, 2, 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    run_result_t r = run_procs(std::vector<proc_t>(row.nprocs, proc_t{"", seam}), row.deck);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const int refused = row.skipped ? row.tests * row.askers : 0;
    EXPECT_EQ(count(r.out, "] Memory Allocation Error!! Requested size ... "), refused) << r.out;
    for (int rank = 0; rank < row.askers && row.skipped; ++rank) {
      char who[32];
      std::snprintf(who, sizeof who, "KRT[%4d, ", rank);
      EXPECT_EQ(count(r.out, who), row.tests) << who << "\n" << r.out;
    }
    EXPECT_EQ(count(r.out, " Memory allocation failed for A, x and b. Skip. <<<"),
              row.skipped ? row.tests : 0);
    EXPECT_EQ(count(r.out, " ...... PASSED\n"), row.skipped ? 0 : row.tests);
    char summary[256];
    std::snprintf(summary, sizeof summary,
                  "              %d tests completed and passed residual checks,\n"
                  "              0 tests completed and failed residual checks,\n"
                  "              %d tests skipped because of illegal input values.\n",
                  row.skipped ? 0 : row.tests, row.skipped ? row.tests : 0);
    EXPECT_EQ(count(r.out, summary), 1) << r.out;
    for (const char* kill : {"BAD TERMINATION", "Killed", "signal"})
      EXPECT_EQ(count(r.err, kill), 0);
  }
}

// A report that cannot be written fails the run after its tests, with one
// message naming the file; a report file that can be written holds the
// results and the run ends well.
TEST(EndToEnd, UnwritableReportFailsTheRun) {
  const struct {
    const char* what;
    int nprocs;
    deck_t deck;
    int status;
    const char* message;  // on standard error, once; null for none
  } rows[] = {
      {"a full device", 1, {"100 200", "32", "1", "1", "16.0", "2", "/dev/full", "8"}, 1,
       "] : the report could not be written to /dev/full: No space left on device\n"},
      {"a full device, 1 x 2", 2, {"100", "32", "1", "2", "16.0", "2", "/dev/full", "8"}, 1,
       "] : the report could not be written to /dev/full: No space left on device\n"},
      {"a file", 2, {"100 200", "32", "1", "2", "16.0", "2", "KRT.out", "8"}, 0, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    run_result_t r = run(row.nprocs, row.deck);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    EXPECT_EQ(count(r.err, "the report could not be written"), row.message ? 1 : 0) << r.err;
    if (row.message) {
      EXPECT_EQ(count(r.err, row.message), 1) << r.err;
    }
    // The tests ran all the same: their progress lines reach standard output.
    EXPECT_GT(count(r.out, " : Column="), 0) << r.out;
    if (!row.message) {
      EXPECT_EQ(count(r.report, " ...... PASSED\n"), 2) << r.report;
      EXPECT_EQ(count(r.report, "End of Tests."), 1) << r.report;
    }
  }
}

}  // namespace
