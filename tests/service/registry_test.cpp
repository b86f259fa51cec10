#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "service/internal.h"
#include "service/service.h"
#include "tests/service/child.h"
#include "tests/service/test_util.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;

// Runs f on a thread of its own, so its cache and record end with it.
template <class F>
void on_thread(F f) {
  std::thread(f).join();
}

int32_t allocating_thread_id() {
  int32_t id = 0;
  on_thread([&] {
    mem_free(mem_malloc(8, 64));
    id = own_id();
  });
  return id;
}

}  // namespace

TEST(SlotRegistry, IdsLocksAndBlocks) {
  EXPECT_IN_CHILD({
    mem_free(mem_malloc(8, 64));
    // The first thread that allocates gets id 1 and slot lock word 0.
    CHILD_CHECK(thread_ids_get() == 1);  // generation 0, id 1
    CHILD_CHECK(g_slot_registry.slot_blocks[0] != nullptr);
    CHILD_CHECK(g_slot_registry.slot_blocks[0][0].lock_token == 1);
    CHILD_CHECK(g_slot_registry.slot_size == 56);
    CHILD_CHECK(reinterpret_cast<uintptr_t>(g_slot_registry.slot_blocks[0]) % 4096 == 0);
    // Threads up to id 1025, one after another: id 1025 takes the first slot
    // of block 1 and holds the registry shared.
    int32_t id = 0;
    while (id < 1025) id = allocating_thread_id();
    CHILD_CHECK(id == 1025);
    CHILD_CHECK(g_slot_registry.slot_count.load() == 1025);
    CHILD_CHECK(g_slot_registry.slot_blocks[1] != nullptr);
    CHILD_CHECK(g_slot_registry.slot_blocks[1][0].lock_token == 1025);
    CHILD_CHECK(g_slot_registry.slot_blocks[1][0].slot_record.load() == nullptr);  // released at its end
    CHILD_CHECK(g_slot_registry.slot_blocks[2] == nullptr);
    CHILD_CHECK(g_slot_registry.global_lock.load() == 0);
    int32_t blocks = 0;
    CHILD_CHECK(mem_statistics(&blocks) == 0);
    CHILD_CHECK(blocks == 0);
    // A complete release of all buffers starts a new generation.
    mem_release_all_buffers();
    CHILD_CHECK(g_slot_registry.generation == 1);
    CHILD_CHECK(g_slot_registry.slot_count.load() == 0);
    CHILD_CHECK(g_slot_registry.slot_blocks[0] == nullptr && g_slot_registry.slot_blocks[1] == nullptr);
    void* p = mem_malloc(8, 64);
    CHILD_CHECK(thread_ids_get() == ((uint64_t{1} << 32) | 1));  // generation 1, id 1 again
    CHILD_CHECK(own_record() && own_record()->live_blocks == 1);
    mem_free(p);
    // Threads of the new generation are still released at their end.
    const int32_t next = allocating_thread_id();
    CHILD_CHECK(next == 2);
    CHILD_CHECK(slot_of_id(2) && slot_of_id(2)->slot_record.load() == nullptr);
  });
}

TEST(SlotRegistry, AcquireWithoutCreateFails) {
  on_thread([] {
    EXPECT_EQ(thread_slot_acquire(0, 0, 0), nullptr);  // a thread without id
    EXPECT_EQ(g_slot_registry.global_lock.load(), 0);   // shared lock given back
    mem_free(mem_malloc(8, 64));
    const uint64_t ids = thread_ids_get();
    const auto id = static_cast<int32_t>(ids & 0xFFFFFFFF);
    const auto generation = static_cast<int32_t>(ids >> 32);
    EXPECT_EQ(thread_slot_acquire(id, generation + 1, 0), nullptr);  // stale generation
    EXPECT_EQ(g_slot_registry.slot_locks[id - 1].word.load(), 0);
    slot_record_t* rec = thread_slot_acquire(id, generation, 0);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(g_slot_registry.slot_locks[id - 1].word.load(), 1);
    thread_slot_release(rec);
    EXPECT_EQ(g_slot_registry.slot_locks[id - 1].word.load(), 0);
  });
}

