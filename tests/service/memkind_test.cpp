// The high-bandwidth path, run against the stand-in memkind libraries. The
// memory manager probes the processor and opens the library once per
// process, so every case runs in a child that first installs a simulated
// processor with the many-core extensions (or not) and puts one shape of the
// stand-in library on the library search path.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/cpuid.h"
#include "service/internal.h"
#include "service/service.h"
#include "tests/service/child.h"

namespace {

// Copies four characters into a 32-bit register value in host byte order, the form the vendor
// string takes in cpuid leaf 0.
uint32_t word(const char* s) {
  uint32_t w;
  std::memcpy(&w, s, 4);
  return w;
}

// Leaf 7 EBX bits; the table rows show hbm_available needs kER, kPF and kCD together, since
// dropping any one of them gives 0.
constexpr uint32_t kF = 1u << 16, kPF = 1u << 26, kER = 1u << 27, kCD = 1u << 28;

// Three leaves: leaf 0 reports 0xD as the highest leaf and a vendor string, leaf 1 a fixed
// signature, and leaf 7 the given feature word in EBX. cpu points into leaves, so the object must
// outlive its simulation; each child resets it with KRT_cpuid_simulate(nullptr).
struct SimCpu {
  KRT_cpuid_leaf_t leaves[3];
  KRT_sim_cpu_t cpu;
  explicit SimCpu(uint32_t leaf7_ebx)
      : leaves{{0, 0, {0xD, word("Genu"), word("ineO"), word("rvik")}},
               {1, 0, {0x00050670u, 0, 0, 0}},
               {7, 0, {0, leaf7_ebx, 0, 0}}},
        cpu{leaves, 3} {}
};

std::string library_dir(const char* variant) { return std::string(FAKE_MEMKIND_ROOT) + "/" + variant; }

// RTLD_NOLOAD only finds a library already loaded and never loads it; the dlclose balances the
// count the successful dlopen added.
bool memkind_loaded() {
  void* h = dlopen("libmemkind.so", RTLD_LAZY | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

int fake_live_blocks() {
  auto f = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "fake_memkind_live_blocks"));
  return f ? f() : -1;
}

// header_of finds the allocation header in front of the user pointer, and its raw_block leads to
// the block header.
const hbm_block_header* block_of(void* p) { return block_header_of(header_of(p)->raw_block); }

// Standard output of the child, caught in a file from here on.
struct CaughtStdout {
  // Member initializers run before the constructor body, so the original descriptor 1 is saved by
  // dup before dup2 replaces it.
  FILE* file = std::tmpfile();
  int saved = dup(1);
  CaughtStdout() {
    // Flushing first keeps output buffered before the redirection out of the file.
    std::fflush(stdout);
    dup2(fileno(file), 1);
  }
  // Restores descriptor 1 before reading, so later output goes back to the real stdout.
  std::string text() {
    std::fflush(stdout);
    dup2(saved, 1);
    std::rewind(file);
    std::string s;
    char buf[256];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) s.append(buf, n);
    return s;
  }
};

const char kVersionLine[] = "Minimal supported version of the memkind library is 1.1.0\n";

}  // namespace

TEST(Memkind, LibraryAndProcessorTable) {
  struct Row {
    const char* what;
    const char* variant;
    uint32_t features;  // 0: the real processor layer
    const char* version;
    const char* verbose;
    int32_t available;
    bool stays_loaded;
    bool message;
  };
  // Version 1001000 is accepted and 1000999 is not. The version message appears only with a
  // nonzero ZNK_VERBOSE: it shows with "1" and "2", but not with "0" or when unset. A rejected
  // library is not left loaded.
  const Row rows[] = {
      {"usable library", "complete", kF | kER | kPF | kCD, nullptr, "1", 1, true, false},
      {"version 1.1.0", "complete", kF | kER | kPF | kCD, "1001000", "1", 1, true, false},
      {"too old, verbose", "complete", kF | kER | kPF | kCD, "1000999", "1", 0, false, true},
      {"too old, quiet", "complete", kF | kER | kPF | kCD, "1000999", "0", 0, false, false},
      {"too old, verbose unset", "complete", kF | kER | kPF | kCD, "5", nullptr, 0, false, false},
      {"no version entry", "no_version", kF | kER | kPF | kCD, nullptr, "2", 0, false, true},
      {"no hbw_free", "no_free", kF | kER | kPF | kCD, nullptr, "1", 0, false, false},
      {"no ER", "complete", kF | kPF | kCD, nullptr, "1", 0, false, false},
      {"no PF", "complete", kF | kER | kCD, nullptr, "1", 0, false, false},
      {"no CD", "complete", kF | kER | kPF, nullptr, "1", 0, false, false},
      {"this host", "complete", 0, nullptr, "1", 0, false, false},
  };
  for (const Row& r : rows) {
    ScopedEnv path("LD_LIBRARY_PATH", library_dir(r.variant).c_str());
    ScopedEnv version("FAKE_MEMKIND_VERSION", r.version);
    ScopedEnv verbose("ZNK_VERBOSE", r.verbose);
    // A fresh child per row lets the one-time processor probe and library load see this row's
    // environment.
    EXPECT_IN_CHILD({
      SimCpu sim(r.features);
      if (r.features) KRT_cpuid_simulate(&sim.cpu);
      CaughtStdout out;
      mem_init();
      const std::string text = out.text();
      if (std::string(r.what) == "this host" && hbm_available()) {
        std::fprintf(stderr, "this host has the many-core extensions\n");
      } else {
        CHILD_CHECK(hbm_available() == r.available);
        CHILD_CHECK(memkind_loaded() == r.stays_loaded);
      }
      CHILD_CHECK(text == (r.message ? kVersionLine : ""));
      void* p = mem_malloc(100, 64);
      CHILD_CHECK(p && block_of(p)->is_hbm == r.available);
      mem_free(p);
      KRT_cpuid_simulate(nullptr);
    }) << r.what;
  }
}

