// The thread-slot registry: one record per thread that uses the memory
// manager, found through the thread's id key, and the per-thread buffer cache
// kept in those records.
#include <immintrin.h>
#include <pthread.h>

#include <cstddef>
#include <cstring>

#include "service/internal.h"
#include "service/service.h"
#include "service/spinlock.h"

// The one registry of thread slots. Slot blocks, the slot count, the generation and the lock words
// all live here and are reached through the alias below.
slot_registry g_slot_registry{};

namespace {

// A cached request above this size skips the per-thread cache and goes to mem_malloc.
constexpr uint64_t kCacheLimit = 134217728;  // 128 MiB
constexpr uint64_t kPage = 4096;

slot_registry& reg = g_slot_registry;

// Serializes creation of slot blocks, so two threads that miss the same block build it only once.
spin_word_t g_block_lock{0};
// Guards the retired totals. These hold the live counts of records that were retired, so
// mem_statistics still counts them after a record is gone.
spin_word_t g_retired_lock{0};
int64_t g_retired_bytes = 0;
int32_t g_retired_blocks = 0;

// Holds at most two hooks, filled in order by release_hook_add.
release_hook_t g_release_hooks[2] = {nullptr, nullptr};
int32_t g_release_hook_count = 0;

// A thread key created at most once, on first need. The lock guards creation, and bit 0 of created
// tells readers the key is usable.
struct key_record {
  pthread_key_t key;
  void (*destructor)(void*);
  spin_word_t lock;
  std::atomic<int32_t> created;  // bit 0
};

// The id key is created before the generation key: at thread exit the
// threads library clears and destroys keys in creation order, so the
// generation is still readable when the id key's destructor runs.
key_record g_id_key{0, thread_exit_release, {0}, {0}};
key_record g_generation_key{0, nullptr, {0}, {0}};

bool key_exists(const key_record& k) { return k.created.load(std::memory_order_acquire) & 1; }

// Double-checked creation: the unlocked test skips the lock once the key exists. If
// pthread_key_create fails, the flag stays clear and a later call tries again.
void key_ensure(key_record* k) {
  if (key_exists(*k)) return;
  spin_guard g(&k->lock);
  if (key_exists(*k)) return;
  if (pthread_key_create(&k->key, k->destructor) != 0) return;
  k->created.store(1, std::memory_order_release);
  // Deletes the key when cleanup_run_all runs.
  cleanup_register(thread_key_delete, k);
}

// Gives 0 both when the key was never created and when this thread stored nothing under it,
// because pthread_getspecific then returns null.
int32_t key_value(const key_record& k) {
  if (!key_exists(k)) return 0;
  return static_cast<int32_t>(reinterpret_cast<uintptr_t>(pthread_getspecific(k.key)));
}

// Steps back from the slot_record field to the thread_slot that contains it.
thread_slot* slot_of(slot_record_t* field) {
  return reinterpret_cast<thread_slot*>(reinterpret_cast<char*>(field) - offsetof(thread_slot, slot_record));
}

thread_slot* block_load(int32_t k) { return __atomic_load_n(&reg.slot_blocks[k], __ATOMIC_ACQUIRE); }

// Lock words of the three ways to hold the registry.
void own_lock(int32_t id) {
  // Ids 1 through kOwnLockSlots each own a lock word at index id-1. On failure the
  // compare-exchange writes the current value into zero, so zero is reset to 0 before each retry.
  std::atomic<int32_t>& w = reg.slot_locks[id - 1].word;
  int32_t zero = 0;
  while (!w.compare_exchange_weak(zero, 1, std::memory_order_acquire)) {
    zero = 0;
    _mm_pause();
  }
}
void own_unlock(int32_t id) { reg.slot_locks[id - 1].word.store(0, std::memory_order_release); }
// Shared holders count in steps of 2, which leaves bit 0 as the exclusive flag. A shared holder
// first announces itself and then waits while that bit is set.
void shared_lock() {
  reg.global_lock.fetch_add(2, std::memory_order_acquire);
  while (reg.global_lock.load(std::memory_order_acquire) & 1) _mm_pause();
}
void shared_unlock() { reg.global_lock.fetch_sub(2, std::memory_order_release); }
bool has_own_lock(int32_t id) { return id >= 1 && id <= kOwnLockSlots; }

// Slots of n entries in a block of whole pages, the block allocator's
// pointer kept just below the slot area for its release.
thread_slot* block_create(int32_t k, int64_t slots) {
  // Rounds the slot area up to whole pages. For example, 1000 bytes of slots become 4096.
  const uint64_t area_bytes = (static_cast<uint64_t>(slots) * sizeof(thread_slot) + kPage - 1) & ~(kPage - 1);
  // The extra page leaves room to page-align the area and to keep the raw pointer below it.
  void* raw = block_alloc(area_bytes + kPage);
  if (!raw) return nullptr;
  // Rounds raw down to a page and adds one page, so the area starts above raw. With raw 0x10010,
  // the area starts at 0x11000 and raw is stored at 0x10FF8.
  const uintptr_t area = (reinterpret_cast<uintptr_t>(raw) & ~(kPage - 1)) + kPage;
  // mem_release_all_buffers reads this word back to free the block.
  reinterpret_cast<void**>(area)[-1] = raw;
  std::memset(reinterpret_cast<void*>(area), 0, area_bytes);
  auto* block = reinterpret_cast<thread_slot*>(area);
  // The release store publishes the zeroed slots to later acquire loads in block_load.
  __atomic_store_n(&reg.slot_blocks[k], block, __ATOMIC_RELEASE);
  return block;
}

// Returns a block if it exists. With kSlotNoBlocks it never creates one, so the caller gets null
// instead. The second load under the lock stops two racing creators.
thread_slot* block_get(int32_t k, int64_t slots, int32_t flags) {
  if (thread_slot* b = block_load(k)) return b;
  if (flags & kSlotNoBlocks) return nullptr;
  spin_guard g(&g_block_lock);
  if (thread_slot* b = block_load(k)) return b;
  return block_create(k, slots);
}

// The slot of an index, its lock token set to the id the caller came with.
slot_record_t* slot_find(int64_t index, int32_t id, int32_t flags) {
  // Indices below kOwnLockSlots sit in block 0.
  if (index < kOwnLockSlots) {
    thread_slot* b = block_get(0, kOwnLockSlots, flags);
    if (!b) return nullptr;
    // The token records which lock thread_slot_release must drop. That lock was chosen from this
    // same id in thread_slot_acquire, even when a new index was handed out.
    b[index].lock_token = id;
    return &b[index].slot_record;
  }
  // Any higher index goes to block lg-9, which holds indices from 2^lg to 2^(lg+1)-1. For example,
  // index 1500 gives lg 10, 1024 slots, block 1 and position 476.
  const int lg = 63 - __builtin_clzll(static_cast<uint64_t>(index));
  const int64_t slots = int64_t{1} << lg;
  return thread_slot_block(lg - 9, slots, index - slots, id, flags);
}

// Calls f(slot_record field) for every slot in index order up to slot_count,
// skipping missing blocks.
template <class F>
void walk_slots(F f) {
  // The count is read once, so slots added during the walk are not visited.
  const int64_t count = reg.slot_count.load(std::memory_order_acquire);
  if (thread_slot* b = block_load(0))
    for (int64_t i = 0; i < count && i < kOwnLockSlots; ++i) f(&b[i].slot_record);
  for (int32_t k = 1; k < kSlotBlocks; ++k) {
    const int64_t first = int64_t{1} << (k + 9);
    // Block k starts at 2^(k+9). Once that start reaches the count, no later block holds a counted
    // slot.
    if (first >= count) break;
    thread_slot* b = block_load(k);
    if (!b) continue;
    for (int64_t i = first; i < count && i < 2 * first; ++i) f(&b[i - first].slot_record);
  }
}

// Moves the thread's live counts into the retired totals and zeroes them, so a second retire adds
// nothing.
void retire(thread_record* t) {
  spin_guard g(&g_retired_lock);
  g_retired_bytes += t->live_bytes;
  g_retired_blocks += t->live_blocks;
  t->live_bytes = 0;
  t->live_blocks = 0;
}

void entry_clear(thread_record* t, int32_t i) {
  t->cached_block[i] = t->user_ptr[i] = t->requested_bytes[i] = t->capacity_bytes[i] = t->in_use[i] = 0;
}

// Gives back every cached block not handed out (the statistics lose them);
// true when some entry is still handed out.
bool release_free_entries(thread_record* t) {
  // Entries with a zero cached_block are empty and are skipped.
  bool in_use = false;
  int64_t bytes = 0;
  int32_t blocks = 0;
  for (int32_t i = 0; i < t->cache_count; ++i) {
    if (!t->cached_block[i]) continue;
    if (t->in_use[i]) {
      in_use = true;
      continue;
    }
    block_free(reinterpret_cast<void*>(t->cached_block[i]));
    bytes += static_cast<int64_t>(t->capacity_bytes[i]);
    ++blocks;
    entry_clear(t, i);
  }
  // Lowers the peak statistics by what was freed.
  peak_stats_add(-bytes, -blocks);
  return in_use;
}

// a must be a power of two. For example, round_up(0x1010, 64) gives 0x1040.
inline uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

// Hands out entry i with a new block of need bytes.
void* entry_fill(thread_record* t, int32_t i, uint64_t size, uint64_t need, int32_t alignment) {
  void* block = block_alloc(need);
  // The entry is marked in use before the null check. The appending caller clears the mark when
  // the allocation fails.
  t->in_use[i] = 1;
  if (!block) return nullptr;
  t->cached_block[i] = reinterpret_cast<uint64_t>(block);
  t->requested_bytes[i] = size;
  t->capacity_bytes[i] = need;
  // need carries a bytes of slack, so the aligned pointer plus size stays inside the block. From a
  // block at 0x1010 with a of 64, the user pointer is 0x1040, 48 bytes in.
  t->user_ptr[i] = round_up(t->cached_block[i], static_cast<uint64_t>(alignment));
  peak_stats_add(static_cast<int64_t>(need), 1);
  return reinterpret_cast<void*>(t->user_ptr[i]);
}

// The packed ids hold the slot id in the low 32 bits and the generation in the high 32 bits.
uint64_t ids_of_caller(int32_t* id, int32_t* generation) {
  const uint64_t ids = thread_ids_get();
  *id = static_cast<int32_t>(ids & 0xFFFFFFFFu);
  *generation = static_cast<int32_t>(ids >> 32);
  return ids;
}

}  // namespace

