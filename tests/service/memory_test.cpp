#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "service/internal.h"
#include "service/service.h"
#include "tests/service/child.h"
#include "tests/service/test_util.h"

namespace {

inline uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

struct AlignRow {
  uint64_t size;
  int32_t alignment;
  int32_t effective;
};
const AlignRow kAlignRows[] = {
    {1, 16, 64},     {100, 63, 64},   {100, 96, 64},     {100, 0, 64},         {100, -64, 64},
    {100, 64, 64},   {100, 128, 128}, {5000, 4096, 4096}, {3, INT32_MIN, 64},  {77, 1 << 20, 1 << 20},
    {4096, 256, 256}, {1 << 20, 64, 64},
};

// Checks one block against the alignment and header rules; 0 when all hold.
int check_block(void* p, const AlignRow& r) {
  if (!p) return 1;
  if (addr(p) % r.effective != 0) return 2;
  const allocation_header_t* h = header_of(p);
  if (!h->raw_block) return 3;
  if (h->total_bytes != r.size + r.effective + 24) return 4;
  if (h->alignment != r.effective) return 5;
  const uintptr_t offset = addr(p) - addr(h->raw_block);
  if (offset < 25 || offset > static_cast<uintptr_t>(r.effective) + 24) return 6;
  return 0;
}

// The running byte total of the peak statistics (they must be enabled): mode
// -1 sets the peak to it, mode 2 reads it.
int64_t running_total() {
  mem_peak_usage(-1);
  return mem_peak_usage(2);
}

}  // namespace

TEST(MemoryManager, AlignmentAndHeaderTable) {
  EXPECT_EQ(mem_malloc(0, 64), nullptr);
  for (const AlignRow& r : kAlignRows) {
    void* p = mem_malloc(r.size, r.alignment);
    EXPECT_EQ(check_block(p, r), 0) << r.size << " " << r.alignment;
    if (p) std::memset(p, 0xA5, r.size);
    mem_free(p);
  }
  // The largest alignment kept.
  void* p = mem_malloc(8, 1 << 30);
  EXPECT_EQ(check_block(p, {8, 1 << 30, 1 << 30}), 0);
  mem_free(p);
  mem_free(nullptr);
}

TEST(MemoryManager, SizesThatCannotBeHad) {
  struct Row {
    uint64_t size;
    int32_t alignment;
  };
  const Row rows[] = {
      {UINT64_MAX - (64 + 24) + 1, 64},      // the total wraps
      {UINT64_MAX, 64},
      {UINT64_MAX - (4096 + 24) + 1, 4096},
      {UINT64_MAX - (64 + 24), 64},          // the total fits, the block header would wrap
      {UINT64_MAX - 200, 64},
      {uint64_t{1} << 62, 64},               // simply too large
  };
  for (const Row& r : rows) EXPECT_EQ(mem_malloc(r.size, r.alignment), nullptr) << r.size;
}

TEST(MemoryManager, CallocTable) {
  struct Row {
    uint64_t count, size;
    bool block;
  };
  const Row rows[] = {
      {3, 5, true},  {1, 1, true}, {1 << 10, 1 << 10, true}, {7, 1, true},
      {0, 5, false}, {5, 0, false},
      {uint64_t{1} << 32, uint64_t{1} << 32, false},  // product beyond 64 bits
      {uint64_t{1} << 63, 2, false},
      {UINT64_MAX, UINT64_MAX, false},
  };
  for (const Row& r : rows) {
    if (r.block) {  // leave a dirty block of the same size behind to be reused
      void* dirty = mem_malloc(r.count * r.size, 64);
      std::memset(dirty, 0xFF, r.count * r.size);
      mem_free(dirty);
    }
    auto* p = static_cast<unsigned char*>(mem_calloc(r.count, r.size, 16));
    EXPECT_EQ(p != nullptr, r.block) << r.count << " x " << r.size;
    if (!p) continue;
    EXPECT_EQ(addr(p) % 64, 0u);
    uint64_t nonzero = 0;
    for (uint64_t i = 0; i < r.count * r.size; ++i) nonzero += p[i] != 0;
    EXPECT_EQ(nonzero, 0u) << r.count << " x " << r.size;
    mem_free(p);
  }
  void* p = mem_calloc_entry(3, 5, 16);
  EXPECT_NE(p, nullptr);
  mem_free_entry(p);
  const uint64_t count = 4, size = 8;
  const int32_t alignment = 128;
  p = mem_calloc_by_ref(&count, &size, &alignment);
  EXPECT_EQ(addr(p) % 128, 0u);
  mem_free_by_ref(&p);
  const uint64_t bytes = 10;
  p = mem_malloc_by_ref(&bytes, &alignment);
  EXPECT_EQ(check_block(p, {10, 128, 128}), 0);
  mem_free_entry(p);
  p = mem_malloc_entry(10, 4096);
  EXPECT_EQ(check_block(p, {10, 4096, 4096}), 0);
  mem_free(p);
}

