// Records and helpers shared by the service layer's own files (and its
// tests); nothing above the layer includes this.
#pragma once
#include <atomic>
#include <cstdint>

constexpr int32_t kExitLoadFailed = 2;
constexpr int32_t kExitRegistryFull = 3;

// The working directory recorded at load time, with a trailing slash.
const char* load_time_directory();
// Pairs in the cleanup registry now.
int32_t cleanup_count();

// ---------------------------------------------------------------------------
// Memory manager.

// Just below every block of mem_malloc, mem_calloc and mem_realloc.
struct allocation_header_t {
  void* raw_block;       // start of the block allocator's block
  uint64_t total_bytes;  // size + alignment + 24
  int32_t alignment;     // effective alignment
};
static_assert(sizeof(allocation_header_t) == 24);

// The first 32 bytes of every block of the block allocator.
struct hbm_block_header {
  void* block_start;
  int32_t is_hbm;        // 1 high-bandwidth memory, 0 malloc
  uint64_t block_bytes;  // size asked + 32
  uint64_t page_bytes;   // 2097152 with 2 MiB pages, else 4096
};
static_assert(sizeof(hbm_block_header) == 32);

// A power of two of at least 64 is kept; anything else becomes 64.
constexpr int32_t alignment_rule(int32_t alignment) {
  return (alignment >= 64 && (alignment & (alignment - 1)) == 0) ? alignment : 64;
}

inline allocation_header_t* header_of(void* p) { return static_cast<allocation_header_t*>(p) - 1; }
inline hbm_block_header* block_header_of(void* q) { return static_cast<hbm_block_header*>(q) - 1; }

void* hbm_block_alloc(uint64_t size);
void* hbm_block_realloc(void* q, uint64_t size);
void hbm_block_free(void* q);
void* hbm_open_library(const char* prefix);
int32_t loader_probe();

// The manager's three block primitives, bound by mem_init.
void* block_alloc(uint64_t size);
void* block_realloc(void* q, uint64_t size);
void block_free(void* q);

// AVX-512 features the high-bandwidth path needs, probed once with CPUID.
enum : uint32_t { kFeatureF = 1, kFeatureER = 2, kFeaturePF = 4, kFeatureCD = 8 };
uint32_t manycore_features();
int32_t hbm_available();

// ---------------------------------------------------------------------------
// Thread-slot registry.
constexpr int32_t kCacheEntries = 5;
constexpr int32_t kOwnLockSlots = 1024;
constexpr int32_t kSlotBlocks = 54;

struct thread_record {
  uint64_t cached_block[kCacheEntries];
  uint64_t user_ptr[kCacheEntries];
  uint64_t requested_bytes[kCacheEntries];
  uint64_t capacity_bytes[kCacheEntries];
  uint64_t in_use[kCacheEntries];
  int32_t cache_count;
  int32_t live_blocks;
  int64_t live_bytes;
  int32_t orphaned;
};

// A slot's record pointer. Protocol:
// - publish: the slot's own thread stores a new, cleared record with release
//   ordering, holding its own (or the shared) lock;
// - clear: the record is freed and the pointer set to null only under the
//   exclusive lock, which no walker or owner holds at the same time;
// - record_of: every read is an acquire load. The owner and exclusive
//   holders read under their lock; the slot walk of mem_free_cached reads
//   other threads' slots under its own lock only, so it needs the acquire to
//   see a record published by another thread cleared, and it may rely on
//   the record staying alive while it holds that lock.
using slot_record_t = std::atomic<thread_record*>;
inline thread_record* record_of(const slot_record_t* slot) { return slot->load(std::memory_order_acquire); }
inline void record_publish(slot_record_t* slot, thread_record* t) { slot->store(t, std::memory_order_release); }
inline void record_clear(slot_record_t* slot) { slot->store(nullptr, std::memory_order_release); }

struct thread_slot {
  int32_t lock_token;  // the id the current holder came with
  int32_t unused;
  slot_record_t slot_record;
  char rest[48];
};
static_assert(sizeof(thread_slot) == 64);
static_assert(sizeof(slot_record_t) == sizeof(thread_record*));

struct alignas(64) slot_lock_line {
  std::atomic<int32_t> word;
};

// Locking protocol. A thread with id 1 .. 1024 takes its own slot lock word
// (slot_locks[id - 1]) and nothing else; a thread with id 0 or above 1024
// holds the registry shared by adding 2 to global_lock and waiting while bit
// 0 is set. An exclusive holder sets global_lock from 0 to 1 (so no shared
// holder remains) and then takes all 1024 slot words in index order, so it
// waits for every thread inside a per-thread update. slot_count grows by an
// atomic fetch-and-add and is reset only under the exclusive lock, as is
// generation.
struct slot_registry {
  int64_t slot_size = 56;  // bytes of a slot after its lock-token word
  int32_t generation;
  std::atomic<int32_t> slot_count;
  thread_slot* slot_blocks[kSlotBlocks];
  std::atomic<int32_t> global_lock;
  slot_lock_line slot_locks[kOwnLockSlots];
};

extern slot_registry g_slot_registry;

enum : int32_t { kSlotCreate = 1, kSlotExclusive = 2, kSlotNoBlocks = 4 };
enum : int32_t { kRecordRetire = 1, kRecordOrphan = 2 };

slot_record_t* thread_slot_acquire(int32_t id, int32_t generation, int32_t flags);
slot_record_t* thread_slot_block(int32_t block, int64_t slots, int64_t position, int32_t id, int32_t flags);
void thread_slot_release(slot_record_t* slot);
uint64_t thread_ids_get();
void thread_ids_store(int32_t id, int32_t generation);
void thread_exit_release(void* id_value);
void thread_key_delete(void* key_record);
int32_t thread_record_release(slot_record_t* slot, int32_t flags);
void registry_lock_exclusive();
void registry_unlock_exclusive();

// Charges the calling thread's record with a change of bytes and blocks.
void thread_charge(int64_t bytes, int32_t blocks);
// Retired totals (bytes, blocks) taken over from ended or orphaned records.
int64_t retired_bytes();
int32_t retired_blocks();