void registry_lock_exclusive() {
  int32_t zero = 0;
  // The compare-exchange from 0 succeeds only when no shared holder and no writer is present.
  // Every exclusive locker takes this word first, so they cannot deadlock on the slot locks that
  // follow.
  while (!reg.global_lock.compare_exchange_weak(zero, 1, std::memory_order_acquire)) {
    zero = 0;
    _mm_pause();
  }
  // Taking every own lock shuts out threads that hold the registry through their own slot.
  for (int32_t i = 0; i < kOwnLockSlots; ++i) {
    std::atomic<int32_t>& w = reg.slot_locks[i].word;
    zero = 0;
    while (!w.compare_exchange_weak(zero, 1, std::memory_order_acquire)) {
      zero = 0;
      _mm_pause();
    }
  }
}

void registry_unlock_exclusive() {
  for (int32_t i = 0; i < kOwnLockSlots; ++i) reg.slot_locks[i].word.store(0, std::memory_order_release);
  // Subtracting 1 clears the exclusive bit and lets shared holders go on.
  reg.global_lock.fetch_sub(1, std::memory_order_release);
}

slot_record_t* thread_slot_acquire(int32_t id, int32_t generation, int32_t flags) {
  // The lock is chosen from the caller's incoming id.
  const bool exclusive = flags & kSlotExclusive;
  if (exclusive)
    registry_lock_exclusive();
  else if (has_own_lock(id))
    own_lock(id);
  else
    shared_lock();

  slot_record_t* rec = nullptr;
  int64_t index = -1;
  // An id of 0 means the thread never got a slot. A generation that does not match means the
  // registry was emptied after the ids were stored, so the old id is stale.
  if (id == 0 || generation != reg.generation) {
    if (flags & kSlotCreate) {
      // Slot ids are index+1, which keeps 0 free to mean no slot.
      index = reg.slot_count.fetch_add(1, std::memory_order_acq_rel);
      thread_ids_store(static_cast<int32_t>(index + 1), reg.generation);
    }
  } else {
    index = static_cast<int64_t>(id) - 1;
  }
  // Without kSlotCreate, a new or stale thread keeps index -1 and gets null here.
  if (index >= 0 && index < reg.slot_count.load(std::memory_order_acquire)) rec = slot_find(index, id, flags);
  if (rec) {
    // The record is allocated lazily and zeroed. If that allocation fails, the slot is still
    // returned with no record, so callers check record_of.
    if (!record_of(rec) && (flags & kSlotCreate)) {
      if (auto* t = static_cast<thread_record*>(block_alloc(sizeof(thread_record)))) {
        std::memset(t, 0, sizeof *t);
        record_publish(rec, t);
      }
    }
    // Returns with the lock held. The caller must pass the slot to thread_slot_release.
    return rec;
  }
  // On failure, the lock is dropped here.
  if (exclusive)
    registry_unlock_exclusive();
  else if (has_own_lock(id))
    own_unlock(id);
  else
    shared_unlock();
  return nullptr;
}