TEST(MemoryManager, ReallocTable) {
  // New sizes relative to the block's usable bytes (past the pointer).
  constexpr uint64_t kUsable = UINT64_MAX, kUsablePlusOne = UINT64_MAX - 1;
  struct Row {
    uint64_t size;
    int32_t alignment;
    uint64_t new_size;
    bool same;
  };
  const Row rows[] = {
      {100, 64, 100, true},         // not above the usable size: unchanged
      {100, 64, kUsable, true},     // the alignment slack is usable
      {100, 4096, kUsable, true},
      {100, 64, 50, true},          // blocks never shrink
      {100, 64, kUsablePlusOne, false},
      {100, 64, 1000, false},       // grows
      {100, 4096, 50000, false},
      {5000, 128, 1 << 20, false},
  };
  for (const Row& r : rows) {
    auto* p = static_cast<unsigned char*>(mem_malloc(r.size, r.alignment));
    ASSERT_NE(p, nullptr);
    for (uint64_t i = 0; i < r.size; ++i) p[i] = static_cast<unsigned char>(i * 13);
    const allocation_header_t before = *header_of(p);
    const uint64_t usable = before.total_bytes - (addr(p) - addr(before.raw_block));
    const uint64_t new_size = r.new_size == kUsable ? usable : r.new_size == kUsablePlusOne ? usable + 1 : r.new_size;
    auto* q = static_cast<unsigned char*>(mem_realloc(p, new_size));
    ASSERT_NE(q, nullptr);
    const bool same = q == p;
    EXPECT_EQ(same, r.same) << r.size << " -> " << new_size;
    const allocation_header_t* h = header_of(q);
    EXPECT_EQ(addr(q) % r.alignment, 0u);
    EXPECT_EQ(h->alignment, r.alignment);
    if (same) {
      EXPECT_EQ(h->total_bytes, before.total_bytes);
      EXPECT_EQ(h->raw_block, before.raw_block);
    } else {
      EXPECT_EQ(h->total_bytes, new_size + r.alignment + 24);
      EXPECT_GE(h->total_bytes - (addr(q) - addr(h->raw_block)), new_size);
    }
    uint64_t wrong = 0;
    for (uint64_t i = 0; i < r.size && i < usable; ++i) wrong += q[i] != static_cast<unsigned char>(i * 13);
    EXPECT_EQ(wrong, 0u) << r.size << " -> " << new_size;
    if (!same) std::memset(q, 1, new_size);
    mem_free(q);
  }
  // A null block is a new block of alignment 64; a size whose total wraps
  // gives null and keeps the block.
  void* p = mem_realloc(nullptr, 10);
  EXPECT_EQ(check_block(p, {10, 64, 64}), 0);
  EXPECT_EQ(mem_realloc(p, UINT64_MAX - 20), nullptr);
  EXPECT_EQ(check_block(p, {10, 64, 64}), 0);
  mem_free(p);
}

