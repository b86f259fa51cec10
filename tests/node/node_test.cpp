// Node runtime: core table from sysfs fixture trees and the environment
// lists, binding, the update-thread pool, the kernel fan-outs, the NUMA
// allocator's placement calls and the page-swap watch.
#include <gtest/gtest.h>
#include <linux/mempolicy.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/global.h"
#include "node/node.h"
#include "node/seams.h"
#include "node/share.h"
#include "tests/support/process.h"

namespace {

using krt_test::usable_cpus;

namespace fs = std::filesystem;

// Two mebibytes (2 * 1024 * 1024). The allocator tests expect request sizes rounded up to
// multiples of it, returned addresses aligned to it and mappings that are one such unit longer
// than the rounded size.
constexpr size_t k2M = 2097152;

// Fixture trees live under the directory named by the KRT_NODE_FIXTURES macro; each name is one
// subdirectory that stands in for a sysfs root.
std::string fixture(const char* name) { return std::string(KRT_NODE_FIXTURES) + "/" + name; }

// Separates values with single spaces and adds none at either end, so {0, 8, 1} becomes "0 8 1"
// and an empty list becomes "".
std::string join(const std::vector<int>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ' ';
    s += std::to_string(v[i]);
  }
  return s;
}

// The core table as the tests compare it: one line per field, then counts.
std::string render_core_table() {
  // Each field is gathered over the first nthreads entries only, so entries past the count never
  // show up in the comparison.
  std::vector<int> cpu, l2, node, hbm, index;
  for (int32_t i = 0; i < KRT_global.nthreads; ++i) {
    const KRT_core_t& e = KRT_global.core_table[i];
    cpu.push_back(e.cpu);
    l2.push_back(e.l2_group);
    node.push_back(e.node);
    hbm.push_back(e.hbm_node);
    index.push_back(e.node_index);
  }
  // The field order and the trailing newline must match the expected strings in the tables below
  // character for character.
  std::ostringstream o;
  o << "cpu " << join(cpu) << "\nl2 " << join(l2) << "\nnode " << join(node) << "\nhbm "
    << join(hbm) << "\nindex " << join(index) << "\nnthreads " << KRT_global.nthreads << " nnodes "
    << KRT_global.nnodes << " use_hbm " << KRT_global.use_hbm << " lookahead "
    << KRT_global.lookahead << "\n";
  return o.str();
}

// Gives each test a cleared process-wide record, the real sysfs root, the
// system's placement calls and no topology variables; restores the record.
class global_guard {
 public:
  // The whole record is copied before it is zeroed. The host name is set because every expected
  // message embeds "KRT[testhost]", and use_hbm starts at 1 so each row opts out explicitly.
  global_guard() : saved_(KRT_global) {
    std::memset(&KRT_global, 0, sizeof KRT_global);
    std::strcpy(KRT_global.host_name, "testhost");
    KRT_global.use_hbm = 1;
    KRT_node_set_root("");
    KRT_placement = KRT_placement_system;
    // Without this reader the fixture rows would be cut down to whatever CPUs this machine happens
    // to allow.
    KRT_cpu_affinity_reader = every_cpu;
    unsetenv("KRT_HOST_NODE");
    unsetenv("KRT_HOST_CORE");
  }
  // Seams and variables are reset before the saved record is copied back. The affinity reader goes
  // back to the system reading, not to every_cpu.
  ~global_guard() {
    unsetenv("KRT_HOST_NODE");
    unsetenv("KRT_HOST_CORE");
    KRT_node_set_root("");
    KRT_placement = KRT_placement_system;
    KRT_cpu_affinity_reader = KRT_cpu_affinity_system;
    KRT_global = saved_;
  }

  // The fixture trees describe other machines: the process may run on all
  // their CPUs, whatever this one allows.
  static bool every_cpu(uint64_t* words, int32_t nwords) {
    // Sets every bit of every word and reports that the mask was read, so no CPU in a fixture is
    // excluded.
    for (int32_t w = 0; w < nwords; ++w) words[w] = ~uint64_t{0};
    return true;
  }

 private:
  KRT_global_t saved_;
};

// Binding moves the calling thread; later tests get the old mask back.
class affinity_guard {
 public:
  // The mask is read once, when the guard is built. The return values of both calls are not
  // checked.
  affinity_guard() { sched_getaffinity(0, sizeof mask_, &mask_); }
  ~affinity_guard() { sched_setaffinity(0, sizeof mask_, &mask_); }

 private:
  cpu_set_t mask_;
};

// Thread counts for the pool: 1 to 8, never more than the CPUs we may use.
std::vector<int32_t> pool_sizes() {
  // Only counts the machine can host are kept. For example, six usable CPUs give {1, 2, 3, 4}, and
  // 8 appears only with at least eight.
  std::vector<int32_t> out;
  int32_t cores = (int32_t)std::min<size_t>(8, usable_cpus().size());
  for (int32_t t : {1, 2, 3, 4, 8})
    if (t <= cores) out.push_back(t);
  return out;
}

