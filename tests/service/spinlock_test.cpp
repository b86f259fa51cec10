#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "service/spinlock.h"

TEST(SpinLock, TryLockAndUnlockTable) {
  struct Row {
    int32_t start;
    int32_t try_result;  // -1: unlock instead of trying
    int32_t after;
  };
  const Row rows[] = {
      {0, 1, 1},   // free word: taken
      {1, 0, 1},   // held word: not taken, left held
      {0, -1, 0},  // unlocking a free word leaves it free
      {1, -1, 0},
  };
  for (const Row& r : rows) {
    spin_word_t w{r.start};
    if (r.try_result >= 0)
      EXPECT_EQ(spin_try_lock(&w), r.try_result) << r.start;
    else
      spin_unlock(&w);
    EXPECT_EQ(w.load(), r.after) << r.start;
  }
}

TEST(SpinLock, CompareAndSwapWord) {
  std::atomic<uint64_t> word{5};
  uint64_t expected = 4, desired = 9;
  EXPECT_EQ(atomic_cas_ptr(&word, &expected, &desired), 5u);  // no match: unchanged
  EXPECT_EQ(word.load(), 5u);
  expected = 5;
  EXPECT_EQ(atomic_cas_ptr(&word, &expected, &desired), 5u);
  EXPECT_EQ(word.load(), 9u);
  EXPECT_EQ(yield_cpu(), 0);
}

// Eight threads add under one lock; more threads than cores here reach the
// yielding phase.
TEST(SpinLock, ExcludesUnderContention) {
  spin_word_t lock{0};
  int64_t counter = 0;
  constexpr int kThreads = 8, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        spin_guard g(&lock);
        int64_t v = counter;
        counter = v + 1;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
  EXPECT_EQ(lock.load(), 0);
}