// Eight threads allocate and release blocks of every row at once; every
// block keeps its alignment and header, every thread's record holds what it
// charged, and the statistics return to where they started.
TEST(MemoryManager, EightThreadsKeepTheRules) {
  constexpr int kThreads = 8, kRounds = 40;
  mem_peak_usage(1);
  const int64_t start_total = running_total();
  int32_t start_blocks = 0;
  const int64_t start_bytes = mem_statistics(&start_blocks);
  std::atomic<int> failures{0};
  std::atomic<int64_t> largest_live{0};
  std::vector<int32_t> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::vector<void*> blocks;
      for (int round = 0; round < kRounds; ++round) {
        int64_t live = 0;
        for (const AlignRow& r : kAlignRows) {
          void* p = mem_malloc(r.size, r.alignment);
          if (check_block(p, r) != 0) ++failures;
          if (!p) continue;
          std::memset(p, t, r.size < 256 ? r.size : 256);
          live += static_cast<int64_t>(header_of(p)->total_bytes);
          blocks.push_back(p);
        }
        const thread_record* rec = own_record();
        if (!rec || rec->live_bytes != live || rec->live_blocks != static_cast<int32_t>(blocks.size())) ++failures;
        int64_t seen = largest_live.load();
        while (live > seen && !largest_live.compare_exchange_weak(seen, live)) {
        }
        for (void* p : blocks) {
          if (*static_cast<unsigned char*>(p) != t) ++failures;  // no other thread wrote here
          mem_free(p);
        }
        blocks.clear();
        if (!rec || rec->live_bytes != 0 || rec->live_blocks != 0) ++failures;
      }
      ids[t] = own_id();
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(mem_peak_usage(2), largest_live.load());
  EXPECT_EQ(running_total(), start_total);
  int32_t end_blocks = 0;
  EXPECT_EQ(mem_statistics(&end_blocks), start_bytes);
  EXPECT_EQ(end_blocks, start_blocks);
  // Each ended thread's record was released with it.
  for (int32_t id : ids) {
    ASSERT_GT(id, 0);
    const thread_slot* slot = slot_of_id(id);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->slot_record.load(), nullptr) << id;
  }
  mem_peak_usage(0);
}

// A release is charged to the releasing thread, whichever thread allocated;
// blocks kept past a thread's end stay in the statistics as retired.
TEST(MemoryManager, ChargesFollowTheCallingThread) {
  int32_t blocks0 = 0;
  const int64_t bytes0 = mem_statistics(&blocks0);
  void* p = nullptr;
  std::thread([&] { p = mem_malloc(1000, 64); }).join();
  const auto total = static_cast<int64_t>(header_of(p)->total_bytes);
  int32_t blocks1 = 0;
  EXPECT_EQ(mem_statistics(&blocks1), bytes0 + total);
  EXPECT_EQ(blocks1, blocks0 + 1);
  int32_t live_blocks = 0;
  int64_t live_bytes = 0;
  std::thread([&] {
    mem_free(p);
    const thread_record* rec = own_record();
    live_blocks = rec ? rec->live_blocks : 99;
    live_bytes = rec ? rec->live_bytes : 99;
  }).join();
  EXPECT_EQ(live_blocks, -1);
  EXPECT_EQ(live_bytes, -total);
  int32_t blocks2 = 0;
  EXPECT_EQ(mem_statistics(&blocks2), bytes0);
  EXPECT_EQ(blocks2, blocks0);
  EXPECT_EQ(mem_statistics(nullptr), 0);
}