template <typename Fn>
std::string stdout_of(Fn fn) {
  // The captured text is everything written to standard output while fn runs; the expected
  // messages in this file are all compared through it.
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

// ---- List syntax ------------------------------------------------------------

struct list_row {
  const char* text;
  int32_t capacity;
  std::vector<int> values;  // then -1 up to the capacity
  // Expected result of KRT_count_list_entries on a file holding the same text. It differs from the
  // parsed values: "7-4" parses to four values but counts 0, and "0-100000" fills only nine slots
  // but counts 100001.
  int32_t count;            // of the same text read from a file
  bool message;             // the ListOfArray message
};

TEST(ListSyntax, ValuesCountsAndBadLists) {
  global_guard g;
  // 199 zeros followed by a 7. Because the 7 falls past the kept length, the row expects the
  // single value 0.
  std::string long_item(200, '0');
  long_item.back() = '7';  // past the 127 characters an item keeps
  // Edge cases by row: an empty item ("2,,5") reads as 0, a leading dash ("-5") reads as the
  // number, and an open range ("5-") runs down to 0. Overflowing the capacity or running a range
  // below zero prints the message while still filling the slots it can.
  const list_row rows[] = {
      {"0-3,8-11", 16, {0, 1, 2, 3, 8, 9, 10, 11}, 8, false},
      {"7-4", 16, {7, 6, 5, 4}, 0, false},
      {"2,,5", 16, {2, 0, 5}, 3, false},
      {"-5", 16, {5}, 1, false},
      {"5-", 16, {5, 4, 3, 2, 1, 0}, 0, false},
      {"", 16, {}, 0, false},
      {"4,", 16, {4}, 1, false},
      {"3,-1", 16, {3, 1}, 2, false},
      {"3--2", 16, {3, 2, 1, 0, -1, -2}, 0, true},
      {"0-100000", 9, {0, 1, 2, 3, 4, 5, 6, 7, 8}, 100001, true},
      {"1,2,3,4", 3, {1, 2, 3}, 4, true},
      {"0--2147483648", 4, {0, -1, -2, -3}, 0, true},
      {"2147483646-2147483647", 4, {2147483646, 2147483647}, 2, false},
      {long_item.c_str(), 4, {0}, 1, false},
  };
  // Keyed by process id so concurrent runs of the binary use separate directories; it is removed
  // at the end of the test.
  fs::path dir = fs::temp_directory_path() / ("krt_node_lists_" + std::to_string(getpid()));
  fs::create_directories(dir);
  for (const list_row& r : rows) {
    SCOPED_TRACE(r.text);
    // The slot past the capacity must still be -1 afterwards, which shows the parser never wrote
    // beyond what it was given.
    std::vector<int32_t> out(r.capacity + 1, -1);  // one guard entry past the capacity
    std::string printed = stdout_of([&] { ListOfArray(r.text, out.data(), r.capacity); });
    std::vector<int> expect = r.values;
    // The expected values are padded with -1 to the same capacity + 1 length, so the unwritten
    // tail and the guard slot are compared too.
    expect.resize(r.capacity + 1, -1);
    EXPECT_EQ(std::vector<int>(out.begin(), out.end()), expect);
    std::string message =
        std::string("KRT[testhost] : Invalid input data in ListOfArray : ") + r.text + "\n";
    // Only the message prefix is compared, so text printed after the offending list does not fail
    // the row.
    if (r.message)
      EXPECT_EQ(printed.substr(0, message.size()), message);
    else
      EXPECT_EQ(printed, "");
    if (std::strlen(r.text) < 250) {
      fs::path file = dir / "list";
      // The list is written with a trailing newline, as a sysfs list file has.
      std::ofstream(file) << r.text << "\n";
      EXPECT_EQ(KRT_count_list_entries(file.c_str()), r.count);
    }
  }
  // A file that cannot be opened counts as an empty list.
  EXPECT_EQ(KRT_count_list_entries((dir / "missing").c_str()), 0);
  fs::remove_all(dir);
}

// ---- Core table -------------------------------------------------------------

struct topology_row {
  const char* what;
  const char* fixture;
  // 0 takes the first hardware thread of each core, -1 the last, and 1 all of them, as the rows
  // with those values show.
  int32_t ht_mode;
  int32_t use_hbm;
  int32_t max_threads;
  // Applied as the KRT_HOST_NODE variable. host_core below maps to KRT_HOST_CORE in the same way,
  // and null leaves either one unset.
  const char* host_node;  // null: unset
  const char* host_core;
  const char* table;
  const char* printed;  // what the build prints
};

// 300 characters. The row using it expects the node variable to be ignored, so only the core list
// "2" decides the table.
const std::string too_long_node_list(300, '1');

// How to read a row: "all hardware threads" pairs each core's siblings (cpu 0 8 1 9 …). An
// explicit node order such as "1,0" reorders entries and restarts index per node. A single chosen
// CPU makes lookahead 0. Naming a CPU twice keeps one entry.
const topology_row topology_rows[] = {
    {"two sockets, first hardware thread", "two_sockets_hbm", 0, 1, 0, nullptr, nullptr,
     "cpu 0 1 2 3 4 5 6 7\nl2 0 1 2 3 4 5 6 7\nnode 0 0 0 0 1 1 1 1\nhbm 2 2 2 2 3 3 3 3\n"
     "index 0 1 2 3 0 1 2 3\nnthreads 8 nnodes 2 use_hbm 1 lookahead 1\n",
     ""},
    {"two sockets, last hardware thread", "two_sockets_hbm", -1, 1, 0, nullptr, nullptr,
     "cpu 8 9 10 11 12 13 14 15\nl2 0 1 2 3 4 5 6 7\nnode 0 0 0 0 1 1 1 1\n"
     "hbm 2 2 2 2 3 3 3 3\nindex 0 1 2 3 0 1 2 3\nnthreads 8 nnodes 2 use_hbm 1 lookahead 1\n",
     ""},
    {"two sockets, all hardware threads", "two_sockets_hbm", 1, 1, 0, nullptr, nullptr,
     "cpu 0 8 1 9 2 10 3 11 4 12 5 13 6 14 7 15\nl2 0 0 2 2 4 4 6 6 8 8 10 10 12 12 14 14\n"
     "node 0 0 0 0 0 0 0 0 1 1 1 1 1 1 1 1\nhbm 2 2 2 2 2 2 2 2 3 3 3 3 3 3 3 3\n"
     "index 0 1 2 3 4 5 6 7 0 1 2 3 4 5 6 7\nnthreads 16 nnodes 2 use_hbm 1 lookahead 1\n",
     ""},
    {"two sockets, high-bandwidth memory off", "two_sockets_hbm", 0, 0, 0, nullptr, nullptr,
     "cpu 0 1 2 3 4 5 6 7\nl2 0 1 2 3 4 5 6 7\nnode 0 0 0 0 1 1 1 1\n"
     "hbm -1 -1 -1 -1 -1 -1 -1 -1\nindex 0 1 2 3 0 1 2 3\n"
     "nthreads 8 nnodes 2 use_hbm 0 lookahead 1\n",
     ""},
    {"nodes 1 then 0", "two_sockets_hbm", 0, 1, 0, "1,0", nullptr,
     "cpu 4 5 6 7 0 1 2 3\nl2 4 5 6 7 0 1 2 3\nnode 1 1 1 1 0 0 0 0\nhbm 3 3 3 3 2 2 2 2\n"
     "index 0 1 2 3 0 1 2 3\nnthreads 8 nnodes 2 use_hbm 1 lookahead 1\n",
     ""},
    {"a memory-only node named", "two_sockets_hbm", 0, 1, 0, "3", nullptr,
     "cpu 4 5 6 7\nl2 4 5 6 7\nnode 3 3 3 3\nhbm -1 -1 -1 -1\nindex 0 1 2 3\n"
     "nthreads 4 nnodes 1 use_hbm 1 lookahead 1\n",
     ""},
    {"cores across the sockets", "two_sockets_hbm", 0, 1, 0, nullptr, "0,4,1,5",
     "cpu 0 4 1 5\nl2 0 4 1 5\nnode 0 1 0 1\nhbm 2 3 2 3\nindex 0 0 1 1\n"
     "nthreads 4 nnodes 4 use_hbm 1 lookahead 1\n",
     ""},
    {"thread cap below the chosen CPUs", "two_sockets_hbm", 0, 1, 3, nullptr, nullptr,
     "cpu 0 1 2\nl2 0 1 2\nnode 0 0 0\nhbm 2 2 2\nindex 0 1 2\n"
     "nthreads 3 nnodes 2 use_hbm 1 lookahead 1\n",
     ""},
    {"one CPU switches look-ahead off", "two_sockets_hbm", 0, 1, 0, nullptr, "5",
     "cpu 5\nl2 5\nnode 1\nhbm 3\nindex 0\nnthreads 1 nnodes 1 use_hbm 1 lookahead 0\n", ""},
    {"a CPU named twice counts once", "two_sockets_hbm", 0, 1, 0, nullptr, "0,1,0",
     "cpu 1 0\nl2 1 0\nnode 0 0\nhbm 2 2\nindex 0 1\nnthreads 2 nnodes 1 use_hbm 1 lookahead 1\n",
     ""},
    {"a core range longer than the list", "two_sockets_hbm", 0, 1, 0, nullptr, "0-100000",
     "cpu 0 1 2 3 4 5 6 7\nl2 0 1 2 3 4 5 6 7\nnode 0 0 0 0 1 1 1 1\nhbm 2 2 2 2 3 3 3 3\n"
     "index 0 1 2 3 0 1 2 3\nnthreads 8 nnodes 2 use_hbm 1 lookahead 1\n",
     "KRT[testhost] : Invalid input data in ListOfArray : 0-100000\n"},
    {"a node range naming every node, memory-only ones last", "two_sockets_hbm", 0, 1, 0,
     "0-100000", nullptr,
     "cpu 0 1 2 3 4 5 6 7\nl2 0 1 2 3 4 5 6 7\nnode 2 2 2 2 3 3 3 3\n"
     "hbm -1 -1 -1 -1 -1 -1 -1 -1\nindex 0 1 2 3 0 1 2 3\n"
     "nthreads 8 nnodes 2 use_hbm 1 lookahead 1\n",
     "KRT[testhost] : Invalid input data in ListOfArray : 0-100000\n"},
    {"a node list of 256 characters counts as unset", "two_sockets_hbm", 0, 1, 0,
     too_long_node_list.c_str(), "2",
     "cpu 2\nl2 2\nnode 0\nhbm 2\nindex 0\nnthreads 1 nnodes 1 use_hbm 1 lookahead 0\n", ""},
    {"siblings, first hardware thread", "smt_siblings_no_cache", 0, 1, 0, nullptr, nullptr,
     "cpu 0 1 2 3\nl2 0 0 0 0\nnode 0 0 0 0\nhbm -1 -1 -1 -1\nindex 0 1 2 3\n"
     "nthreads 4 nnodes 1 use_hbm 0 lookahead 1\n",
     ""},
    {"siblings, last hardware thread", "smt_siblings_no_cache", -1, 1, 0, nullptr, nullptr,
     "cpu 4 5 6 7\nl2 0 0 0 0\nnode 0 0 0 0\nhbm -1 -1 -1 -1\nindex 0 1 2 3\n"
     "nthreads 4 nnodes 1 use_hbm 0 lookahead 1\n",
     ""},
    {"siblings, all hardware threads", "smt_siblings_no_cache", 1, 1, 0, nullptr, nullptr,
     "cpu 0 4 1 5 2 6 3 7\nl2 0 0 0 0 0 0 0 0\nnode 0 0 0 0 0 0 0 0\n"
     "hbm -1 -1 -1 -1 -1 -1 -1 -1\nindex 0 1 2 3 4 5 6 7\n"
     "nthreads 8 nnodes 1 use_hbm 0 lookahead 1\n",
     ""},
    {"one node of eight CPUs", "one_node_eight_cpus", 0, 1, 0, nullptr, nullptr,
     "cpu 0 1 2 3 4 5 6 7\nl2 0 0 0 0 0 0 0 0\nnode 0 0 0 0 0 0 0 0\n"
     "hbm -1 -1 -1 -1 -1 -1 -1 -1\nindex 0 1 2 3 4 5 6 7\n"
     "nthreads 8 nnodes 1 use_hbm 0 lookahead 1\n",
     ""},
    {"one CPU's cache list hides every sibling list", "partial_cache_offline", 0, 1, 0, nullptr,
     nullptr, "cpu 0\nl2 0\nnode 0\nhbm -1\nindex 0\nnthreads 1 nnodes 1 use_hbm 0 lookahead 0\n",
     ""},
    {"an offline CPU", "partial_cache_offline", 1, 1, 0, nullptr, nullptr,
     "cpu 0 1 2\nl2 0 0 0\nnode 0 0 0\nhbm -1 -1 -1\nindex 0 1 2\n"
     "nthreads 3 nnodes 1 use_hbm 0 lookahead 1\n",
     ""},
    {"nodes without CPUs", "cpuless_nodes", 0, 1, 0, nullptr, nullptr,
     "cpu 0 1 2 3\nl2 0 0 2 2\nnode 1 1 2 2\nhbm 5 5 -1 -1\nindex 0 1 0 1\n"
     "nthreads 4 nnodes 2 use_hbm 1 lookahead 1\n",
     ""},
    {"nodes without CPUs, memory-only node named", "cpuless_nodes", 0, 1, 0, "5", nullptr,
     "cpu 0 1\nl2 0 0\nnode 5 5\nhbm -1 -1\nindex 0 1\nnthreads 2 nnodes 1 use_hbm 1 lookahead 1\n",
     ""},
    {"node numbers above the node count", "high_node_numbers", 0, 1, 0, nullptr, nullptr,
     "cpu 0 1 2 3\nl2 0 0 2 2\nnode 0 0 130 130\nhbm -1 -1 -1 -1\nindex 0 1 0 1\n"
     "nthreads 4 nnodes 2 use_hbm 0 lookahead 1\n",
     ""},
};

// lookahead is preset to 1 so that a row expecting 0 shows the build switching it off. The
// variables are set only for non-null fields, and the guard has already unset both.
void init_from(const topology_row& r) {
  KRT_node_set_root(fixture(r.fixture).c_str());
  KRT_global.ht_mode = r.ht_mode;
  KRT_global.use_hbm = r.use_hbm;
  KRT_global.max_threads = r.max_threads;
  KRT_global.lookahead = 1;
  if (r.host_node) setenv("KRT_HOST_NODE", r.host_node, 1);
  if (r.host_core) setenv("KRT_HOST_CORE", r.host_core, 1);
  KRT_global_init();
}

// A fresh guard per row resets the record, the root and the variables. A plain build must leave
// the scratch arrays unallocated and every entry untaken; those are set later by the bf16 path and
// by binding.
TEST(CoreTable, FixtureTrees) {
  for (const topology_row& r : topology_rows) {
    SCOPED_TRACE(r.what);
    global_guard g;
    std::string printed = stdout_of([&] { init_from(r); });
    EXPECT_EQ(render_core_table(), r.table);
    EXPECT_EQ(printed, r.printed);
    EXPECT_EQ(KRT_global.node_scratch, nullptr);
    EXPECT_EQ(KRT_global.node_scratch_len, nullptr);
    for (int32_t i = 0; i < KRT_global.nthreads; ++i) EXPECT_EQ(KRT_global.core_table[i].taken, 0);
    KRT_global_free();
  }
}

// Without a list of its own the process takes the CPUs it inherited leave
// it, before the hardware-thread rule; an explicit list keeps its meaning.
TEST(CoreTable, InheritedAffinity) {
  struct row {
    const char* what;
    const char* allowed;  // null: the system does not tell
    const char* host_node;
    const char* host_core;
    const char* table;
  };
  // The table expected when the inherited mask covers every CPU of the fixture, or when the system
  // does not say.
  const std::string everything = topology_rows[0].table;
  const row rows[] = {
      {"the second socket", "4-7", nullptr, nullptr,
       "cpu 4 5 6 7\nl2 0 1 2 3\nnode 1 1 1 1\nhbm 3 3 3 3\nindex 0 1 2 3\n"
       "nthreads 4 nnodes 1 use_hbm 1 lookahead 1\n"},
      {"every CPU", "0-15", nullptr, nullptr, everything.c_str()},
      {"every CPU and more", "0-63", nullptr, nullptr, everything.c_str()},
      {"not told", nullptr, nullptr, nullptr, everything.c_str()},
      {"second hardware threads only", "8-15", nullptr, nullptr,
       "cpu 8 9 10 11 12 13 14 15\nl2 0 1 2 3 4 5 6 7\nnode 0 0 0 0 1 1 1 1\n"
       "hbm 2 2 2 2 3 3 3 3\nindex 0 1 2 3 0 1 2 3\n"
       "nthreads 8 nnodes 2 use_hbm 1 lookahead 1\n"},
      {"one core and its sibling", "2,10", nullptr, nullptr,
       "cpu 2\nl2 0\nnode 0\nhbm 2\nindex 0\nnthreads 1 nnodes 1 use_hbm 1 lookahead 0\n"},
      {"a core list outside the mask", "4-7", nullptr, "0,1",
       "cpu 0 1\nl2 0 1\nnode 0 0\nhbm 2 2\nindex 0 1\n"
       "nthreads 2 nnodes 1 use_hbm 1 lookahead 1\n"},
      {"a node list outside the mask", "4-7", "0", nullptr,
       "cpu 0 1 2 3\nl2 0 1 2 3\nnode 0 0 0 0\nhbm 2 2 2 2\nindex 0 1 2 3\n"
       "nthreads 4 nnodes 1 use_hbm 1 lookahead 1\n"},
  };
  // Static because the reader is assigned to a plain function pointer, so the lambda can capture
  // nothing; it reads these instead.
  static std::vector<int32_t> allowed;
  static bool told;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    global_guard g;
    // With told false the reader returns false, the "system does not tell" case, and the table
    // must match the unrestricted one.
    told = r.allowed != nullptr;
    allowed.assign(64, -1);
    if (told) ListOfArray(r.allowed, allowed.data(), (int32_t)allowed.size());
    // Sets one bit per listed CPU that fits in the caller's words; the -1 padding left by
    // ListOfArray is skipped. For example, "0-63" sets CPUs beyond the fixture's 16, which must be
    // ignored.
    KRT_cpu_affinity_reader = [](uint64_t* words, int32_t nwords) {
      for (int32_t c : allowed)
        if (c >= 0 && c < 64 * nwords) words[c / 64] |= uint64_t{1} << (c % 64);
      return told;
    };
    // Starts from the first row, so every case uses two_sockets_hbm with the first hardware thread
    // of each core.
    topology_row t = topology_rows[0];
    t.host_node = r.host_node;
    t.host_core = r.host_core;
    std::string printed = stdout_of([&] { init_from(t); });
    EXPECT_EQ(render_core_table(), r.table);
    EXPECT_EQ(printed, "");
    KRT_global_free();
  }
}

