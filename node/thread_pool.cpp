// The update-thread pool: the main thread hands one task at a time to every
// worker through two alternating mailbox buffers, without a lock.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "base/global.h"
#include "base/report.h"
#include "node/internal.h"
#include "node/node.h"
#include "service/service.h"

namespace {

constexpr const char* kSourceName = "KRT_thread";
constexpr uint64_t kStopMark = ~uint64_t{0};

struct KRT_thread_item_t {
  KRT_thread_task_t fn;
  void* arg;
};

using mailbox_t = std::atomic<uint64_t>;

// Concurrency protocol of the pool.
//
// slots[b][k] is worker k's mailbox word in buffer b; it has one writer at a
// time. The main thread posts into an idle word (0): the address of
// items[b][k], or the stop mark (all ones). Only worker k completes it, by
// storing 0 once the task has returned. The main thread writes items[b][k]
// before posting, so a worker that sees the address sees the item; a wait
// that sees every word of a buffer at 0 sees every effect of those tasks.
// Buffers alternate 0, 1, 0, ...: post and wait advance on the main thread,
// each worker advances its own index after each task, so a second post can
// go out while the first is still running.
//
// starting is the start handshake: the main thread posts 1 before creating a
// worker; the worker completes it (stores 0) once it has bound itself and
// marked its core-table entry taken, and only then is the next worker
// created, so workers take entries 1, 2, ... in order.
//
// post and complete are release stores, ready and look acquire loads.
struct KRT_thread_pool_t {
  KRT_thread_item_t* items[2];
  int32_t post;
  mailbox_t* slots[2];
  int32_t wait;
  pthread_t* threads;
  std::atomic<int32_t> starting;
};

KRT_thread_pool_t pool;

template <typename W, typename V>
void post(W& word, V value) {
  word.store(value, std::memory_order_release);
}
template <typename W>
void complete(W& word) {
  word.store(0, std::memory_order_release);
}
template <typename W>
bool ready(const W& word) {
  return word.load(std::memory_order_acquire) == 0;
}
uint64_t look(const mailbox_t& word) { return word.load(std::memory_order_acquire); }

int32_t next(int32_t b) { return 1 - b; }

void* pool_alloc(uint64_t bytes, int line) { return node_alloc(bytes, kSourceName, line); }

mailbox_t* alloc_slots(int32_t workers) {
  auto* raw = pool_alloc((uint64_t)workers * sizeof(mailbox_t), 151);
  return new (raw) mailbox_t[workers];
}

void post_to_workers(KRT_thread_task_t fn, void* arg, int32_t T) {
  if (T >= 2) {
    int32_t b = pool.post;
    for (int32_t k = 0; k < T - 1; ++k) pool.items[b][k] = KRT_thread_item_t{fn, arg};
    for (int32_t k = 0; k < T - 1; ++k)
      post(pool.slots[b][k], reinterpret_cast<uint64_t>(&pool.items[b][k]));
  }
  pool.post = next(pool.post);
}

void wait_for_workers(int32_t T) {
  if (T >= 2) {
    int32_t b = pool.wait;
    // The workers run on their own CPUs: a tight spin costs no one.
    for (int32_t k = 0; k < T - 1; ++k)
      while (!ready(pool.slots[b][k])) {
      }
  }
  pool.wait = next(pool.wait);
}

}  // namespace

void* KRT_update_worker(void* worker_index) {
  auto k = (int32_t) reinterpret_cast<intptr_t>(worker_index);
  KRT_bind_to_next_core();
  complete(pool.starting);
  for (int32_t b = 0;; b = next(b)) {
    uint64_t w;
    while ((w = look(pool.slots[b][k])) == 0) sched_yield();
    if (w == kStopMark) return nullptr;
    const auto* item = reinterpret_cast<const KRT_thread_item_t*>(w);
    item->fn(k + 1, KRT_global.nthreads, b, item->arg);
    complete(pool.slots[b][k]);
  }
}

int32_t KRT_pdupdate() {
  pool.threads = nullptr;
  pool.post = 0;
  pool.wait = 0;
  int32_t T = KRT_global.nthreads;
  if (T < 2) return 0;
  int32_t workers = T - 1;
  pool.threads = (pthread_t*)pool_alloc((uint64_t)workers * sizeof(pthread_t), 144);
  pool.slots[0] = alloc_slots(workers);
  pool.items[0] =
      (KRT_thread_item_t*)pool_alloc((uint64_t)workers * sizeof(KRT_thread_item_t), 157);
  pool.slots[1] = alloc_slots(workers);
  pool.items[1] =
      (KRT_thread_item_t*)pool_alloc((uint64_t)workers * sizeof(KRT_thread_item_t), 157);
  for (int32_t k = 0; k < workers; ++k) {
    complete(pool.slots[0][k]);
    complete(pool.slots[1][k]);
    post(pool.starting, 1);
    if (pthread_create(&pool.threads[k], nullptr, KRT_update_worker,
                       reinterpret_cast<void*>((intptr_t)k)) != 0) {
      KRT_print(1, "KRT[%s] pthread_create Error in KRT_pdupdate.\n", KRT_global.host_name);
      service_exit(1);
      return 0;
    }
    // The new worker starts on this thread's CPU until it binds itself:
    // give it the CPU.
    while (!ready(pool.starting)) sched_yield();
  }
  return 0;
}

void KRT_thread_post(KRT_thread_task_t fn, void* arg) {
  post_to_workers(fn, arg, KRT_global.nthreads);
}

void KRT_thread_wait() { wait_for_workers(KRT_global.nthreads); }

void KRT_thread_run(KRT_thread_task_t fn, void* arg) {
  int32_t T = KRT_global.nthreads;
  post_to_workers(fn, arg, T);
  fn(0, T, 0, arg);
  wait_for_workers(KRT_global.nthreads);
}

void* KRT_thread_peek(int32_t tid, int32_t buffer) {
  uint64_t w = look(pool.slots[next(buffer)][tid - 1]);
  if (w == 0 || w == kStopMark) return nullptr;
  return reinterpret_cast<const KRT_thread_item_t*>(w)->arg;
}

int32_t KRT_thread_stop() {
  int32_t T = KRT_global.nthreads;
  if (T < 2) return 0;
  for (int32_t k = 0; k < T - 1; ++k) post(pool.slots[pool.post][k], kStopMark);
  for (int32_t k = 0; k < T - 1; ++k) pthread_join(pool.threads[k], nullptr);
  mem_free(pool.threads);
  mem_free(pool.items[0]);
  mem_free(pool.slots[0]);
  mem_free(pool.items[1]);
  mem_free(pool.slots[1]);
  pool.threads = nullptr;
  return 0;
}