TEST(BufferCache, ReuseAndLimitTable) {
  on_thread([] {
    struct Row {
      uint64_t size;
      bool cached;
    };
    const Row rows[] = {{1, true}, {4096, true}, {128 * kMiB, true}, {128 * kMiB + 1, false}};
    for (const Row& r : rows) {
      void* p = mem_malloc_cached(r.size, 64);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
      const thread_record* rec = own_record();
      bool found = false;
      for (int i = 0; i < rec->cache_count; ++i) found |= rec->user_ptr[i] == reinterpret_cast<uint64_t>(p);
      EXPECT_EQ(found, r.cached) << r.size;
      if (!r.cached) {
        EXPECT_EQ(header_of(p)->total_bytes, r.size + 64 + 24);
      }
      mem_free_cached(p);
      // The same size again returns the same buffer.
      void* q = mem_malloc_cached(r.size, 64);
      if (r.cached) {
        EXPECT_EQ(q, p) << r.size;
      }
      mem_free_cached(q);
    }
    EXPECT_EQ(mem_malloc_cached(0, 64), nullptr);
    mem_release_thread_buffers();
    EXPECT_EQ(own_record()->cache_count, 0);
  });
}

TEST(BufferCache, ChoiceAmongFiveBuffersTable) {
  struct Row {
    uint64_t request;
    int taken;                // entry index handed out
    uint64_t capacity_after;  // of that entry
  };
  const Row rows[] = {
      {6 * kMiB, 0, 6 * kMiB + 64},         // no entry large enough: the first smaller one is replaced
      {5 * kMiB / 2, 2, 3 * kMiB + 64},     // the smallest larger one
      {4 * kMiB, 3, 4 * kMiB + 64},         // exact
      {5 * kMiB, 4, 5 * kMiB + 64},
      {kMiB / 2, 0, kMiB + 64},             // the smallest above need, the earliest of equals
  };
  for (const Row& r : rows)
    on_thread([&] {
      void* p[5];
      for (int i = 0; i < 5; ++i) p[i] = mem_malloc_cached((i + 1) * kMiB, 64);
      for (int i = 0; i < 5; ++i) mem_free_cached(p[i]);
      const thread_record* rec = own_record();
      ASSERT_EQ(rec->cache_count, 5);
      void* q = mem_malloc_cached(r.request, 64);
      ASSERT_NE(q, nullptr);
      EXPECT_EQ(rec->user_ptr[r.taken], reinterpret_cast<uint64_t>(q)) << r.request;
      EXPECT_EQ(rec->in_use[r.taken], 1u);
      EXPECT_EQ(rec->requested_bytes[r.taken], r.request);
      EXPECT_EQ(rec->capacity_bytes[r.taken], r.capacity_after) << r.request;
      std::memset(q, 1, r.request);
      mem_free_cached(q);
    });
}

TEST(BufferCache, SixthBufferIsAnOrdinaryBlock) {
  on_thread([] {
    void* p[6];
    for (int i = 0; i < 5; ++i) p[i] = mem_malloc_cached(1000, 64);
    const thread_record* rec = own_record();
    const int32_t blocks = rec->live_blocks;
    p[5] = mem_malloc_cached(1000, 64);
    EXPECT_EQ(header_of(p[5])->total_bytes, 1000u + 64 + 24);
    EXPECT_EQ(rec->live_blocks, blocks + 1);
    mem_free_cached(p[5]);  // handed on to mem_free
    EXPECT_EQ(rec->live_blocks, blocks);
    for (int i = 0; i < 5; ++i) mem_free_cached(p[i]);
    int32_t count = 0;
    const int64_t before = mem_statistics(&count);
    mem_release_thread_buffers();
    int32_t count_after = 0;
    EXPECT_EQ(mem_statistics(&count_after), before - 5 * (1000 + 64));
    EXPECT_EQ(count_after, count - 5);
  });
}