TEST(MemoryManager, PagesTable) {
  struct Row {
    uint64_t size, mapped;
  };
  const Row rows[] = {{1, 4096}, {4096, 4096}, {4097, 8192}, {100000, 102400}};
  mem_peak_usage(1);
  const int64_t before = running_total();
  for (const Row& r : rows) {
    auto* p = static_cast<unsigned char*>(mem_pages_alloc(r.size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(addr(p) % 4096, 0u);
    std::memset(p, 7, r.mapped);  // the whole rounded length is usable
    EXPECT_EQ(running_total(), before + static_cast<int64_t>(r.mapped));
    EXPECT_EQ(mem_pages_protect(p, r.mapped, 0), 1);
    EXPECT_EQ(mem_pages_protect(p, r.mapped, 1), 1);
    EXPECT_EQ(mem_pages_protect(p, r.mapped, 0), 1);
    mem_pages_free(p, r.size);
    EXPECT_EQ(running_total(), before) << r.size;
  }
  EXPECT_EQ(mem_pages_alloc(0), nullptr);
  EXPECT_EQ(mem_pages_alloc(UINT64_MAX - 10), nullptr);
  mem_pages_free(nullptr, 4096);
  EXPECT_EQ(mem_pages_protect(reinterpret_cast<void*>(4096 * 3 + 1), 4096, 0), 0);  // not page-aligned
  mem_peak_usage(0);
}

TEST(MemoryManager, PeakUsageModes) {
  mem_peak_usage(0);
  EXPECT_EQ(mem_peak_usage(2), -1);
  EXPECT_EQ(mem_peak_usage(-1), -1);
  EXPECT_EQ(mem_peak_usage(1), 0);
  EXPECT_EQ(mem_peak_usage(2), 0);
  const int64_t base = running_total();
  void* p = mem_malloc(1 << 20, 64);
  mem_free(p);
  EXPECT_GE(mem_peak_usage(2), base + (1 << 20));
  EXPECT_GE(mem_peak_usage(-1), base + (1 << 20));  // returns the peak, resets it to the total
  EXPECT_EQ(mem_peak_usage(2), base);
  EXPECT_EQ(mem_peak_usage(7), -1);
  EXPECT_EQ(mem_peak_usage(0), 0);
  EXPECT_EQ(mem_peak_usage(2), -1);
  // Disabled statistics take no changes.
  peak_stats_add(1000, 1);
  EXPECT_EQ(mem_peak_usage(1), 0);
  EXPECT_EQ(running_total(), base);
  mem_peak_usage(0);
}

TEST(MemoryManager, EnvironmentAndBudgetWithoutMemkind) {
  // This host (and the default processor layer) lacks the many-core
  // extensions, so memkind is never used here.
  if (hbm_available()) GTEST_SKIP() << "memkind in use on this host";
  mem_init();
  EXPECT_EQ(mem_read_env(), 0);
  EXPECT_EQ(mem_disable_cache(), 0);  // environment already read
  EXPECT_EQ(hbm_limit_get(), -1);
  EXPECT_EQ(hbm_limit_set(1, 64), 0);
  EXPECT_EQ(hbm_limit_set(2, 64), 0);
  void* p = mem_malloc(100, 64);
  EXPECT_EQ(block_header_of(header_of(p)->raw_block)->is_hbm, 0);
  EXPECT_EQ(block_header_of(header_of(p)->raw_block)->page_bytes, 4096u);
  EXPECT_EQ(block_header_of(header_of(p)->raw_block)->block_bytes, header_of(p)->total_bytes + 32);
  mem_free(p);
}

// The environment is read once per process: each setting in its own child.
TEST(MemoryManager, EnvironmentTable) {
  struct Row {
    const char* disable;
    const char* limit;
    int32_t disabled;
    int64_t budget;
  };
  const std::string long_value(32, '1');
  const Row rows[] = {
      {nullptr, nullptr, 0, -1},
      {"1", nullptr, 1, -1},
      {"anything", nullptr, 1, -1},
      {"", nullptr, 0, -1},
      {long_value.c_str(), nullptr, 0, -1},  // 32 characters count as unset
      {nullptr, "100", 0, 100LL << 20},
      {nullptr, "0", 0, 0},
      {nullptr, "-1", 0, -1},
      {nullptr, "-7", 0, -1},
      {nullptr, "lots", 0, 0},
      {nullptr, long_value.c_str(), 0, -1},
  };
  for (const Row& r : rows) {
    ScopedEnv disable("ZNK_DISABLE_FAST_MM", r.disable);
    ScopedEnv limit("ZNK_FAST_MEMORY_LIMIT", r.limit);
    EXPECT_IN_CHILD({
      CHILD_CHECK(mem_read_env() == r.disabled);
      CHILD_CHECK(hbm_limit_get() == r.budget);
      CHILD_CHECK(mem_disable_cache() == 0);
    });
  }
  // Disabling the cache before the environment is read keeps it unread.
  ScopedEnv limit("ZNK_FAST_MEMORY_LIMIT", "5");
  EXPECT_IN_CHILD({
    CHILD_CHECK(mem_disable_cache() == 1);
    CHILD_CHECK(mem_disable_cache() == 0);
    CHILD_CHECK(mem_read_env() == 1);
    mem_init();
    CHILD_CHECK(hbm_limit_get() == -1);
  });
}