// position counts from the block's first index.
slot_record_t* thread_slot_block(int32_t block, int64_t slots, int64_t position, int32_t id, int32_t flags) {
  thread_slot* b = block_get(block, slots, flags);
  if (!b) return nullptr;
  b[position].lock_token = id;
  return &b[position].slot_record;
}

void thread_slot_release(slot_record_t* slot) {
  // The token left by slot_find picks the lock to release.
  const int32_t token = slot_of(slot)->lock_token;
  if (has_own_lock(token))
    own_unlock(token);
  else
    shared_unlock();
}

// Each id is 0 when its key is missing or the thread stored nothing.
uint64_t thread_ids_get() {
  key_ensure(&g_id_key);
  key_ensure(&g_generation_key);
  const auto id = static_cast<uint32_t>(key_value(g_id_key));
  const auto generation = static_cast<uint32_t>(key_value(g_generation_key));
  return (static_cast<uint64_t>(generation) << 32) | id;
}

void thread_ids_store(int32_t id, int32_t generation) {
  key_ensure(&g_id_key);
  key_ensure(&g_generation_key);
  // If a key could not be created, nothing is stored, and the thread looks new on its next call.
  if (key_exists(g_id_key))
    pthread_setspecific(g_id_key.key, reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<uint32_t>(id))));
  if (key_exists(g_generation_key))
    pthread_setspecific(g_generation_key.key,
                        reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<uint32_t>(generation))));
}