// A thread that ends with a cached buffer handed out leaves its record
// orphaned; the buffer given back by another thread frees it.
TEST(BufferCache, OrphanedRecordFreedByItsLastBuffer) {
  void* buffer = nullptr;
  int32_t id = 0;
  on_thread([&] {
    buffer = mem_malloc_cached(5000, 64);
    void* spare = mem_malloc_cached(7000, 64);
    mem_free_cached(spare);
    id = own_id();
  });
  thread_slot* slot = slot_of_id(id);
  ASSERT_NE(slot, nullptr);
  ASSERT_NE(slot->slot_record.load(), nullptr);
  EXPECT_EQ(slot->slot_record.load()->orphaned, 1);
  EXPECT_EQ(slot->slot_record.load()->cache_count, 2);
  EXPECT_EQ(slot->slot_record.load()->cached_block[1], 0u);  // the spare buffer went back at the thread's end
  // mem_release_all_buffers cannot empty the registry while a record is orphaned.
  const int32_t generation = g_slot_registry.generation;
  mem_release_all_buffers();
  EXPECT_EQ(g_slot_registry.generation, generation);
  ASSERT_NE(slot->slot_record.load(), nullptr);
  mem_free_cached(buffer);
  EXPECT_EQ(slot->slot_record.load(), nullptr);
}

// Two threads give back the last two buffers of one orphaned record at the
// same moment: whichever comes second frees the record, exactly once, and
// neither reads it after that.
TEST(BufferCache, OrphanedRecordFreedOnceUnderRacingReturns) {
  for (int round = 0; round < 50; ++round) {
    void* buffers[2] = {nullptr, nullptr};
    int32_t id = 0;
    on_thread([&] {
      buffers[0] = mem_malloc_cached(3000, 64);
      buffers[1] = mem_malloc_cached(4000, 64);
      id = own_id();
    });
    thread_slot* slot = slot_of_id(id);
    ASSERT_NE(slot, nullptr);
    ASSERT_NE(slot->slot_record.load(), nullptr);
    ASSERT_EQ(slot->slot_record.load()->orphaned, 1);
    std::atomic<int> ready{0};
    auto give_back = [&](void* p) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      mem_free_cached(p);
    };
    std::thread a(give_back, buffers[0]), b(give_back, buffers[1]);
    a.join();
    b.join();
    EXPECT_EQ(slot->slot_record.load(), nullptr);
  }
}

TEST(BufferCache, ReleaseHooksTable) {
  static std::vector<int> order;
  order.clear();
  release_hooks_clear();
  EXPECT_EQ(release_hook_add(nullptr), 1);
  EXPECT_EQ(release_hook_add([] { order.push_back(1); }), 0);
  EXPECT_EQ(release_hook_add([] { order.push_back(2); }), 0);
  EXPECT_EQ(release_hook_add([] { order.push_back(3); }), 1);
  release_hooks_run();
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
  release_hooks_run();  // each hook runs once
  EXPECT_EQ(order.size(), 2u);
  EXPECT_EQ(release_hook_add([] { order.push_back(4); }), 0);
  release_hooks_clear();
  release_hooks_run();
  EXPECT_EQ(order.size(), 2u);
}

TEST(BufferCache, DisabledCacheUsesOrdinaryBlocks) {
  ScopedEnv disable("ZNK_DISABLE_FAST_MM", "1");
  EXPECT_IN_CHILD({
    void* p = mem_malloc_cached(1000, 64);
    CHILD_CHECK(header_of(p)->total_bytes == 1000 + 64 + 24);
    CHILD_CHECK(own_record() && own_record()->cache_count == 0);
    mem_free_cached(p);
    CHILD_CHECK(own_record()->live_blocks == 0);
  });
}
