#include "comm/dispatch.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>

#include "base/global.h"
#include "base/report.h"
#include "comm/mpi.h"
#include "service/service.h"

KRT_mpi_state_t KRT_mpi_state;

namespace {

KRT_mpi_state_t& S = KRT_mpi_state;

int32_t kernel_thread_id() { return static_cast<int32_t>(syscall(SYS_gettid)); }

void lock_take(std::atomic<int32_t>& word) {
  for (;;) {
    while (word.load(std::memory_order_relaxed) != 0) sched_yield();
    if (word.exchange(1, std::memory_order_acquire) == 0) return;
  }
}
void lock_release(std::atomic<int32_t>& word) { word.store(0, std::memory_order_release); }

void slot_post(int32_t i, KRT_mpi_request_t* r) { S.slots[i].store(r, std::memory_order_release); }
KRT_mpi_request_t* slot_read(int32_t i) { return S.slots[i].load(std::memory_order_acquire); }
bool slot_clear(int32_t i) { return slot_read(i) == nullptr; }
void slot_complete(int32_t i) { S.slots[i].store(nullptr, std::memory_order_release); }

int32_t registered() { return S.count.load(std::memory_order_acquire); }

bool role_held() { return S.combining.load(std::memory_order_acquire) != 0; }
bool role_take() {
  lock_take(S.combine_lock);
  bool taken = S.combining.load(std::memory_order_acquire) == 0;
  if (taken) S.combining.store(1, std::memory_order_relaxed);
  lock_release(S.combine_lock);
  return taken;
}
void role_give_up() { S.combining.store(0, std::memory_order_release); }

// The calling thread's slot index; registers it on its first call.
int32_t slot_index() {
  int32_t tid = kernel_thread_id();
  int32_t n = registered();
  for (int32_t i = 0; i < n; ++i)
    if (S.thread_ids[i] == tid) return i;
  lock_take(S.register_lock);
  int32_t i = S.count.load(std::memory_order_relaxed);
  if (i >= S.capacity) {
    KRT_print(1, "KRT[%3d] Too many MPI IDs in KRT_mpi.\n", KRT_global.world_rank);
    service_exit(1);
    // Only an installed exit hook returns here; the tables have no room for
    // this thread, so nothing is written past them.
    lock_release(S.register_lock);
    return -1;
  }
  S.thread_ids[i] = tid;
  S.count.store(i + 1, std::memory_order_release);
  lock_release(S.register_lock);
  return i;
}

// Runs the request posted in slot i, if any.
void serve(int32_t i) {
  KRT_mpi_request_t* r = slot_read(i);
  if (!r) return;
  const int64_t* a = r->args;
  r->result = r->callback(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
  bool again = r->poll != 0 && *reinterpret_cast<const int32_t*>(a[1]) == 0;
  if (!again) slot_complete(i);
}

// Holding the role: serve everyone, own slot last, until the own request is
// done.
void combine(int32_t own) {
  if (slot_clear(own)) return;
  int32_t i = own + 1 < registered() ? own + 1 : 0;
  for (;;) {
    serve(i);
    if (++i >= registered()) i = 0;
    if (slot_clear(own)) return;
  }
}

}  // namespace

int32_t KRT_mpi(KRT_mpi_request_t* request) {
  int32_t own = slot_index();
  if (own < 0) return MPISHIM_ERR_OTHER;
  slot_post(own, request);
  for (;;) {
    if (slot_clear(own)) return request->result;
    if (role_held()) continue;
    if (!role_take()) continue;
    combine(own);
    role_give_up();
  }
}

void KRT_mpi_tables_open() {
  S.capacity = KRT_global.nthreads;
  S.count.store(0, std::memory_order_relaxed);
  int64_t n = S.capacity > 0 ? S.capacity : 0;
  S.thread_ids = static_cast<int32_t*>(mem_malloc(n * sizeof(int32_t), 16));
  if (!S.thread_ids) {
    KRT_print(1, "KRT memory allocation failure in %s at %d.\n", "KRT_mpi", 433);
    service_exit(1);
  }
  void* slots = mem_malloc(n * sizeof(std::atomic<KRT_mpi_request_t*>), 16);
  if (!slots) {
    KRT_print(1, "KRT memory allocation failure in %s at %d.\n", "KRT_mpi", 434);
    service_exit(1);
  }
  S.slots = static_cast<std::atomic<KRT_mpi_request_t*>*>(slots);
  for (int64_t i = 0; i < n; ++i) {
    S.thread_ids[i] = -1;
    new (&S.slots[i]) std::atomic<KRT_mpi_request_t*>(nullptr);
  }
}

// Counts and pointers go back to zero with the tables, so a late call stops
// at registration instead of reading freed memory.
void KRT_mpi_tables_close() {
  mem_free(S.thread_ids);
  mem_free(S.slots);
  S.thread_ids = nullptr;
  S.slots = nullptr;
  S.capacity = 0;
  S.count.store(0, std::memory_order_relaxed);
}