// The counts are dropped when the slot or its record cannot be had.
void thread_charge(int64_t bytes, int32_t blocks) {
  int32_t id, generation;
  ids_of_caller(&id, &generation);
  slot_record_t* rec = thread_slot_acquire(id, generation, kSlotCreate);
  if (!rec) return;
  if (thread_record* t = record_of(rec)) {
    t->live_bytes += bytes;
    t->live_blocks += blocks;
  }
  thread_slot_release(rec);
}

// Runs as the id key's destructor at thread exit, with the id value the thread stored.
void thread_exit_release(void* id_value) {
  const auto id = static_cast<int32_t>(reinterpret_cast<uintptr_t>(id_value));
  const int32_t generation = key_value(g_generation_key);
  mem_init();
  // Exclusive, because the record may be freed.
  registry_lock_exclusive();
  if (id != 0 && generation == reg.generation && id <= reg.slot_count.load()) {
    // kSlotNoBlocks keeps a thread exit from creating a slot block.
    slot_record_t* rec = slot_find(static_cast<int64_t>(id) - 1, id, kSlotNoBlocks);
    // A record with buffers still handed out survives as an orphan. Its last buffer returned
    // through mem_free_cached frees it.
    if (rec && record_of(rec)) thread_record_release(rec, kRecordRetire | kRecordOrphan);
  }
  registry_unlock_exclusive();
}

void thread_key_delete(void* key) {
  auto* k = static_cast<key_record*>(key);
  if (!key_exists(*k)) return;
  // The flag is cleared first, so key_exists reports the key as gone.
  k->created.store(0, std::memory_order_release);
  pthread_key_delete(k->key);
}