TEST(Memkind, PageSizesTable) {
  struct Row {
    const char* fail_2m;
    const char* fail_4k;
    int32_t is_hbm;
    uint64_t page_bytes;
  };
  // Requests try 2 MiB pages, then 4 KiB pages, then plain malloc. A failed 4 KiB request is never
  // tried while 2 MiB pages succeed.
  const Row rows[] = {
      {nullptr, nullptr, 1, 2097152},
      {"1", nullptr, 1, 4096},
      {nullptr, "1", 1, 2097152},
      {"1", "1", 0, 4096},  // both page sizes refused: malloc
  };
  for (const Row& r : rows) {
    ScopedEnv path("LD_LIBRARY_PATH", library_dir("complete").c_str());
    ScopedEnv f2("FAKE_MEMKIND_FAIL_2M", r.fail_2m);
    ScopedEnv f4("FAKE_MEMKIND_FAIL_4K", r.fail_4k);
    EXPECT_IN_CHILD({
      SimCpu sim(kF | kER | kPF | kCD);
      KRT_cpuid_simulate(&sim.cpu);
      void* p = mem_malloc(3000, 128);
      CHILD_CHECK(hbm_available() == 1);
      CHILD_CHECK(p && reinterpret_cast<uintptr_t>(p) % 128 == 0);
      const hbm_block_header* b = block_of(p);
      CHILD_CHECK(b->is_hbm == r.is_hbm);
      CHILD_CHECK(b->page_bytes == r.page_bytes);
      CHILD_CHECK(b->block_bytes == 3000 + 128 + 24 + 32);
      CHILD_CHECK(b->block_start == static_cast<const void*>(b));
      if (r.is_hbm && r.page_bytes == 2097152) CHILD_CHECK(reinterpret_cast<uintptr_t>(b) % 2097152 == 0);
      const int live = fake_live_blocks();
      std::memset(p, 3, 3000);
      // Growing moves the block and keeps its bytes.
      auto* q = static_cast<unsigned char*>(mem_realloc(p, 100000));
      CHILD_CHECK(q && q[0] == 3 && q[2999] == 3);
      CHILD_CHECK(block_of(q)->is_hbm == r.is_hbm);
      CHILD_CHECK(fake_live_blocks() == live);  // the old block went back
      mem_free(q);
      CHILD_CHECK(fake_live_blocks() == live - r.is_hbm);
    });
  }
}

