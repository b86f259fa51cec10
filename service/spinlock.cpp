/*
 * Spin lock on a 32-bit word, taken with an acquire compare-and-swap and freed with a release
 * store, plus a yield wrapper and a 64-bit compare-and-swap helper.
 */
#include "service/spinlock.h"

#include <immintrin.h>
#include <sched.h>

int32_t spin_try_lock(spin_word_t* word) {
  if (word->load(std::memory_order_relaxed) != 0) return 0;
  int32_t expected = 0;
  return word->compare_exchange_strong(expected, 1, std::memory_order_acquire) ? 1 : 0;
}

void spin_lock(spin_word_t* word) {
  if (spin_try_lock(word)) return;
  for (int round = 0; round < 5000; ++round) {
    _mm_pause();
    if (spin_try_lock(word)) return;
  }
  for (;;) {
    sched_yield();
    if (spin_try_lock(word)) return;
  }
}

void spin_unlock(spin_word_t* word) { word->store(0, std::memory_order_release); }

int32_t yield_cpu() { return sched_yield(); }

uint64_t atomic_cas_ptr(std::atomic<uint64_t>* word, const uint64_t* expected, const uint64_t* desired) {
  // compare_exchange_strong overwrites old only on failure, so old ends as the word's prior value
  // either way.
  uint64_t old = *expected;
  word->compare_exchange_strong(old, *desired);
  return old;
}