// Returns 1 only when the record itself was freed. The slot is then emptied and its counts
// retired.
int32_t thread_record_release(slot_record_t* slot, int32_t flags) {
  thread_record* t = record_of(slot);
  const bool in_use = release_free_entries(t);
  if (!in_use) {
    // Every entry was cleared above, so the cache can start over.
    t->cache_count = 0;
    if (flags & kRecordRetire) {
      retire(t);
      record_clear(slot);
      block_free(t);
      return 1;
    }
  }
  // The record stays. Its counts move to the retired totals, and the orphan mark lets the last
  // free of a buffer finish the release.
  if (flags & kRecordOrphan) {
    retire(t);
    t->orphaned = 1;
  }
  return 0;
}

int64_t retired_bytes() {
  spin_guard g(&g_retired_lock);
  return g_retired_bytes;
}

int32_t retired_blocks() {
  spin_guard g(&g_retired_lock);
  return g_retired_blocks;
}

void* mem_malloc_cached(uint64_t size, int32_t alignment) {
  if (size == 0) return nullptr;
  mem_init();
  // A positive mem_read_env result turns the cache off.
  if (mem_read_env() > 0 || size > kCacheLimit) return mem_malloc(size, alignment);
  int32_t id, generation;
  ids_of_caller(&id, &generation);
  slot_record_t* rec = thread_slot_acquire(id, generation, kSlotCreate);
  if (!rec) return mem_malloc(size, alignment);
  thread_record* t = record_of(rec);
  if (!t) {
    thread_slot_release(rec);
    return mem_malloc(size, alignment);
  }
  const int32_t a = alignment_rule(alignment);
  // Capacity is compared against the size plus alignment slack, matching entry_fill.
  const uint64_t need = size + static_cast<uint64_t>(a);
  // Only free entries are considered. exact is the first equal capacity, above is the smallest
  // larger one, and below is the first smaller one. With free capacities 100, 300 and 200 and a
  // need of 150, above ends at the 200 entry and below at the 100 entry.
  int32_t exact = -1, below = -1, above = -1;
  for (int32_t i = 0; i < t->cache_count; ++i) {
    if (t->in_use[i]) continue;
    const uint64_t capacity = t->capacity_bytes[i];
    if (capacity == need) {
      exact = i;
      break;
    }
    if (capacity < need) {
      if (below < 0) below = i;
    } else if (above < 0 || capacity < t->capacity_bytes[above]) {
      above = i;
    }
  }
  const int32_t taken = exact >= 0 ? exact : above;
  void* p = nullptr;
  if (taken >= 0) {
    t->in_use[taken] = 1;
    t->requested_bytes[taken] = size;
    // A reused block is re-aligned, since this request's alignment may differ. Its capacity stays
    // as it was.
    t->user_ptr[taken] = round_up(t->cached_block[taken], static_cast<uint64_t>(a));
    p = reinterpret_cast<void*>(t->user_ptr[taken]);
  } else if (t->cache_count < kCacheEntries) {
    p = entry_fill(t, t->cache_count, size, need, a);
    if (p) ++t->cache_count;
    else t->in_use[t->cache_count] = 0;
  } else if (below >= 0) {
    block_free(reinterpret_cast<void*>(t->cached_block[below]));
    peak_stats_add(-static_cast<int64_t>(t->capacity_bytes[below]), -1);
    entry_clear(t, below);
    p = entry_fill(t, below, size, need, a);
  } else {
    thread_slot_release(rec);
    return mem_malloc(size, alignment);
  }
  thread_slot_release(rec);
  return p;
}

