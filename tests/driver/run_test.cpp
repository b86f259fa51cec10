// The benchmark as a whole, run under mpiexec in a scratch directory: one
// table of decks (the base deck with some lines replaced, or none at all),
// option lines and process counts, each with what must appear on standard
// output and standard error and the exit status; runs that one process
// stops, at the level check or before MPI has started, end everywhere.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that does not exist gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Lines of the base deck without their newlines; index n - 1 holds the deck's line n.
std::vector<std::string> base_deck() {
  std::ifstream f(fs::path(KRT_DECKS) / "base.dat");
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  return lines;
}

struct run_result_t {
  int status;
  double seconds;
  std::string out, err;
  fs::path dir;
};

// One process of a run: its environment, and whether the launcher first
// gives it a CPU of its own and one thread.
struct proc_t {
  std::vector<std::pair<std::string, std::string>> env;
  bool launch = true;
};

// Runs krt on the processes given; deck lines (1-based) replaced as given,
// or no deck when `deck` is false.
run_result_t run_procs(const std::vector<proc_t>& procs, bool deck,
                       const std::map<int, std::string>& lines,
                       const std::vector<std::string>& args) {
  // Process id plus a counter makes every run's directory distinct, and any leftover directory of
  // that name is removed first.
  static int serial = 0;
  run_result_t r;
  r.dir = fs::temp_directory_path() /
          ("krt_run_" + std::to_string(getpid()) + "_" + std::to_string(serial++));
  fs::remove_all(r.dir);
  fs::create_directories(r.dir);
  if (deck) {
    std::vector<std::string> d = base_deck();
    // Keys are 1-based deck lines and must lie within the base deck.
    for (auto& [n, text] : lines) d[n - 1] = text;
    std::ofstream f(r.dir / "KRT.dat");
    for (auto& l : d) f << l << "\n";
  }
  // A hung run is stopped after 60 seconds, and killed 5 seconds later if it still lives, so one
  // run cannot stall the suite.
  std::vector<std::string> cmd = {"timeout", "-k", "5", "60", KRT_MPIEXEC};
  // One section per process, separated by ":", each with -n 1, its own -env settings, the optional
  // launcher with argument 1, then the binary and the options. Two processes give mpiexec -n 1 ...
  // : -n 1 ...
  for (size_t i = 0; i < procs.size(); ++i) {
    if (i) cmd.push_back(":");
    for (const char* s : {"-n", "1"}) cmd.push_back(s);
    for (auto& [name, value] : procs[i].env) {
      cmd.push_back("-env");
      cmd.push_back(name);
      cmd.push_back(value);
    }
    if (procs[i].launch)
      for (const char* s : {KRT_LAUNCH, "1"}) cmd.push_back(s);
    cmd.push_back(KRT_BINARY);
    for (auto& a : args) cmd.push_back(a);
  }
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // The child works in the scratch directory, so KRT.dat is found there and both outputs land in
    // files beside it; 126 and 127 report a failed chdir or exec.
    if (chdir(r.dir.c_str()) != 0) _exit(126);
    freopen("stdout.txt", "w", stdout);
    freopen("stderr.txt", "w", stderr);
    std::vector<char*> argv;
    for (auto& s : cmd) argv.push_back(s.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A signal-killed run is reported as 128 plus the signal, as shells do.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  r.out = read_file(r.dir / "stdout.txt");
  r.err = read_file(r.dir / "stderr.txt");
  return r;
}

// One process per entry, with its value of ZNK_ENABLE_INSTRUCTIONS.
run_result_t run(const std::vector<std::string>& levels, bool deck,
                 const std::map<int, std::string>& lines, const std::vector<std::string>& args) {
  // One process per level, each launched as run_procs' default.
  std::vector<proc_t> p;
  for (const std::string& l : levels) p.push_back({{{"ZNK_ENABLE_INSTRUCTIONS", l}}});
  return run_procs(p, deck, lines, args);
}

// All processes at the same level, so no level check fails.
std::vector<std::string> procs(int n) { return std::vector<std::string>(n, "SSE4_2"); }

// The error block of rank 0 with a positive line number.
std::string block(int line, const std::string& text) {
  return "KRT ERROR from process # 0, on line " + std::to_string(line) +
         " of function KRT_pdinfo:\n>>> " + text + " <<<\n\n";
}

// The closing block that follows a count or grid error before the run stops.
const std::string kIllegal = block(887, "Illegal input in file KRT.dat. Exiting ...");

struct deck_row_t {
  const char* what;
  int nprocs;
  bool deck;
  std::map<int, std::string> lines;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> out = {};     // texts that must appear on standard output
  std::vector<std::string> err = {};     // texts that must appear on standard error
  std::vector<std::string> absent = {};  // texts that must appear on neither
};

// The start of the result line of a test with the deck's fixed algorithm
// codes and the given NBMIN.
std::string result_line(int n, int nb, int p, int q, int nbmin) {
  char text[64];
  // e.g. result_line(100, 128, 1, 1, 2) gives "WR00R2R2" followed by 100 in a 12-wide field and
  // 128, 1, 1 in 5-wide fields, each followed by a space.
  std::snprintf(text, sizeof text, "WR00R2R%d%12d %5d %5d %5d ", nbmin, n, nb, p, q);
  return text;
}

int count(const std::string& s, const std::string& sub) {
  int c = 0;
  // The search moves on by one character, so overlapping matches are all counted.
  for (size_t at = s.find(sub); at != std::string::npos; at = s.find(sub, at + 1)) ++c;
  return c;
}

TEST(Run, DeckTable) {
  std::string twenty, listing20 = "\nN      :";
  for (int i = 1; i <= 20; ++i) {
    twenty += std::to_string(i) + " ";
    if (i == 9 || i == 17) listing20 += "\n        ";
    char v[16];
    std::snprintf(v, sizeof v, "%8d ", i);
    listing20 += v;
  }
  listing20 += "\nNB     :";
  const std::string grid_err = "Number of values of grids is less than 1 or greater than 20";
  // The missing-deck row ends with status 0 although its stderr holds the cannot-open block; its
  // options are not applied. Count errors of N and grids also print the illegal-input block, while
  // value errors print only their own.
  const std::vector<deck_row_t> rows = {
      {"missing deck: built-in values, options ignored", 1, false, {}, {"-n", "5000", "-b", "64"}, 0,
       {"\nN      :     100 \nNB     :     128 \nPMAP   : Row-major process mapping"
        "\nP      :       1 \nQ      :       1 \nPFACT  :   Right \nNBMIN  :       2 "
        "\nNDIV   :       2 \nRFACT  :   Right \nBCAST  :   1ring \nDEPTH  :       0 "
        "\nSWAP   : Binary-exchange\nL1     : no-transposed form\nU      : no-transposed form"
        "\nEQUIL  : no\nALIGN  : 8 double precision words\n\n",
        "less than                16.0\n", result_line(100, 128, 1, 1, 2)},
       {block(332, "cannot open file KRT.dat")}},
      {"N count 0", 1, true, {{5, "0"}}, {}, 1, {},
       {block(368, "Number of values of N is less than 1 or greater than 20") + kIllegal},
       {"Brennolix"}},
      {"N count 21, two processes", 2, true, {{5, "21"}}, {}, 1, {},
       {block(368, "Number of values of N is less than 1 or greater than 20") + kIllegal}},
      {"negative N", 1, true, {{6, "1000 -5"}}, {}, 1, {}, {block(387, "Value of N less than 0")}},
      {"N of 0 accepted", 1, true, {{6, "0 2000"}}, {}, 0, {"\nN      :       0     2000 "}},
      {"NB count", 1, true, {{7, "0"}}, {}, 1, {},
       {block(403, "Number of values of NB is less than 1 or greater than 20")}},
      {"NB below 1", 1, true, {{8, "0"}}, {}, 1, {}, {block(422, "Value of NB less than 1")}},
      {"NB above upd_kb lowered", 1, true, {{8, "512"}}, {}, 0, {"\nNB     :     256 \n"}},
      {"-b above upd_kb lowered", 1, true, {}, {"-b", "512"}, 0, {"\nNB     :     256 \n"}},
      {"grid count", 1, true, {{10, "0"}}, {}, 1, {}, {block(443, grid_err)}},
      {"P below 1", 1, true, {{11, "0"}}, {}, 1, {}, {block(462, "Value of P less than 1")}},
      {"Q below 1", 1, true, {{12, "0"}}, {}, 1, {}, {block(480, "Value of Q less than 1")}},
      {"grids 2x2 and 4x1 on 3 processes", 3, true, {{10, "2"}, {11, "2 4"}, {12, "2 1"}}, {}, 1,
       {}, {block(496, "Need at least 4 processes for these tests") + kIllegal}},
      {"a grid product beyond 32 bits", 1, true, {{11, "65536"}, {12, "65537"}}, {}, 1, {},
       {block(496, "Need at least 4295032832 processes for these tests") + kIllegal}},
      {"PFACT count", 1, true, {{14, "21"}}, {}, 1, {},
       {block(512, "number of values of PFACT is less than 1 or greater than 20")}},
      {"three PFACT values run three times", 1, true, {{14, "3"}, {15, "0 1 2"}}, {}, 0,
       {"\nPFACT  :   Right    Right    Right \n"}},
      {"NBMIN: one value of three", 1, true, {{16, "3"}, {17, "4 1 2"}}, {}, 0,
       {"\nNBMIN  :       4 \n"}},
      {"NBMIN below 1", 1, true, {{17, "0 1"}}, {}, 1, {}, {block(547, "Value of NBMIN less than 1")}},
      {"NDIV below 2", 1, true, {{19, "1"}}, {}, 1, {}, {block(571, "Value of NDIV less than 2")}},
      {"DEPTH 7 runs depth 0", 1, true, {{25, "7"}}, {}, 0, {"\nDEPTH  :       0 \n"}},
      {"DEPTH below 0", 1, true, {{25, "-1"}}, {}, 1, {}, {block(647, "Value of DEPTH less than 0")}},
      {"ALIGN 0", 1, true, {{31, "0"}}, {}, 0, {"\nALIGN  : 4 double precision words\n"}},
      {"ALIGN -5", 1, true, {{31, "-5"}}, {}, 0, {"\nALIGN  : 4 double precision words\n"}},
      {"PMAP 1", 1, true, {{9, "1"}}, {}, 0, {"\nPMAP   : Column-major process mapping\n"}},
      {"PMAP 2", 1, true, {{9, "2"}}, {}, 0, {"\nPMAP   : Row-major process mapping\n"}},
      {"report on standard error", 1, true, {{4, "7"}}, {}, 0, {}, {"\nNB     :     192 \n"},
       {}},
      {"report file cannot be created", 1, true, {{3, "nodir/report.txt"}, {4, "8"}}, {}, 1, {},
       {block(351, "cannot open file nodir/report.txt.")}},
      {"position rule: a scan starts inside a value", 1, true, {{5, "3"}, {6, "10   20 30"}}, {},
       0, {"\nN      :      10       20        0 \n"}},
      {"twenty N values, eight a line", 1, true, {{5, "20"}, {6, twenty}}, {}, 0, {listing20}},
      {"-n replaces lines 5 and 6", 1, true, {{5, "junk"}, {6, "junk"}}, {"-n", "5000"}, 0,
       {"\nN      :    5000 \n", result_line(5000, 192, 1, 1, 4)}},
      {"-p alone leaves the grids", 1, true, {}, {"-p", "2"}, 0, {"\nP      :       1 \n"}},
      {"-m 16 on 1 x 1", 1, true, {}, {"-m", "16", "-p", "1", "-q", "1"}, 0,
       {"\nN      :    1536 \n"}},
      {"-m 8 changes nothing", 1, true, {}, {"-m", "8", "-p", "1", "-q", "1"}, 0,
       {"\nN      :    1000     2000 \n"}},
      {"a line of blanks where a count is due", 1, true, {{5, "      "}}, {}, 1, {},
       {block(368, "Number of values of N is less than 1 or greater than 20")}},
      {"a line of 300 characters continues as the next line", 1, true,
       {{6, "1000 2000 " + std::string(290, 'x')}}, {}, 1, {},
       {block(403, "Number of values of NB is less than 1 or greater than 20")}},
      {"a value line shorter than its count", 1, true, {{5, "3"}, {6, "1000"}}, {}, 0,
       {"\nN      :    1000        0        0 \n"}},
      {"threshold 0: no residual check", 1, true, {{13, "0.0"}}, {}, 0,
       {"tests completed without checking,"}, {}, {"- The matrix A is randomly"}},
  };
  // Each row checks the status, every required text on its stream, and that the absent texts
  // appear on neither.
  for (const deck_row_t& row : rows) {
    SCOPED_TRACE(row.what);
    run_result_t r = run(procs(row.nprocs), row.deck, row.lines, row.args);
    EXPECT_EQ(r.status, row.status);
    for (auto& s : row.out) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n--- got:\n" << r.out;
    for (auto& s : row.err) EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n--- got:\n" << r.err;
    for (auto& s : row.absent) {
      EXPECT_EQ(r.out.find(s), std::string::npos) << s;
      EXPECT_EQ(r.err.find(s), std::string::npos) << s;
    }
    // A successful run with a deck and no expected error text must leave standard error empty; the
    // missing-deck row is excluded because of its error block.
    if (row.status == 0 && row.err.empty() && row.deck) {
      EXPECT_EQ(r.err, "");
    }
    // Each row's directory is removed after its checks.
    fs::remove_all(r.dir);
  }
}

// Each grid runs (N count) x (NB count) x (PFACT count) tests; a process
// outside a grid runs none of its tests but takes part in its set-up.
TEST(Run, TestsPerGrid) {
  // Row 1: 2 N values x 3 PFACT values = 6. Row 3: grids 1 x 1 and 2 x 1, each with 2 N values x 2
  // NB values, 4 per grid, 8 in all.
  struct {
    int nprocs;
    std::map<int, std::string> lines;
    int runs;
  } rows[] = {
      {1, {{14, "3"}, {15, "0 1 2"}}, 6},
      {2, {}, 2},
      {2, {{10, "2"}, {11, "1 2"}, {12, "1 1"}, {7, "2"}, {8, "64 128"}}, 8},
  };
  for (auto& row : rows) {
    run_result_t r = run(procs(row.nprocs), true, row.lines, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count(r.out, "KRT_psgesv() start time"), row.runs) << r.out;
    fs::remove_all(r.dir);
  }
}

TEST(Run, ReportFileHoldsTheListing) {
  run_result_t r = run(procs(1), true, {{3, "report.txt"}, {4, "8"}}, {});
  EXPECT_EQ(r.status, 0);
  std::string file = read_file(r.dir / "report.txt");
  EXPECT_NE(file.find("\nNB     :     192 \n"), std::string::npos);
  EXPECT_NE(file.find("End of Tests."), std::string::npos);
  EXPECT_EQ(r.out.find("Brennolix"), std::string::npos);
  fs::remove_all(r.dir);
}

TEST(Run, BannerAndListingOnTwoByTwo) {
  run_result_t r = run(procs(4), true, {{11, "2"}, {12, "2"}}, {});
  EXPECT_EQ(r.status, 0);
  // Banner and listing exactly; the tests' own lines carry times and dates.
  const std::string listing_end = "less than                16.0\n\n";
  const std::string want = read_file(fs::path(KRT_DECKS) / "grid_2x2.out");
  // Everything before the end of the listing must equal the stored file; if the marker is missing,
  // the whole output is compared.
  EXPECT_EQ(r.out.substr(0, r.out.find(listing_end)), want.substr(0, want.find(listing_end)));
  EXPECT_NE(r.out.find("Finished      2 tests with the following results:\n"
                       "              2 tests completed and passed residual checks,\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "");
  fs::remove_all(r.dir);
}

// A process below the mismatched one in the broadcast tree (rank 3 under
// rank 2 of four) must not be left waiting: every process ends with 1.
TEST(Run, LevelMismatchEndsEveryProcess) {
  // The second row sets rank 2 to another level while rank 3 is below it in the broadcast tree;
  // the message must carry the rank that failed, and the run must end well under the 60-second
  // timeout.
  struct {
    std::vector<std::string> levels;
    const char* line;
  } rows[] = {
      {{"SSE4_2", "AVX"}, "KRT[%s,   1] : architecture mismatch. Host requested : 1 This system : 2\n"},
      {{"SSE4_2", "SSE4_2", "AVX", "SSE4_2"},
       "KRT[%s,   2] : architecture mismatch. Host requested : 1 This system : 2\n"},
  };
  char host[64] = {0};
  gethostname(host, sizeof host - 1);
  for (auto& row : rows) {
    run_result_t r = run(row.levels, true, {}, {});
    char want[256];
    std::snprintf(want, sizeof want, row.line, host);
    EXPECT_EQ(r.status, 1);
    EXPECT_LT(r.seconds, 20.0);
    EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Brennolix"), std::string::npos);
    fs::remove_all(r.dir);
  }
}

// A process that stops before MPI has started (here its core list names no
// CPU of this machine) ends the whole run within seconds, with its message
// and its status, instead of leaving the others inside MPI's start; alone,
// it ends as it always did, with nothing from MPI.
TEST(Run, StopBeforeMpiEndsTheRun) {
  const std::vector<int> cpus = krt_test::usable_cpus();
  // With only one usable CPU, b is the same as a, since 1 % 1 is 0.
  const std::string a = std::to_string(cpus[0]), b = std::to_string(cpus[1 % cpus.size()]);
  const struct {
    const char* what;
    std::vector<std::string> cores;  // KRT_HOST_CORE of each process
  } rows[] = {
      {"the second of two", {a, "4095"}},
      {"the first of two", {"4095", a}},
      {"the middle of three", {a, "4095", b}},
      {"alone", {"4095"}},
  };
  char host[64] = {0};
  gethostname(host, sizeof host - 1);
  const std::string message = "KRT[" + std::string(host) +
                              "] : This system doesn't have any CPUs, or KRT_HOST_CORE, "
                              "KRT_HOST_NODE may be specified wrongly.\n";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<proc_t> p;
    for (const std::string& c : row.cores)
      p.push_back({{{"KRT_HOST_CORE", c}, {"KRT_NUMTHREADS", "1"}}, false});
    run_result_t r = run_procs(p, true, {}, {});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Well under the 60-second timeout, so no process waited inside MPI's start.
    EXPECT_LT(r.seconds, 15.0);
    EXPECT_EQ(count(r.out, message), 1) << r.out;
    // MPI must not report an abnormal end of any process.
    EXPECT_EQ(count(r.out + r.err, "BAD TERMINATION"), 0) << r.out << r.err;
    // Alone, the output must be exactly the message, with nothing on standard error.
    if (row.cores.size() == 1) {
      EXPECT_EQ(r.out, message);
      EXPECT_EQ(r.err, "");
    }
    fs::remove_all(r.dir);
  }
}

}  // namespace