// The system's reading names the CPU this thread runs on.
TEST(CoreTable, AffinityOfThisProcess) {
  affinity_guard a;
  // The current CPU is read first and the thread is then pinned to it, so the mask the system
  // reports must contain exactly that one CPU.
  const int cpu = sched_getcpu();
  ASSERT_GE(cpu, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  std::vector<uint64_t> words(64, 0);
  ASSERT_TRUE(KRT_cpu_affinity_system(words.data(), (int32_t)words.size()));
  // All 4096 bits are checked, so a stray bit anywhere in the 64 words fails.
  for (int c = 0; c < 64 * 64; ++c)
    EXPECT_EQ((words[c / 64] >> (c % 64)) & 1, c == cpu ? 1u : 0u) << c;
}

TEST(CoreTable, PerNodeScratchArraysInSixteenBitMode) {
  global_guard g;
  // Set before the build so that it allocates the per-node arrays. Four slots are checked because
  // the fixture has nodes 0 to 3, counting the memory-only ones.
  KRT_global.kernels.upd_bf16 = 1;
  init_from(topology_rows[0]);
  ASSERT_NE(KRT_global.node_scratch, nullptr);
  ASSERT_NE(KRT_global.node_scratch_len, nullptr);
  for (int n = 0; n < 4; ++n) {
    EXPECT_EQ(KRT_global.node_scratch[n], nullptr);
    EXPECT_EQ(KRT_global.node_scratch_len[n], 0);
  }
  KRT_global_free();
}

// The machine the tests run on: print its table, and check what holds on
// every machine.
TEST(CoreTable, ThisMachine) {
  global_guard g;
  // Some containers hide the node lists; the build stops there by design.
  if (!fs::exists("/sys/devices/system/node/possible") ||
      !fs::exists("/sys/devices/system/cpu/online"))
    GTEST_SKIP() << "no sysfs node or CPU lists here";
  KRT_global_init();
  std::string table = render_core_table();
  std::printf("core table of this machine:\n%s", table.c_str());
  ASSERT_GE(KRT_global.nthreads, 1);
  EXPECT_GE(KRT_global.nnodes, 1);
  // Only the first line of the online list is read; it is expanded into up to 4096 CPU numbers to
  // check each table entry against.
  std::ifstream online("/sys/devices/system/cpu/online");
  std::string line;
  std::getline(online, line);
  std::vector<int32_t> listed(4096, -1);
  ListOfArray(line.c_str(), listed.data(), (int32_t)listed.size());
  std::vector<int> per_node(4096, 0);
  for (int32_t i = 0; i < KRT_global.nthreads; ++i) {
    const KRT_core_t& e = KRT_global.core_table[i];
    // Three invariants any machine must meet: every entry is an online CPU, node_index counts 0,
    // 1, 2 … within each node in table order, and no CPU appears twice.
    EXPECT_NE(std::find(listed.begin(), listed.end(), e.cpu), listed.end()) << e.cpu;
    ASSERT_GE(e.node, 0);
    EXPECT_EQ(e.node_index, per_node[e.node]++);
    for (int32_t j = 0; j < i; ++j) EXPECT_NE(KRT_global.core_table[j].cpu, e.cpu);
  }
  KRT_global_free();
}

struct stop_row {
  const char* what;
  const char* fixture;
  const char* host_node;
  const char* host_core;
  const char* message;
};

TEST(CoreTableDeathTest, StopsWithTheMessage) {
  // Makes the death test re-run the test binary in the child instead of forking the process as it
  // stands.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The brackets are escaped because the expected message is matched as a regular expression.
  const char* no_cpu =
      "KRT\\[testhost\\] : This system doesn't have any CPUs, or KRT_HOST_CORE, KRT_HOST_NODE "
      "may be specified wrongly";
  const stop_row rows[] = {
      {"no online list", "no_online_list", nullptr, nullptr, no_cpu},
      {"a CPU the hardware-thread rule set aside", "two_sockets_hbm", nullptr, "8", no_cpu},
      {"a node list naming nothing present hides the core list", "two_sockets_hbm", "7", "1",
       no_cpu},
      {"no possible-node list", "no_node_possible", nullptr, nullptr,
       "KRT memory allocation failure in KRT_global at 703"},
      {"no possible-CPU list", "no_cpu_possible", nullptr, nullptr,
       "KRT memory allocation failure in KRT_global at 600"},
  };
  for (const stop_row& r : rows) {
    SCOPED_TRACE(r.what);
    global_guard g;
    // The expected table and printed fields are left empty; the build never returns, so only the
    // exit and its message are checked.
    topology_row t{r.what, r.fixture, 0, 1, 0, r.host_node, r.host_core, "", ""};
    // The child must exit with status 1, and its standard error, where the redirection sends the
    // messages, must match the pattern.
    EXPECT_EXIT(
        {
          dup2(2, 1);  // the messages go to standard output
          init_from(t);
        },
        testing::ExitedWithCode(1), r.message);
  }
}

// ---- Binding ----------------------------------------------------------------

struct table_guard {
  // Owns the entries that KRT_global.core_table points at, so the guard must outlive any use of
  // the table. The global guard later restores the record's previous pointer.
  std::vector<KRT_core_t> entries;
  explicit table_guard(const std::vector<int>& cpus) {
    for (size_t i = 0; i < cpus.size(); ++i)
      entries.push_back(KRT_core_t{cpus[i], 0, 0, -1, (int32_t)i, 0});
    // nthreads follows the vector size, so an empty list gives an empty table and nthreads 0.
    KRT_global.nthreads = (int32_t)entries.size();
    KRT_global.core_table = entries.data();
    KRT_global.nnodes = 1;
  }
};

TEST(Binding, TakesEntriesInOrder) {
  global_guard g;
  affinity_guard a;
  // All rows use one CPU the process may run on, so binding to it can succeed; 1024 stands for a
  // CPU outside the set.
  int cpu = usable_cpus().front();
  struct row {
    const char* what;
    std::vector<int> cpus;
    int32_t calls;
    const char* printed;
    int32_t bound_cpu;  // CPU of the calling thread at the end; -1: unchanged
  };
  // A call past the last entry prints the message and still returns 0. A CPU the system refuses
  // prints the failure, and its entry stays marked taken. The empty table leaves the thread where
  // it was.
  const row rows[] = {
      {"four entries, five calls",
       {cpu, cpu, cpu, cpu},
       5,
       "KRT[testhost] sched_setaffinity : 4 specified, but this node has only 4 cores\n",
       cpu},
      {"an empty table",
       {},
       1,
       "KRT[testhost] sched_setaffinity : 0 specified, but this node has only 0 cores\n",
       -1},
      {"a CPU beyond the set keeps its entry taken",
       {cpu, 1024, cpu},
       3,
       "KRT[testhost] sched_setaffinity failed ... 1\n",
       cpu},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    table_guard t(r.cpus);
    std::string printed = stdout_of([&] {
      for (int32_t i = 0; i < r.calls; ++i) EXPECT_EQ(KRT_bind_to_next_core(), 0);
    });
    EXPECT_EQ(printed, r.printed);
    // Every entry ends up taken, including the one whose binding failed.
    for (const KRT_core_t& e : t.entries) EXPECT_EQ(e.taken, 1);
    if (r.bound_cpu >= 0) {
      EXPECT_EQ(sched_getcpu(), r.bound_cpu);
    }
  }
}

TEST(Binding, OtherTasksGoToTheFirstEntry) {
  global_guard g;
  affinity_guard a;
  // A single entry at the last usable CPU; that is where any extra thread must end up.
  table_guard t({usable_cpus().back()});
  // Only the main thread: nothing to bind, nothing printed.
  EXPECT_EQ(stdout_of([] { KRT_bind_other_tasks(); }), "");

  // The worker spins until the bind has been made, then records where it runs. This shows binding
  // applies to threads that exist at the time of the call.
  std::atomic<bool> bound{false}, done{false};
  std::atomic<int> seen{-1};
  std::thread other([&] {
    while (!bound.load()) std::this_thread::yield();
    seen = sched_getcpu();
    done = true;
  });
  EXPECT_EQ(stdout_of([] { KRT_bind_other_tasks(); }), "");
  bound = true;
  other.join();
  EXPECT_EQ(seen.load(), usable_cpus().back());
}

TEST(Binding, CacheSharingCount) {
  global_guard g;
  struct row {
    const char* mask;
    int32_t count;
  };
  const row rows[] = {
      {"00000000,0000000f", 4}, {"ff,ffffffff", 40}, {"00000000,00000101", 2}, {"", 0}};
  // A private tree that mimics sysfs for CPU 0, with one cache-level directory, used as the root
  // for the count.
  fs::path root = fs::temp_directory_path() / ("krt_node_cache_" + std::to_string(getpid()));
  fs::path dir = root / "sys/devices/system/cpu/cpu0/cache/index2";
  fs::create_directories(dir);
  KRT_node_set_root(root.c_str());
  for (const row& r : rows) {
    SCOPED_TRACE(r.mask);
    std::ofstream(dir / "shared_cpu_map") << r.mask << "\n";
    // The count is the number of set bits in the comma-separated hex mask. "0000000f" gives 4,
    // "ff,ffffffff" gives 8 + 32 = 40, "00000101" gives 2, and an empty mask gives 0.
    EXPECT_EQ(KRT_cache_sharing_count(2), r.count);
  }
  EXPECT_EQ(KRT_cache_sharing_count(3), 0);  // no such file
  fs::remove_all(root);
}

// ---- Update-thread pool -----------------------------------------------------

// A pool of T threads on the first T CPUs this process may use, main thread
// bound to entry 0; stopped and unbound at the end.
class pool_guard {
 public:
  // Members are built in declaration order, so the affinity mask is saved before the table exists.
  // The main thread takes entry 0 before the workers start, which leaves entries 1 to T-1 for
  // them.
  explicit pool_guard(int32_t T) : table_(first_cpus(T)) {
    KRT_bind_to_next_core();
    EXPECT_EQ(KRT_pdupdate(), 0);
  }
  // The pool is stopped in the body, before the members unwind: the table is dropped next and the
  // affinity mask restored last.
  ~pool_guard() { EXPECT_EQ(KRT_thread_stop(), 0); }
  const std::vector<KRT_core_t>& entries() const { return table_.entries; }

 private:
  static std::vector<int> first_cpus(int32_t T) {
    std::vector<int> cpus = usable_cpus();
    // Assumes at least T usable CPUs, which pool_sizes guarantees for every size it returns.
    cpus.resize(T);
    return cpus;
  }
  affinity_guard affinity_;
  table_guard table_;
};

// Reads the count after the 8-character "Threads:" key in the process status file; it returns -1
// if that line is absent.
int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

struct call_t {
  std::atomic<int32_t> calls{0};
  // The -1 and null values mark a thread slot whose task never ran.
  int32_t nthreads = -1, buffer = -1, cpu = -1;
  void* arg = nullptr;
};

struct run_record_t {
  call_t by_tid[8];
};

// Each thread writes only its own slot, so the plain fields need no lock. The call counter is
// atomic, and tid must be below 8.
void record_task(int32_t tid, int32_t T, int32_t buffer, void* arg) {
  call_t& c = static_cast<run_record_t*>(arg)->by_tid[tid];
  c.nthreads = T;
  c.buffer = buffer;
  c.cpu = sched_getcpu();
  c.arg = arg;
  c.calls.fetch_add(1);
}

TEST(ThreadPool, RunCallsEveryThreadOnItsOwnCpu) {
  for (int32_t T : pool_sizes()) {
    SCOPED_TRACE("threads " + std::to_string(T));
    global_guard g;
    int before = thread_count();
    {
      pool_guard p(T);
      // The main thread is tid 0, so a pool of T adds T - 1 threads.
      EXPECT_EQ(thread_count(), before + T - 1);
      for (const KRT_core_t& e : p.entries()) EXPECT_EQ(e.taken, 1);
      for (int run = 0; run < 3; ++run) {
        run_record_t rec;
        KRT_thread_run(record_task, &rec);
        for (int32_t tid = 0; tid < 8; ++tid) {
          const call_t& c = rec.by_tid[tid];
          if (tid >= T) {
            EXPECT_EQ(c.calls.load(), 0);
            continue;
          }
          EXPECT_EQ(c.calls.load(), 1) << tid;
          EXPECT_EQ(c.nthreads, T);
          EXPECT_EQ(c.arg, &rec);
          // The main thread always gets buffer 0. Workers alternate with each run: 0, then 1, then
          // 0 for runs 0 to 2.
          EXPECT_EQ(c.buffer, tid == 0 ? 0 : run % 2) << tid;
          EXPECT_EQ(c.cpu, p.entries()[tid].cpu) << tid;
        }
      }
    }
    // Every worker joined; the kernel may list an exited thread a moment
    // longer than join takes.
    for (int i = 0; i < 1000 && thread_count() != before; ++i) usleep(1000);
    EXPECT_EQ(thread_count(), before);
  }
}

// Two posts outstanding: the first task of each worker holds until the
// second post is out, then peeks at it.
struct posted_t {
  std::atomic<int32_t> done{0};
  std::atomic<bool>* second_posted = nullptr;
  posted_t* first = nullptr;  // the second task checks the first finished
  void* peeked[8] = {};
  std::atomic<int32_t> order_faults{0};
};

// Blocks until the test has posted the second task, so its peek at the same buffer must return the
// second post's argument.
void first_task(int32_t tid, int32_t, int32_t buffer, void* arg) {
  auto* p = static_cast<posted_t*>(arg);
  while (!p->second_posted->load()) sched_yield();
  p->peeked[tid] = KRT_thread_peek(tid, buffer);
  p->done.fetch_add(1);
}

void second_task(int32_t tid, int32_t, int32_t buffer, void* arg) {
  auto* p = static_cast<posted_t*>(arg);
  // Counts a fault if the second task starts while no worker has yet finished the first.
  if (p->first->done.load() == 0) p->order_faults.fetch_add(1);
  p->peeked[tid] = KRT_thread_peek(tid, buffer);
  p->done.fetch_add(1);
}

TEST(ThreadPool, TwoPostsOutstanding) {
  for (int32_t T : pool_sizes()) {
    if (T < 2) continue;
    SCOPED_TRACE("threads " + std::to_string(T));
    global_guard g;
    pool_guard p(T);
    for (int round = 0; round < 2; ++round) {
      std::atomic<bool> second_posted{false};
      posted_t a, b;
      a.second_posted = b.second_posted = &second_posted;
      b.first = &a;
      // Both posts are outstanding while the workers are still held inside first_task; only then
      // is the flag released.
      KRT_thread_post(first_task, &a);
      KRT_thread_post(second_task, &b);
      second_posted = true;
      KRT_thread_wait();
      // Each wait completes one post in order. Only the T - 1 workers run posted tasks, so each
      // count is T - 1.
      EXPECT_EQ(a.done.load(), T - 1);
      KRT_thread_wait();
      EXPECT_EQ(b.done.load(), T - 1);
      EXPECT_EQ(b.order_faults.load(), 0);
      for (int32_t tid = 1; tid < T; ++tid) {
        EXPECT_EQ(a.peeked[tid], &b) << tid;
        EXPECT_EQ(b.peeked[tid], nullptr) << tid;  // nothing posted after it
      }
      EXPECT_EQ(a.peeked[0], nullptr);  // the main thread runs no posted task
    }
    // A run after the posts still reaches every thread.
    run_record_t rec;
    KRT_thread_run(record_task, &rec);
    for (int32_t tid = 0; tid < T; ++tid) EXPECT_EQ(rec.by_tid[tid].calls.load(), 1);
  }
}

TEST(ThreadPool, SingleThread) {
  global_guard g;
  affinity_guard a;
  table_guard t({usable_cpus().front()});
  int before = thread_count();
  // With one entry no worker thread is created.
  EXPECT_EQ(KRT_pdupdate(), 0);
  EXPECT_EQ(thread_count(), before);
  run_record_t rec;
  // With no workers a post runs nothing, and the wait must return at once.
  KRT_thread_post(record_task, &rec);  // nobody to post to
  KRT_thread_wait();
  EXPECT_EQ(rec.by_tid[0].calls.load(), 0);
  // A run still calls the main thread itself, with T = 1 and buffer 0.
  KRT_thread_run(record_task, &rec);
  EXPECT_EQ(rec.by_tid[0].calls.load(), 1);
  EXPECT_EQ(rec.by_tid[0].nthreads, 1);
  EXPECT_EQ(rec.by_tid[0].buffer, 0);
  EXPECT_EQ(KRT_thread_stop(), 0);
}

// ---- Kernel fan-outs ----------------------------------------------------------

TEST(FanOut, ShareRule) {
  struct row {
    int32_t total, T;
    std::vector<std::pair<int32_t, int32_t>> shares;
  };
  // Every row fits a chunk of ceil(total / T) rounded up to a multiple of 4 and clamped at total.
  // For example, 33 over 4 gives ceil 9, rounded to 12, so the shares are 12, 12, 9 and 0; 9 over
  // 2 gives 8 and 1.
  const row rows[] = {
      {10, 4, {{0, 4}, {4, 8}, {8, 10}, {10, 10}}},
      {10, 1, {{0, 10}}},
      {0, 3, {{0, 0}, {0, 0}, {0, 0}}},
      {9, 2, {{0, 8}, {8, 9}}},
      {3, 8, {{0, 3}, {3, 3}, {3, 3}, {3, 3}, {3, 3}, {3, 3}, {3, 3}, {3, 3}}},
      {33, 4, {{0, 12}, {12, 24}, {24, 33}, {33, 33}}},
  };
  for (const row& r : rows) {
    for (int32_t tid = 0; tid < r.T; ++tid) {
      KRT_share_t s = share_of(tid, r.T, r.total);
      EXPECT_EQ(s.start, r.shares[tid].first) << r.total << " " << r.T << " " << tid;
      EXPECT_EQ(s.end, r.shares[tid].second) << r.total << " " << r.T << " " << tid;
    }
  }
}

// Plain test kernels; each logs where its call starts and how many rows,
// columns or elements it covers.
struct kernel_call_t {
  const void* at;
  int64_t count;
};
// Worker threads call the kernels concurrently, so appends to the shared log are serialized.
std::mutex log_mutex;
std::vector<kernel_call_t> kernel_log;
void log_call(const void* at, int64_t count) {
  std::lock_guard<std::mutex> lock(log_mutex);
  kernel_log.push_back({at, count});
}

void t_dcolsum_abs(int64_t m, int64_t n, const double* A, int64_t lda, double* s) {
  // The logged pointer is the output base this call was given; the fan-out test recovers the
  // share's offset from it.
  log_call(s, n);
  for (int64_t j = 0; j < n; ++j) {
    double t = 0;
    for (int64_t i = 0; i < m; ++i) t += std::fabs(A[i + j * lda]);
    s[j] = t;
  }
}
void t_drowsum_abs(int64_t m, int64_t n, const double* A, int64_t lda, double* s) {
  log_call(s, m);
  for (int64_t i = 0; i < m; ++i) {
    double t = 0;
    for (int64_t j = 0; j < n; ++j) t += std::fabs(A[i + j * lda]);
    s[i] = t;
  }
}
void t_dcopy(int64_t n, const double* x, double* y) {
  log_call(y, n);
  for (int64_t i = 0; i < n; ++i) y[i] = x[i];
}
void t_dadd(int64_t n, const double* x, double* y) {
  log_call(y, n);
  for (int64_t i = 0; i < n; ++i) y[i] = y[i] + x[i];
}
void t_d2s_copy(int64_t m, int64_t n, const double* A, int64_t lda, float* B, int64_t ldb) {
  // Logs the number of columns, which is what this fan-out divides.
  log_call(B, n);
  for (int64_t j = 0; j < n; ++j)
    for (int64_t i = 0; i < m; ++i) B[i + j * ldb] = (float)A[i + j * lda];
}
void t_dgemv_sub(int64_t m, int64_t n, const double* A, int64_t lda, const double* x, double* y) {
  log_call(y, m);
  for (int64_t i = 0; i < m; ++i) {
    double t = 0;
    for (int64_t j = 0; j < n; ++j) t += A[i + j * lda] * x[j];
    y[i] = y[i] - t;
  }
}
void t_dgemv_neg(int64_t m, int64_t n, const double* A, int64_t lda, const double* x, double* y) {
  log_call(y, m);
  for (int64_t i = 0; i < m; ++i) {
    double t = 0;
    for (int64_t j = 0; j < n; ++j) t += A[i + j * lda] * x[j];
    y[i] = -t;
  }
}
void t_sdgemv_sub(int64_t m, int64_t n, const float* A, int64_t lda, const double* x, double* y) {
  log_call(y, m);
  for (int64_t i = 0; i < m; ++i) {
    double t = 0;
    for (int64_t j = 0; j < n; ++j) t += (double)A[i + j * lda] * x[j];
    y[i] = y[i] - t;
  }
}
void t_mem_touch(int64_t n, void* buf) {
  log_call(buf, n);
  // Volatile forces each 4-byte word to be read and written back. n / 2 groups of 64 words is n *
  // 128 bytes, so n counts 128-byte units.
  auto* p = static_cast<volatile uint32_t*>(buf);
  for (int64_t i = 0; i < 64 * (n / 2); ++i) p[i] = p[i];
}

// Replaces the kernel table with these logging versions, so each fan-out's calls and their bounds
// can be seen.
void install_test_kernels() {
  KRT_kernel_table_t& k = KRT_global.kernels;
  k.dcolsum_abs = t_dcolsum_abs;
  k.drowsum_abs = t_drowsum_abs;
  k.dcopy = t_dcopy;
  k.dadd = t_dadd;
  k.d2s_copy = t_d2s_copy;
  k.dgemv_sub = t_dgemv_sub;
  k.dgemv_neg = t_dgemv_neg;
  k.sdgemv_sub = t_sdgemv_sub;
  k.mem_touch = t_mem_touch;
}

// Inputs of one fan-out case: a matrix of rows x cols in both precisions and
// vectors long enough for either dimension, all from a fixed sequence.
struct operands_t {
  int32_t rows, cols, lda;
  std::vector<double> a, x, y0;
  std::vector<float> af;
  // lda is three rows more than the matrix, so a kernel that ignored the leading dimension would
  // read the padding and produce a different result.
  operands_t(int32_t r, int32_t c) : rows(r), cols(c), lda(r + 3) {
    uint64_t s = 12345;
    auto next = [&] {
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      // A linear congruential step. The top 53 bits times 2^-52 lie in [0, 2), so values fall in
      // [-1, 1).
      return (double)(int64_t)(s >> 11) * 0x1p-52 - 1.0;
    };
    // At least one column is allocated so that zero-column cases still pass a valid pointer.
    a.resize((size_t)lda * std::max(c, 1));
    for (double& v : a) v = next();
    af.assign(a.begin(), a.end());
    // One longer than either dimension, so the same vectors serve row-wise and column-wise
    // operations.
    x.resize(std::max(r, c) + 1);
    for (double& v : x) v = next();
    y0.resize(std::max(r, c) + 1);
    for (double& v : y0) v = next();
  }
};

enum class fan { sdgemv, post_sdgemv, dgemv_sub, dgemv_neg, rowsum, colsum, dcopy, dadd, d2s };

struct fan_row {
  const char* name;
  fan op;
  // Selects whether a fan-out case grows its rows (with 5 columns) or its columns (with 6 rows).
  bool over_rows;  // the total counts rows (else columns or elements)
};

const fan_row fan_rows[] = {
    {"sdgemv_sub", fan::sdgemv, true},   {"post sdgemv_sub", fan::post_sdgemv, true},
    {"dgemv_sub", fan::dgemv_sub, true}, {"dgemv_neg", fan::dgemv_neg, true},
    {"drowsum_abs", fan::rowsum, true},  {"dcolsum_abs", fan::colsum, false},
    {"dcopy", fan::dcopy, false},        {"dadd", fan::dadd, false},
    {"d2s_copy", fan::d2s, false},
};

// Runs op over the pool (threaded) or as one serial kernel call; the output
// is y as doubles (floats widened for the conversion).
std::vector<double> apply(fan op, const operands_t& o, bool threaded) {
  std::vector<double> y = o.y0;
  // Pre-filled with -7 so that any float the conversion fails to write, including padding rows,
  // shows in the comparison.
  std::vector<float> b((size_t)o.lda * std::max(o.cols, 1), -7.0f);
  const KRT_kernel_table_t& k = KRT_global.kernels;
  int32_t m = o.rows, n = o.cols;
  switch (op) {
    case fan::sdgemv:
      threaded ? KRT_threaded_sdgemv_sub(m, n, o.af.data(), o.lda, o.x.data(), y.data())
               : k.sdgemv_sub(m, n, o.af.data(), o.lda, o.x.data(), y.data());
      break;
    case fan::post_sdgemv:
      if (threaded) {
        KRT_post_sdgemv_sub(m, n, o.af.data(), o.lda, o.x.data(), y.data());
        // The post returns before the work is done; the wait must follow before y is read.
        KRT_wait_sdgemv_sub();
      } else {
        k.sdgemv_sub(m, n, o.af.data(), o.lda, o.x.data(), y.data());
      }
      break;
    case fan::dgemv_sub:
      threaded ? KRT_threaded_dgemv_sub(m, n, o.a.data(), o.lda, o.x.data(), y.data())
               : k.dgemv_sub(m, n, o.a.data(), o.lda, o.x.data(), y.data());
      break;
    case fan::dgemv_neg:
      threaded ? KRT_threaded_dgemv_neg(m, n, o.a.data(), o.lda, o.x.data(), y.data())
               : k.dgemv_neg(m, n, o.a.data(), o.lda, o.x.data(), y.data());
      break;
    case fan::rowsum:
      threaded ? KRT_threaded_drowsum_abs(m, n, o.a.data(), o.lda, y.data())
               : k.drowsum_abs(m, n, o.a.data(), o.lda, y.data());
      break;
    case fan::colsum:
      threaded ? KRT_threaded_dcolsum_abs(m, n, o.a.data(), o.lda, y.data())
               : k.dcolsum_abs(m, n, o.a.data(), o.lda, y.data());
      break;
    case fan::dcopy:
      threaded ? KRT_threaded_dcopy(n, o.x.data(), y.data()) : k.dcopy(n, o.x.data(), y.data());
      break;
    case fan::dadd:
      threaded ? KRT_threaded_dadd(n, o.x.data(), y.data()) : k.dadd(n, o.x.data(), y.data());
      break;
    case fan::d2s:
      threaded ? KRT_threaded_d2s_copy(m, n, o.a.data(), o.lda, b.data(), o.lda)
               : k.d2s_copy(m, n, o.a.data(), o.lda, b.data(), o.lda);
      // The converted floats are widened into y, padding included, so both paths are compared
      // through the same double vector.
      y.assign(b.begin(), b.end());
      break;
  }
  return y;
}

// The (offset, count) calls a fan-out must make: one per non-empty share.
std::vector<std::pair<int64_t, int64_t>> expected_calls(fan op, int32_t T, int32_t total) {
  std::vector<std::pair<int64_t, int64_t>> calls;
  // Posted work runs only on the workers, so the total is split T - 1 ways.
  bool workers_only = op == fan::post_sdgemv;
  int32_t parties = workers_only ? T - 1 : T;
  // Fewer than five columns are expected as one call covering them all, even when there are zero.
  if (op == fan::d2s && total < 5) return {{0, total}};
  for (int32_t t = 0; t < parties; ++t) {
    KRT_share_t s = share_of(t, parties, total);
    if (s.end > s.start) calls.push_back({s.start, s.end - s.start});
  }
  return calls;
}

TEST(FanOut, EqualsOneSerialCall) {
  const int32_t totals[] = {0, 1, 3, 4, 5, 10, 37, 64, 1001};
  for (int32_t T : pool_sizes()) {
    global_guard g;
    install_test_kernels();
    pool_guard p(T);
    for (const fan_row& f : fan_rows) {
      if (f.op == fan::post_sdgemv && T < 2) continue;  // callers never post alone
      for (int32_t total : totals) {
        SCOPED_TRACE(std::string(f.name) + " threads " + std::to_string(T) + " total " +
                     std::to_string(total));
        // A row-wise case has total rows and 5 columns; any other has 6 rows and total columns or
        // elements.
        operands_t o(f.over_rows ? total : 6, f.over_rows ? 5 : total);
        std::vector<double> serial = apply(f.op, o, false);
        kernel_log.clear();
        std::vector<double> threaded = apply(f.op, o, true);
        ASSERT_EQ(threaded.size(), serial.size());
        // Each output element comes from the same kernel code on the same data either way, so the
        // results must match bit for bit.
        EXPECT_EQ(std::memcmp(threaded.data(), serial.data(), serial.size() * sizeof(double)), 0);

        // Each call starts at its share: recover the offset from the output
        // pointer it was given.
        std::vector<std::pair<int64_t, int64_t>> calls;
        for (const kernel_call_t& c : kernel_log) {
          calls.push_back({(int64_t) reinterpret_cast<intptr_t>(c.at), c.count});
        }
        // Sorting by address puts the calls in share order whatever the order the threads finished
        // in.
        std::sort(calls.begin(), calls.end());
        std::vector<std::pair<int64_t, int64_t>> want = expected_calls(f.op, T, total);
        ASSERT_EQ(calls.size(), want.size());
        if (calls.empty()) continue;
        // The lowest output pointer belongs to the share at offset 0, so every other offset is
        // measured from it.
        int64_t base = calls[0].first;
        // A d2s share starts lda floats further per column; every other output advances one double
        // per row or element.
        int64_t step = f.op == fan::d2s ? (int64_t)sizeof(float) * o.lda : (int64_t)sizeof(double);
        for (size_t i = 0; i < calls.size(); ++i) {
          EXPECT_EQ((calls[i].first - base) / step, want[i].first) << i;
          EXPECT_EQ(calls[i].second, want[i].second) << i;
        }
      }
    }
  }
}

TEST(FanOut, PostWithOneThreadComputesNothing) {
  global_guard g;
  affinity_guard a;
  install_test_kernels();
  table_guard t({usable_cpus().front()});
  operands_t o(12, 5);
  std::vector<double> y = o.y0;
  kernel_log.clear();
  // With one table entry there are no workers to take the posted share, so no kernel runs and y
  // keeps its initial values.
  KRT_post_sdgemv_sub(o.rows, o.cols, o.af.data(), o.lda, o.x.data(), y.data());
  KRT_wait_sdgemv_sub();
  EXPECT_TRUE(kernel_log.empty());
  EXPECT_EQ(y, o.y0);
}

TEST(FanOut, MemTouchRate) {
  for (int32_t T : pool_sizes()) {
    SCOPED_TRACE("threads " + std::to_string(T));
    global_guard g;
    install_test_kernels();
    pool_guard p(T);
    // Large enough that the shortest run lasts more than a tick of the wall
    // clock; 256-byte units, two 128-byte kernel units each.
    const int32_t units = 16381, unit_len = 64;
    std::vector<float> buf((size_t)units * unit_len, 1.0f);
    kernel_log.clear();
    double rate = KRT_mem_touch_rate(0, units, buf.data(), unit_len);
    EXPECT_GT(rate, 0.0);
    EXPECT_TRUE(std::isfinite(rate));
    std::vector<std::pair<int64_t, int64_t>> want;
    // The rate is expected to come from three passes over the buffer. Offsets are in floats, and
    // counts are two kernel units per buffer unit.
    for (int run = 0; run < 3; ++run)
      for (int32_t t = 0; t < T; ++t) {
        KRT_share_t s = share_of(t, T, units);
        if (s.end > s.start)
          want.push_back({(int64_t)s.start * unit_len, (int64_t)(s.end - s.start) * 2});
      }
    std::vector<std::pair<int64_t, int64_t>> calls;
    for (const kernel_call_t& c : kernel_log)
      calls.push_back({(const float*)c.at - buf.data(), c.count});
    std::sort(calls.begin(), calls.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(calls, want);
  }
}

// ---- Node memory allocator ----------------------------------------------------

struct bind_call_t {
  uintptr_t addr;
  size_t len;
  int mode;
  std::vector<int> nodes;  // bits set in the mask
  uint64_t maxnode;
};

// Records the placement calls; forwards them to the system unless told to
// stand in for it (fake addresses, refused mappings, nodes this machine lacks).
struct placement_recorder {
  // Static because the placement seams are plain function pointers; the recording functions can
  // reach only static state.
  static inline std::vector<std::pair<size_t, int>> maps;
  static inline std::vector<std::pair<uintptr_t, size_t>> unmaps;
  static inline std::vector<std::pair<uintptr_t, int>> advice;
  static inline std::vector<bind_call_t> binds;
  static inline bool fake = false, refuse = false;
  // Rounding it up to the next 2 MB boundary gives the address the allocator must hand out.
  static constexpr uintptr_t kFakeStart = 0x7e0000001000;  // 4 KB past a 2 MB boundary

  explicit placement_recorder(bool fake_memory, bool refuse_maps = false) {
    maps.clear();
    unmaps.clear();
    advice.clear();
    binds.clear();
    fake = fake_memory;
    refuse = refuse_maps;
    // The recorder replaces the whole seam; its destructor puts the system's calls back.
    KRT_placement = KRT_placement_ops_t{map, unmap, advise, bind};
  }
  ~placement_recorder() { KRT_placement = KRT_placement_system; }

  static void* map(size_t len, int extra) {
    maps.push_back({len, extra});
    if (refuse) return MAP_FAILED;
    if (fake) return reinterpret_cast<void*>(kFakeStart);
    return KRT_placement_system.map(len, extra);
  }
  static int unmap(void* addr, size_t len) {
    unmaps.push_back({reinterpret_cast<uintptr_t>(addr), len});
    return fake ? 0 : KRT_placement_system.unmap(addr, len);
  }
  static int advise(void* addr, size_t len, int adv) {
    advice.push_back({reinterpret_cast<uintptr_t>(addr), adv});
    return fake ? 0 : KRT_placement_system.advise(addr, len, adv);
  }
  static long bind(void* addr, size_t len, int mode, const uint64_t* mask, uint64_t maxnode,
                   unsigned flags) {
    // Every placement call must ask for strict placement.
    EXPECT_EQ(flags, (unsigned)MPOL_MF_STRICT);
    bind_call_t c{reinterpret_cast<uintptr_t>(addr), len, mode, {}, maxnode};
    // Bits at or above maxnode are ignored, so the node list shows exactly what the call
    // describes.
    for (uint64_t b = 0; b < maxnode; ++b)
      if ((mask[b / 64] >> (b % 64)) & 1) c.nodes.push_back((int)b);
    binds.push_back(c);
    return fake ? 0 : KRT_placement_system.bind(addr, len, mode, mask, maxnode, flags);
  }
};

// Pages of [p, p + len) resident in memory.
size_t resident_pages(void* p, size_t len) {
  // One status byte per 4096-byte page; bit 0 marks residency. SIZE_MAX on failure makes the
  // comparison fail rather than read as zero.
  std::vector<unsigned char> v(len / 4096);
  if (mincore(p, len, v.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (unsigned char c : v) n += c & 1;
  return n;
}

TEST(Allocator, SizesAlignmentAndFirstTouch) {
  global_guard g;
  // A one-entry table on CPU 0; the guard leaves nnodes at 1, so node placement has a node to
  // target.
  table_guard t({0});
  KRT_ialloc_init();
  struct row {
    const char* what;
    KRT_ialloc_flags_t flags;
    size_t bytes, len;
    bool touched;
    int advice;
    int bind_mode;  // -1: no placement call
  };
  // Sizes round up to 2 MB units: one byte maps 2 MB, and 2 MB + 1 maps 4 MB. The local-policy row
  // expects no first touch even without the no-touch flag.
  const row rows[] = {
      {"nothing", 0, 0, 0, false, 0, -1},
      {"one byte", 0, 1, k2M, true, MADV_HUGEPAGE, -1},
      {"one page", 0, k2M, k2M, true, MADV_HUGEPAGE, -1},
      {"one page and a byte", 0, k2M + 1, 2 * k2M, true, MADV_HUGEPAGE, -1},
      {"local policy", KRT_IALLOC_LOCAL, 3 * k2M, 3 * k2M, false, MADV_HUGEPAGE, MPOL_LOCAL},
      {"no touch", KRT_IALLOC_NO_TOUCH | KRT_IALLOC_NODE, k2M, k2M, false, MADV_HUGEPAGE,
       MPOL_BIND},
      {"node 0", KRT_IALLOC_NODE, k2M, k2M, true, MADV_HUGEPAGE, MPOL_BIND},
      {"fast", KRT_IALLOC_FAST, k2M, k2M, true, MADV_HUGEPAGE, MPOL_INTERLEAVE},
      {"spread", KRT_IALLOC_SPREAD, k2M, k2M, true, MADV_HUGEPAGE, MPOL_INTERLEAVE},
      {"no huge pages", KRT_IALLOC_NO_HUGEPAGE | KRT_IALLOC_SPREAD | KRT_IALLOC_DDR_ONLY, k2M, k2M,
       true, MADV_NOHUGEPAGE, MPOL_INTERLEAVE},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    placement_recorder rec(false);
    void* p = KRT_ialloc_alloc(r.flags, 0, r.bytes);
    if (r.len == 0) {
      EXPECT_EQ(p, nullptr);
      EXPECT_TRUE(rec.maps.empty());
      continue;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % k2M, 0u);
    ASSERT_EQ(rec.maps.size(), 1u);
    // One spare 2 MB unit is mapped so an aligned start can be carved out; the trims below must
    // add up to exactly that unit.
    EXPECT_EQ(rec.maps[0].first, r.len + k2M);
    size_t trimmed = 0;
    for (auto& u : rec.unmaps) trimmed += u.second;
    EXPECT_EQ(trimmed, k2M);
    ASSERT_EQ(rec.advice.size(), 1u);
    EXPECT_EQ(rec.advice[0].second, r.advice);
    if (r.bind_mode < 0) {
      EXPECT_TRUE(rec.binds.empty());
    } else {
      ASSERT_EQ(rec.binds.size(), 1u);
      EXPECT_EQ(rec.binds[0].mode, r.bind_mode);
      EXPECT_EQ(rec.binds[0].len, r.len);
    }
    EXPECT_EQ(resident_pages(p, r.len), r.touched ? r.len / 4096 : 0);
    // Runs after the residency check, because this read itself touches every page.
    for (size_t off = 0; off < r.len; off += 4096) ASSERT_EQ(*(int32_t*)((char*)p + off), 0);
    rec.unmaps.clear();
    // Freeing with the requested byte count must unmap the rounded length at the aligned address;
    // a size of 0 unmaps nothing.
    KRT_ialloc_free(p, r.bytes);
    ASSERT_EQ(rec.unmaps.size(), 1u);
    EXPECT_EQ(rec.unmaps[0], std::make_pair(reinterpret_cast<uintptr_t>(p), r.len));
    KRT_ialloc_free(p, 0);  // nothing
    EXPECT_EQ(rec.unmaps.size(), 1u);
  }
  {
    // Without a node count there is nothing to place.
    placement_recorder rec(false);
    // With no nodes the node flag makes no placement call, but pages are still touched.
    KRT_global.nnodes = 0;
    void* p = KRT_ialloc_alloc(KRT_IALLOC_NODE, 0, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(rec.binds.empty());
    EXPECT_EQ(resident_pages(p, k2M), k2M / 4096);
    KRT_ialloc_free(p, 1);
  }
}

struct placement_row {
  const char* what;
  const char* fixture;
  int32_t use_hbm;  // after the table is built
  KRT_ialloc_flags_t flags;
  int32_t node;
  size_t bytes;
  int mode;  // -1: no placement call
  std::vector<int> nodes;
  uint64_t maxnode;
};

TEST(Allocator, PlacementCallsForTheFixtureTopology) {
  const size_t k16M = 8 * k2M;
  // A node above 127 widens the mask: node 200 gives maxnode 320, and the fixture with node 130
  // gives 256. When FAST, SPREAD and NODE are all set, the expected call is a bind to the
  // requested node.
  const placement_row rows[] = {
      {"local", "two_sockets_hbm", 1, KRT_IALLOC_LOCAL, 0, k16M, MPOL_LOCAL, {}, 128},
      {"one node", "two_sockets_hbm", 1, KRT_IALLOC_NODE, 1, k16M, MPOL_BIND, {1}, 128},
      {"node above the table's",
       "two_sockets_hbm",
       1,
       KRT_IALLOC_NODE,
       200,
       k16M,
       MPOL_BIND,
       {200},
       320},
      {"fast over HBM",
       "two_sockets_hbm",
       1,
       KRT_IALLOC_FAST,
       0,
       k16M,
       MPOL_INTERLEAVE,
       {2, 3},
       128},
      {"fast without HBM",
       "two_sockets_hbm",
       0,
       KRT_IALLOC_FAST,
       0,
       k16M,
       MPOL_INTERLEAVE,
       {0, 1},
       128},
      {"spread, DDR only",
       "two_sockets_hbm",
       1,
       KRT_IALLOC_SPREAD | KRT_IALLOC_DDR_ONLY,
       0,
       k16M,
       MPOL_INTERLEAVE,
       {0, 1},
       128},
      {"spread without HBM",
       "two_sockets_hbm",
       0,
       KRT_IALLOC_SPREAD,
       0,
       k16M,
       MPOL_INTERLEAVE,
       {0, 1},
       128},
      {"spread that fits the HBM nodes",
       "two_sockets_hbm",
       1,
       KRT_IALLOC_SPREAD,
       0,
       k16M,
       MPOL_INTERLEAVE,
       {2, 3},
       128},
      {"the first placement flag decides",
       "two_sockets_hbm",
       1,
       KRT_IALLOC_FAST | KRT_IALLOC_SPREAD | KRT_IALLOC_NODE,
       1,
       k16M,
       MPOL_BIND,
       {1},
       128},
      {"no placement flag", "two_sockets_hbm", 1, 0, 0, k16M, -1, {}, 0},
      {"node numbers above the node count",
       "high_node_numbers",
       0,
       KRT_IALLOC_FAST,
       0,
       k16M,
       MPOL_INTERLEAVE,
       {0, 130},
       256},
  };
  for (const placement_row& r : rows) {
    SCOPED_TRACE(r.what);
    global_guard g;
    // use_hbm is overridden after the build, because the build itself may change it, as the
    // fixture rows without HBM show.
    init_from(topology_row{r.what, r.fixture, 0, 1, 0, nullptr, nullptr, "", ""});
    KRT_global.use_hbm = r.use_hbm;
    placement_recorder rec(true);
    // No-touch is added so the fake address handed back by the recorder is never written.
    void* p = KRT_ialloc_alloc(r.flags | KRT_IALLOC_NO_TOUCH, r.node, r.bytes);
    uintptr_t a = (placement_recorder::kFakeStart + k2M - 1) / k2M * k2M;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p), a);
    if (r.mode < 0) {
      EXPECT_TRUE(rec.binds.empty());
    } else {
      ASSERT_EQ(rec.binds.size(), 1u);
      EXPECT_EQ(rec.binds[0].addr, a);
      EXPECT_EQ(rec.binds[0].len, r.bytes);
      EXPECT_EQ(rec.binds[0].mode, r.mode);
      EXPECT_EQ(rec.binds[0].nodes, r.nodes);
      EXPECT_EQ(rec.binds[0].maxnode, r.maxnode);
    }
    KRT_global_free();
  }
}

TEST(Allocator, WeightedSpread) {
  global_guard g;
  init_from(topology_row{"", "two_sockets_hbm", 0, 1, 0, nullptr, nullptr, "", ""});
  const size_t k1G = 1024 * 1024 * 1024;
  uintptr_t a = (placement_recorder::kFakeStart + k2M - 1) / k2M * k2M;
  {
    // 96 GB DDR and 16 GB HBM free: ratio 6, an order of 14 positions.
    placement_recorder rec(true);
    std::string printed =
        stdout_of([&] { KRT_ialloc_alloc(KRT_IALLOC_SPREAD | KRT_IALLOC_NO_TOUCH, 0, 40 * k1G); });
    EXPECT_EQ(printed, "");
    const int order[14] = {2, 1, 0, 1, 0, 1, 0, 3, 0, 1, 0, 1, 0, 1};
    // One bind per 2 MB page: 40 GB / 2 MB = 20480 calls.
    ASSERT_EQ(rec.binds.size(), 40 * k1G / k2M);
    for (size_t i = 0; i < rec.binds.size(); ++i) {
      const bind_call_t& c = rec.binds[i];
      ASSERT_EQ(c.mode, MPOL_BIND) << i;
      ASSERT_EQ(c.addr, a + i * k2M) << i;
      ASSERT_EQ(c.len, k2M) << i;
      ASSERT_EQ(c.nodes, std::vector<int>{order[i % 14]}) << i;
      ASSERT_EQ(c.maxnode, 128u);
    }
  }
  {
    // More than all nodes hold: every node fills up to its last 4 MB, then a
    // full round refuses and the warning names the DDR nodes.
    placement_recorder rec(true);
    // The warning pads the rank to four columns, giving "   7".
    KRT_global.world_rank = 7;
    std::string printed =
        stdout_of([&] { KRT_ialloc_alloc(KRT_IALLOC_SPREAD | KRT_IALLOC_NO_TOUCH, 0, 256 * k1G); });
    std::string warning = "KRT[   7, testhost] Warning : memory mapping failed. Node = ";
    warning += " 0 0 0 0 1 1 1 1 : NodeMask = ";
    warning.append(128, '0');
    warning += "\n";
    EXPECT_EQ(printed, warning);
    size_t per_node[4] = {};
    for (const bind_call_t& c : rec.binds) per_node[c.nodes.at(0)]++;
    // 256 GB is more than the 224 GB free across all nodes, so each node takes pages until 4 MB
    // remain. For example, node 0 gets (96 GB − 4 MB) / 2 MB pages.
    EXPECT_EQ(per_node[0], (96 * k1G - 2 * k2M) / k2M);
    EXPECT_EQ(per_node[1], (96 * k1G - 2 * k2M) / k2M);
    EXPECT_EQ(per_node[2], (16 * k1G - 2 * k2M) / k2M);
    EXPECT_EQ(per_node[3], (16 * k1G - 2 * k2M) / k2M);
  }
  KRT_global_free();
}

TEST(Allocator, WeightedSpreadWithFewerHbmThanDdrNodes) {
  // Forty DDR nodes of 6 GB free and one HBM node of 1 GB: ratio 6, an
  // order of 40 x 6 + 1 positions, written no further than that.
  global_guard g;
  // hbm is the number of the single HBM node (node 40), not a count; nodes 0 to 39 are DDR.
  const int32_t ddr = 40, hbm = 40;
  fs::path root = fs::temp_directory_path() / ("krt_node_spread_" + std::to_string(getpid()));
  for (int32_t n = 0; n <= hbm; ++n) {
    fs::path dir = root / ("sys/devices/system/node/node" + std::to_string(n));
    fs::create_directories(dir);
    // Node 40 reports 1 GB free and the others 6 GB, both written in kB.
    std::ofstream(dir / "meminfo")
        << "Node " << n << " MemFree: " << (n == hbm ? 1 : 6) * 1048576 << " kB\n";
  }
  KRT_node_set_root(root.c_str());
  std::vector<KRT_core_t> table;
  // Only entry 0 names node 40 as its HBM node, so there is one HBM node against forty DDR nodes.
  for (int32_t n = 0; n < ddr; ++n) table.push_back({n, n, n, n == 0 ? hbm : -1, 0, 0});
  KRT_global.core_table = table.data();
  KRT_global.nthreads = ddr;
  KRT_global.nnodes = ddr;
  KRT_global.use_hbm = 1;
  placement_recorder rec(true);
  std::vector<uint64_t> mask(2, 0);
  // Each round places 241 pages: 6 on each of 40 DDR nodes plus 1 on HBM. Four rounds give 4 HBM
  // pages and 24 per DDR node.
  const size_t len = 241 * 4 * k2M;  // four rounds of the order
  EXPECT_EQ(my_xbind(reinterpret_cast<void*>(0x7e0000000000), len, mask.data(), 128), 0);
  std::vector<size_t> per_node(hbm + 1, 0);
  for (const bind_call_t& c : rec.binds) per_node[c.nodes.at(0)]++;
  EXPECT_EQ(per_node[hbm], 4u);
  for (int32_t n = 0; n < ddr; ++n) EXPECT_EQ(per_node[n], 24u) << n;
  EXPECT_EQ(rec.binds.at(0).nodes, std::vector<int>{hbm});
  // The caller's mask must come back unchanged.
  EXPECT_EQ(mask, std::vector<uint64_t>(2, 0));
  fs::remove_all(root);
}

TEST(Allocator, MappingFailure) {
  global_guard g;
  table_guard t({0});
  KRT_global.world_rank = 3;
  for (int32_t mode : {0, 1}) {
    SCOPED_TRACE("hugepage_mode " + std::to_string(mode));
    // Mode 1 maps the rounded 4 MB with huge pages and no slack. Mode 0 maps 4 MB plus the 2 MB
    // alignment unit, as the expected sizes show.
    KRT_global.hugepage_mode = mode;
    placement_recorder rec(false, true);
    void* p = reinterpret_cast<void*>(1);
    std::string printed = stdout_of([&] { p = KRT_ialloc_alloc(KRT_IALLOC_NODE, 0, k2M + 1); });
    EXPECT_EQ(p, nullptr);
    // The message reports the rounded size: 2 MB + 1 byte becomes 4096 kB.
    EXPECT_EQ(printed,
              "KRT[   3, testhost] Memory Allocation Error!! Requested size ... 4096 kB\n");
    ASSERT_EQ(rec.maps.size(), 1u);
    EXPECT_EQ(rec.maps[0],
              mode == 1 ? std::make_pair(2 * k2M, MAP_HUGETLB) : std::make_pair(3 * k2M, 0));
    // A refused mapping leaves nothing to trim, advise or bind.
    EXPECT_TRUE(rec.unmaps.empty());
    EXPECT_TRUE(rec.advice.empty());
    EXPECT_TRUE(rec.binds.empty());
  }
}

uint64_t two_mb_of_swap() { return k2M; }
uint64_t no_swap() { return 0; }

// A request beyond what the system can give would be mapped and then killed
// at its first touch: it takes the mapping-failure path instead, without
// mapping. The fixture leaves 10 MB available on the machine and 6 MB on
// node 0 (free memory and reclaimable file pages; shared memory does not
// count).
TEST(Allocator, RequestBeyondTheMemoryFails) {
  struct row {
    const char* what;
    const char* fixture;
    KRT_ialloc_flags_t flags;
    size_t bytes;
    uint64_t (*swap)();
    int32_t hugepage_mode;
    const char* printed;  // null: the allocation is mapped
  };
  // Machine total is 10 MB plus 2 MB of swap. 12 MB fits, one byte more rounds to 14 MB and fails,
  // and 12 MB with no swap fails. Node 0 with swap holds 8 MB, so 10 MB fails there. SIZE_MAX
  // rounds past 2^64 bytes, reported as 2^54 kB.
  const row rows[] = {
      {"all the machine has, swap included", "little_memory_left", 0, 12 * k2M / 2,
       two_mb_of_swap, 0, nullptr},
      {"a byte more rounds to a page more", "little_memory_left", 0, 12 * k2M / 2 + 1,
       two_mb_of_swap, 0, "14336 kB"},
      {"without the swap", "little_memory_left", 0, 12 * k2M / 2, no_swap, 0, "12288 kB"},
      {"interleaved pages may use any node", "little_memory_left", KRT_IALLOC_FAST, 10 * k2M / 2,
       no_swap, 0, nullptr},
      {"bound to node 0: what it has", "little_memory_left", KRT_IALLOC_NODE, 8 * k2M / 2,
       two_mb_of_swap, 0, nullptr},
      {"bound to node 0: more than it has", "little_memory_left", KRT_IALLOC_NODE, 10 * k2M / 2,
       two_mb_of_swap, 0, "10240 kB"},
      {"the local policy comes first", "little_memory_left", KRT_IALLOC_LOCAL | KRT_IALLOC_NODE,
       10 * k2M / 2, no_swap, 0, nullptr},
      {"explicit huge pages: the mapping decides", "little_memory_left", 0, 40 * k2M, no_swap, 1,
       nullptr},
      {"no reading: the mapping decides", "two_sockets_hbm", 0, 40 * k2M, no_swap, 0, nullptr},
      {"a size that cannot be rounded", "two_sockets_hbm", 0, SIZE_MAX, no_swap, 0,
       "18014398509481984 kB"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    global_guard g;
    table_guard t({0});
    KRT_node_set_root(fixture(r.fixture).c_str());
    // The guard does not reset this reader, so it is restored right after the call, before any
    // assertion can stop the row.
    KRT_free_swap_reader = r.swap;
    KRT_global.world_rank = 5;
    KRT_global.hugepage_mode = r.hugepage_mode;
    placement_recorder rec(true);
    void* p = reinterpret_cast<void*>(1);
    std::string printed =
        stdout_of([&] { p = KRT_ialloc_alloc(r.flags | KRT_IALLOC_NO_TOUCH, 0, r.bytes); });
    KRT_free_swap_reader = KRT_free_swap_system;
    if (r.printed) {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(printed, std::string("KRT[   5, testhost] Memory Allocation Error!! Requested size ... ") +
                             r.printed + "\n");
      EXPECT_TRUE(rec.maps.empty());
    } else {
      EXPECT_NE(p, nullptr);
      EXPECT_EQ(printed, "");
      EXPECT_EQ(rec.maps.size(), 1u);
    }
  }
}

TEST(Allocator, HugePageModes) {
  global_guard g;
  table_guard t({0});
  struct row {
    int32_t hugepage_mode;
    size_t mapped;
    int extra;
    int advice;
  };
  // Mode 1 maps exactly one 2 MB huge page and needs no trimming. Modes -1 and 0 map 4 MB: the
  // rounded 2 MB plus the alignment unit.
  const row rows[] = {{1, k2M, MAP_HUGETLB, MADV_HUGEPAGE},
                      {-1, 2 * k2M, 0, MADV_NOHUGEPAGE},
                      {0, 2 * k2M, 0, MADV_HUGEPAGE}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.hugepage_mode);
    KRT_global.hugepage_mode = r.hugepage_mode;
    placement_recorder rec(true);
    KRT_ialloc_alloc(KRT_IALLOC_NO_TOUCH, 0, 100);
    ASSERT_EQ(rec.maps.size(), 1u);
    EXPECT_EQ(rec.maps[0], std::make_pair(r.mapped, r.extra));
    ASSERT_EQ(rec.advice.size(), 1u);
    EXPECT_EQ(rec.advice[0].second, r.advice);
    if (r.hugepage_mode == 1) {
      EXPECT_TRUE(rec.unmaps.empty());
    }
  }
}

TEST(Allocator, NodeFreeMemory) {
  global_guard g;
  KRT_node_set_root(fixture("two_sockets_hbm").c_str());
  struct row {
    int64_t node;
    int32_t hugepage_mode;
    int64_t kb;
  };
  // Node 0 reports 96 GB and node 3 16 GB (in kB); node -1 gives the machine total of 224 GB. With
  // huge-page mode 1 the expected values differ: 128 GB for node 1 and 288 GB in total.
  const row rows[] = {{0, 0, 100663296},
                      {3, 0, 16777216},
                      {-1, 0, 234881024},
                      {1, 1, 134217728},
                      {-1, 1, 301989888}};
  for (const row& r : rows) {
    KRT_global.hugepage_mode = r.hugepage_mode;
    EXPECT_EQ(KRT_node_free_kb(r.node), r.kb) << r.node << " " << r.hugepage_mode;
  }
  fs::path root = fs::temp_directory_path() / ("krt_node_meminfo_" + std::to_string(getpid()));
  fs::create_directories(root / "proc");
  std::ofstream(root / "proc/meminfo") << "SwapFree: 0 kB\n";
  KRT_node_set_root(root.c_str());
  KRT_global.hugepage_mode = 0;
  // A machine meminfo without the expected key reads as 0 kB.
  EXPECT_EQ(KRT_node_free_kb(-1), 0);  // no such key
  fs::remove_all(root);
}

TEST(AllocatorDeathTest, MissingMeminfoStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  global_guard g;
  std::string root = fixture("partial_cache_offline");
  KRT_node_set_root(root.c_str());
  // A node meminfo that cannot be opened ends the process with status 1, naming the path under the
  // fixture root.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        KRT_node_free_kb(0);
      },
      testing::ExitedWithCode(1),
      "Can't open .*partial_cache_offline/sys/devices/system/node/node0/meminfo");
}

TEST(Allocator, PrintNodeMask) {
  uint64_t mask[2] = {0x5, 0x1};
  // Printed from bit 127 down. Word 1 set to 1 marks bit 64, after 63 zeros; word 0 set to 5 marks
  // bits 2 and 0, after 61 zeros.
  EXPECT_EQ(stdout_of([&] { KRT_print_node_mask(mask, 128); }),
            "NodeMask = " + std::string(63, '0') + "1" + std::string(61, '0') + "101\n");
}

// ---- Page-swap watch ------------------------------------------------------------

std::vector<uint64_t> swap_readings;
size_t swap_next;
// at() throws if a row makes more checks than it has readings, which shows up as a test error.
uint64_t scripted_swap() { return swap_readings.at(swap_next++); }

TEST(PageSwap, WarnsOnce) {
  global_guard g;
  const uint64_t MB = 1048576;
  struct row {
    const char* what;
    std::vector<uint64_t> readings;  // the start, then one per check
    std::vector<const char*> printed;
  };
  const std::string warn0 =
      "\nKRT warning[testhost] : Page Swap happened (0 MB). N may be too big.\n\n";
  const std::string warn3 =
      "\nKRT warning[testhost] : Page Swap happened (3 MB). N may be too big.\n\n";
  // Each check compares with the start reading, and the drop is printed in whole MB. 100 MB
  // falling to 96.5 MB prints 3. After one warning, later drops print nothing until the watch is
  // rearmed.
  const row rows[] = {
      {"no swap", {0, 0, 0}, {"", ""}},
      {"as much or more free", {100 * MB, 100 * MB, 200 * MB}, {"", ""}},
      {"less than a megabyte", {100 * MB, 100 * MB - 1000, 10 * MB}, {warn0.c_str(), ""}},
      {"compared with the start",
       {100 * MB, 200 * MB, 96 * MB + MB / 2, 1 * MB},
       {"", warn3.c_str(), ""}},
  };
  KRT_free_swap_reader = scripted_swap;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Rearms the watch so each row can warn again; the first scripted reading becomes the start.
    KRT_page_swap_rearm();
    swap_readings = r.readings;
    swap_next = 0;
    KRT_record_free_swap();
    EXPECT_EQ(KRT_global.swap_free_start, r.readings[0]);
    for (const char* want : r.printed) EXPECT_EQ(stdout_of([] { KRT_check_page_swap(); }), want);
  }
  KRT_free_swap_reader = KRT_free_swap_system;
  // This machine's own reading, whatever it is, gives no warning at once.
  KRT_page_swap_rearm();
  // A start read from the system and an immediate check see the same swap, so nothing is printed.
  KRT_record_free_swap();
  EXPECT_EQ(stdout_of([] { KRT_check_page_swap(); }), "");
}

}  // namespace
