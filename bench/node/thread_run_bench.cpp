// Round trip of an empty KRT_thread_run (post to every worker, run on the
// main thread, wait) for 2 to 8 threads, against the limit of one cache-line
// ping-pong between two bound threads measured in the same run. The median
// shows what other load on the CPUs costs, the best batch the pool itself.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "base/global.h"
#include "base/report.h"
#include "node/node.h"

namespace {

constexpr int kRounds = 5000;
constexpr int kBatches = 5;
constexpr double kBatchSeconds = 0.2;  // a loaded machine still ends soon

void empty_task(int32_t, int32_t, int32_t, void*) {}

void bind_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

struct timing_t {
  double median, best;  // seconds per round over the batches
};

// Batches of up to kRounds rounds, each cut short after kBatchSeconds.
template <typename Round>
timing_t time_rounds(Round round) {
  std::vector<double> t;
  for (int b = 0; b < kBatches; ++b) {
    double t0 = KRT_timer_walltime(), t1 = t0;
    int i = 0;
    while (i < kRounds && t1 - t0 < kBatchSeconds) {
      round();
      if (++i % 64 == 0) t1 = KRT_timer_walltime();
    }
    t1 = KRT_timer_walltime();
    t.push_back((t1 - t0) / i);
  }
  std::sort(t.begin(), t.end());
  return timing_t{t[kBatches / 2], t[0]};
}

// One word bounced between the main thread (on cpu_a) and a partner (cpu_b).
timing_t ping_pong(int cpu_a, int cpu_b) {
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
  timing_t t = time_rounds([&] {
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
  timing_t limit = ping_pong(KRT_global.core_table[0].cpu, KRT_global.core_table[1].cpu);
  KRT_print(1, "cache-line ping-pong (limit)      median %9.3f us  best %9.3f us\n",
            limit.median * 1e6, limit.best * 1e6);
  for (int32_t T = 2; T <= cores; ++T) {
    KRT_global.nthreads = T;
    for (int32_t i = 0; i < table_size; ++i) KRT_global.core_table[i].taken = 0;
    KRT_bind_to_next_core();
    KRT_pdupdate();
    for (int i = 0; i < 1000; ++i) KRT_thread_run(empty_task, nullptr);
    timing_t t = time_rounds([] { KRT_thread_run(empty_task, nullptr); });
    KRT_thread_stop();
    KRT_print(1,
              "empty KRT_thread_run, %d threads  median %9.3f us  best %9.3f us  %7.2f x limit\n",
              T, t.median * 1e6, t.best * 1e6, t.median / limit.median);
  }
  KRT_global.nthreads = table_size;
  KRT_global_free();
  return 0;
}
