// Spin locks of the service layer. Every lock here is a 32-bit word, 0 free,
// 1 held. Neither fair nor re-entrant: a thread that takes a lock it holds
// spins forever, so nothing that runs under one of these locks may reach an
// allocation path that takes the same lock (hence the C library's malloc is
// never routed through the memory manager).
#pragma once
#include <atomic>
#include <cstdint>

using spin_word_t = std::atomic<int32_t>;

// One attempt: a plain load first, so a held word costs no locked operation.
int32_t spin_try_lock(spin_word_t* word);
// Test, then compare-and-swap; 5000 rounds with the pause hint, then a yield
// before every further try, without limit.
void spin_lock(spin_word_t* word);
// Stores 0; does not check who holds the lock.
void spin_unlock(spin_word_t* word);
int32_t yield_cpu();
// Compare-and-swap of a 64-bit word; returns the word's previous value.
uint64_t atomic_cas_ptr(std::atomic<uint64_t>* word, const uint64_t* expected, const uint64_t* desired);

// Held for the life of one scope.
class spin_guard {
 public:
  explicit spin_guard(spin_word_t* w) : w_(w) { spin_lock(w_); }
  ~spin_guard() { spin_unlock(w_); }
  spin_guard(const spin_guard&) = delete;
  spin_guard& operator=(const spin_guard&) = delete;

 private:
  spin_word_t* w_;
};