void mem_free_cached(void* p) {
  if (!p) return;
  mem_init();
  if (mem_read_env() > 0) {
    mem_free(p);
    return;
  }
  int32_t id, generation;
  ids_of_caller(&id, &generation);
  slot_record_t* rec = thread_slot_acquire(id, generation, kSlotCreate);
  if (!rec) return;
  const auto target = reinterpret_cast<uint64_t>(p);
  if (thread_record* own = record_of(rec)) {
    // The caller's own buffers are searched first, under its own lock.
    for (int32_t i = 0; i < own->cache_count; ++i)
      if (own->user_ptr[i] == target) {
        // The buffer stays cached for reuse. It is only marked free.
        own->in_use[i] = 0;
        thread_slot_release(rec);
        return;
      }
  }
  // Another thread's buffer: read its entries under our own lock only; no
  // record is freed while we hold it, since that needs the exclusive lock.
  slot_record_t* match = nullptr;
  walk_slots([&](slot_record_t* slot) {
    thread_record* t = record_of(slot);
    if (match || !t) return;
    for (int32_t i = 0; i < t->cache_count; ++i)
      if (t->user_ptr[i] == target) {
        t->in_use[i] = 0;
        match = slot;
        return;
      }
  });
  // The snapshot lets the exclusive section below notice that the registry was emptied.
  const int32_t walked_generation = reg.generation;
  // Read while our lock still keeps the record alive: once it is released,
  // another thread may free an orphaned record through its last buffer.
  const bool orphaned = match && record_of(match)->orphaned;
  thread_slot_release(rec);
  // A pointer found in no cache came from mem_malloc.
  if (!match) {
    mem_free(p);
    return;
  }
  if (!orphaned) return;
  registry_lock_exclusive();
  // The registry may have been emptied since the walk.
  if (reg.generation == walked_generation && record_of(match) && record_of(match)->orphaned)
    thread_record_release(match, kRecordRetire);
  registry_unlock_exclusive();
}

void mem_release_thread_buffers() {
  // Nothing to release until some call has created the id key.
  if (!key_exists(g_id_key)) return;
  mem_init();
  int32_t id, generation;
  ids_of_caller(&id, &generation);
  // Without kSlotCreate, a thread that has no slot gets null and returns.
  slot_record_t* rec = thread_slot_acquire(id, generation, kSlotNoBlocks);
  if (!rec) return;
  if (thread_record* t = record_of(rec))
    if (!release_free_entries(t)) t->cache_count = 0;
  thread_slot_release(rec);
}

void mem_release_all_buffers() {
  // Each hook runs once, and the hook list is empty afterwards.
  release_hooks_run();
  mem_init();
  registry_lock_exclusive();
  bool complete = true;
  walk_slots([&](slot_record_t* slot) {
    const thread_record* t = record_of(slot);
    if (!t) return;
    // Orphaned records, and records with a buffer still handed out, keep the registry from being
    // emptied.
    if (t->orphaned)
      complete = false;
    else if (thread_record_release(slot, kRecordRetire) == 0)
      complete = false;
  });
  // Only when every record was freed are the slot blocks freed. Bumping the generation then makes
  // every thread's stored ids stale, and slot indices restart from 0.
  if (complete) {
    for (int32_t k = 0; k < kSlotBlocks; ++k) {
      thread_slot* b = block_load(k);
      if (!b) continue;
      block_free(reinterpret_cast<void**>(b)[-1]);
      __atomic_store_n(&reg.slot_blocks[k], nullptr, __ATOMIC_RELEASE);
    }
    ++reg.generation;
    reg.slot_count.store(0, std::memory_order_release);
  }
  registry_unlock_exclusive();
}

int64_t mem_statistics(int32_t* blocks) {
  // A null blocks pointer gives 0 and no statistics.
  if (!blocks) return 0;
  registry_lock_exclusive();
  int64_t bytes = 0;
  int32_t count = 0;
  walk_slots([&](slot_record_t* slot) {
    const thread_record* t = record_of(slot);
    if (!t) return;
    bytes += t->live_bytes;
    count += t->live_blocks;
    // Cached buffers count at full capacity, whether handed out or not.
    for (int32_t i = 0; i < t->cache_count; ++i)
      if (t->cached_block[i]) {
        ++count;
        bytes += static_cast<int64_t>(t->capacity_bytes[i]);
      }
  });
  registry_unlock_exclusive();
  *blocks = count + retired_blocks();
  return bytes + retired_bytes();
}

int32_t release_hook_add(release_hook_t hook) {
  // Returns 1 for a null hook or when two are already stored, and 0 once stored.
  if (!hook || g_release_hook_count >= 2) return 1;
  g_release_hooks[g_release_hook_count++] = hook;
  return 0;
}

void release_hooks_run() {
  // Hooks run newest first. Each is removed before it runs.
  while (g_release_hook_count > 0) {
    release_hook_t hook = g_release_hooks[--g_release_hook_count];
    if (hook) hook();
  }
}

void release_hooks_clear() {
  g_release_hooks[0] = g_release_hooks[1] = nullptr;
  g_release_hook_count = 0;
}