// "ZNK_FAST_MEMORY_LIMIT" in MiB: each high-bandwidth block takes its size +
// 32 from the budget until one no longer fits; a released block gives its
// bytes back.
TEST(Memkind, BudgetTable) {
  struct Row {
    const char* limit;
    int64_t budget;  // -2: a finite budget, checked block by block
  };
  // "0" gives a zero budget (malloc only), "-1" or unset give unlimited (-1), and "1" gives 1 MiB,
  // checked block by block below.
  const Row rows[] = {{"0", 0}, {"-1", -1}, {nullptr, -1}, {"1", -2}};
  for (const Row& r : rows) {
    ScopedEnv path("LD_LIBRARY_PATH", library_dir("complete").c_str());
    ScopedEnv limit("ZNK_FAST_MEMORY_LIMIT", r.limit);
    EXPECT_IN_CHILD({
      SimCpu sim(kF | kER | kPF | kCD);
      KRT_cpuid_simulate(&sim.cpu);
      mem_free(mem_malloc(8, 64));  // the registry's own blocks come first
      CHILD_CHECK(hbm_available() == 1);
      if (r.budget != -2) {
        CHILD_CHECK(hbm_limit_get() == r.budget);
        void* p = mem_malloc(100000, 64);
        CHILD_CHECK(block_of(p)->is_hbm == (r.budget == -1 ? 1 : 0));
        mem_free(p);
        CHILD_CHECK(hbm_limit_get() == r.budget);
        child_done();
      }
      const int64_t start = hbm_limit_get();
      CHILD_CHECK(start > 0 && start < (1 << 20));
      void* blocks[64];
      int n = 0, in_hbm = 0;
      for (; n < 64; ++n) {
        const int64_t before = hbm_limit_get();
        blocks[n] = mem_malloc(100000, 64);
        const hbm_block_header* b = block_of(blocks[n]);
        // Strictly greater: a block whose bytes equal the remaining budget goes to malloc. Each
        // 100000-byte block at alignment 64 costs 100120, so a budget just under 1048576 takes
        // about ten of them.
        const bool fits = static_cast<uint64_t>(before) > b->block_bytes;
        CHILD_CHECK(b->is_hbm == (fits ? 1 : 0));
        CHILD_CHECK(hbm_limit_get() == (fits ? before - static_cast<int64_t>(b->block_bytes) : before));
        if (!fits) break;
        ++in_hbm;
      }
      CHILD_CHECK(in_hbm >= 5 && n < 64);
      const int64_t low = hbm_limit_get();
      mem_free(blocks[n]);  // a malloc block gives nothing back
      CHILD_CHECK(hbm_limit_get() == low);
      mem_free(blocks[0]);
      CHILD_CHECK(hbm_limit_get() == low + 100000 + 64 + 24 + 32);
      for (int i = 1; i < n; ++i) mem_free(blocks[i]);
      CHILD_CHECK(hbm_limit_get() == start);
    });
  }
}

TEST(Memkind, LimitSetTable) {
  struct Row {
    const char* env_limit;
    int32_t kind;
    uint64_t mib;
    int32_t result;
    int64_t budget_after;
  };
  // Only kind 1 sets a budget, in MiB. An environment budget of 100 or 0 already counts as
  // limited, so the call returns 1 and keeps it.
  const Row rows[] = {
      {nullptr, 1, 64, 1, 64LL << 20},
      {nullptr, 2, 64, 0, -1},
      {nullptr, 0, 64, 0, -1},
      {"100", 1, 64, 1, 100LL << 20},  // already limited: unchanged
      {"0", 1, 64, 1, 0},
  };
  for (const Row& r : rows) {
    ScopedEnv path("LD_LIBRARY_PATH", library_dir("complete").c_str());
    ScopedEnv limit("ZNK_FAST_MEMORY_LIMIT", r.env_limit);
    EXPECT_IN_CHILD({
      SimCpu sim(kF | kER | kPF | kCD);
      KRT_cpuid_simulate(&sim.cpu);
      CHILD_CHECK(hbm_limit_set(r.kind, r.mib) == r.result);
      CHILD_CHECK(hbm_limit_get() == r.budget_after);
      // The budget is set once, only while unlimited.
      CHILD_CHECK(hbm_limit_set(1, 32) == 1);
      CHILD_CHECK(hbm_limit_get() == (r.budget_after == -1 ? 32LL << 20 : r.budget_after));
    });
  }
}

TEST(Memkind, BlockAllocatorEdges) {
  ScopedEnv path("LD_LIBRARY_PATH", library_dir("complete").c_str());
  EXPECT_IN_CHILD({
    SimCpu sim(kF | kER | kPF | kCD);
    KRT_cpuid_simulate(&sim.cpu);
    mem_init();
    CHILD_CHECK(loader_probe() == 0);
    CHILD_CHECK(hbm_block_realloc(nullptr, 0) == nullptr);
    void* q = hbm_block_realloc(nullptr, 500);
    CHILD_CHECK(q && block_header_of(q)->is_hbm == 1);
    std::memset(q, 9, 500);
    void* r = hbm_block_realloc(q, 200);  // shrinking copies the smaller size
    CHILD_CHECK(r && static_cast<unsigned char*>(r)[199] == 9);
    CHILD_CHECK(block_header_of(r)->block_bytes == 232);
    const int live = fake_live_blocks();
    CHILD_CHECK(hbm_block_realloc(r, 0) == nullptr);  // size 0 releases
    CHILD_CHECK(fake_live_blocks() == live - 1);
    hbm_block_free(nullptr);
    CHILD_CHECK(hbm_block_alloc(UINT64_MAX - 8) == nullptr);
    CHILD_CHECK(hbm_open_library("/nonexistent/") == nullptr);
    void* lib = hbm_open_library((library_dir("complete") + "/").c_str());
    CHILD_CHECK(lib != nullptr);
  });
}
