// Views of the memory manager's records for its tests.
#pragma once
#include "service/internal.h"

// The calling thread's record, or null.
inline thread_record* own_record() {
  const uint64_t ids = thread_ids_get();
  slot_record_t* rec =
      thread_slot_acquire(static_cast<int32_t>(ids & 0xFFFFFFFFu), static_cast<int32_t>(ids >> 32), 0);
  if (!rec) return nullptr;
  thread_record* t = record_of(rec);
  thread_slot_release(rec);
  return t;
}

inline int32_t own_id() { return static_cast<int32_t>(thread_ids_get() & 0xFFFFFFFFu); }

// The slot of an id of the current generation, or null when its block is
// missing.
inline thread_slot* slot_of_id(int32_t id) {
  const int64_t index = id - 1;
  if (index < kOwnLockSlots) return g_slot_registry.slot_blocks[0] ? &g_slot_registry.slot_blocks[0][index] : nullptr;
  const int lg = 63 - __builtin_clzll(static_cast<uint64_t>(index));
  thread_slot* block = g_slot_registry.slot_blocks[lg - 9];
  return block ? &block[index - (int64_t{1} << lg)] : nullptr;
}
