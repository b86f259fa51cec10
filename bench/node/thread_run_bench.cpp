// Round trip of an empty KRT_thread_run (post to every worker, run on the
// main thread, wait) for 2 to 8 threads, against the limit of one cache-line
// ping-pong between two bound threads measured in the same run.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "driver/global.h"
#include "driver/report.h"
#include "node/node.h"

namespace {

constexpr int kRounds = 5000;
constexpr int kBatches = 5;

void empty_task(int32_t, int32_t, int32_t, void*) {}

void bind_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// Median over batches of the time per round, in seconds.
template <typename Round>
double median_round(Round round) {
  std::vector<double> t;
  for (int b = 0; b < kBatches; ++b) {
    double t0 = KRT_timer_walltime();
    for (int i = 0; i < kRounds; ++i) round();
    t.push_back((KRT_timer_walltime() - t0) / kRounds);
  }
  std::sort(t.begin(), t.end());
  return t[kBatches / 2];
}

// One word bounced between the main thread (on cpu_a) and a partner (cpu_b).
double ping_pong(int cpu_a, int cpu_b) {
  alignas(64) std::atomic<int64_t> word{0};
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    bind_to(cpu_b);
    for (int64_t seen = 1;; seen += 2) {
      while (word.load(std::memory_order_acquire) != seen)
        if (stop.load(std::memory_order_relaxed)) return;
      word.store(seen + 1, std::memory_order_release);
    }
  });
  bind_to(cpu_a);
  int64_t v = 0;
  double t = median_round([&] {
    word.store(++v, std::memory_order_release);
    while (word.load(std::memory_order_acquire) != v + 1) {
    }
    ++v;
  });
  stop = true;
  partner.join();
  return t;
}

}  // namespace

int main() {
  std::strcpy(KRT_global.host_name, "bench");
  KRT_global_init();
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof allowed, &allowed);
  int32_t cores = std::min<int32_t>({KRT_global.nthreads, CPU_COUNT(&allowed), 8});
  const int32_t table_size = KRT_global.nthreads;
  if (cores < 2) {
    KRT_print(1, "thread_run round trip: needs 2 cores, this process may use %d\n", cores);
    return 0;
  }
  double limit = ping_pong(KRT_global.core_table[0].cpu, KRT_global.core_table[1].cpu);
  KRT_print(1, "cache-line ping-pong (limit)          %8.3f us\n", limit * 1e6);
  for (int32_t T = 2; T <= cores; ++T) {
    KRT_global.nthreads = T;
    for (int32_t i = 0; i < table_size; ++i) KRT_global.core_table[i].taken = 0;
    KRT_bind_to_next_core();
    KRT_pdupdate();
    for (int i = 0; i < 1000; ++i) KRT_thread_run(empty_task, nullptr);
    double t = median_round([] { KRT_thread_run(empty_task, nullptr); });
    KRT_thread_stop();
    KRT_print(1, "empty KRT_thread_run, %d threads      %8.3f us  %6.2f x limit\n", T, t * 1e6,
              t / limit);
  }
  KRT_global.nthreads = table_size;
  KRT_global_free();
  return 0;
}
