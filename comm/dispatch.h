// The dispatcher: flat combining over per-thread slots, so that only one
// thread of the process is inside the MPI library at a time. Private to the
// message-passing layer.
#pragma once
#include <atomic>
#include <cstdint>

// One shim operation run with its seven arguments (pointers and handles as
// they are, int32 arguments sign-extended, unused ones 0).
typedef int32_t (*KRT_mpi_callback_t)(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                                      int64_t);

// One call to be run. It lives in the posting thread's stack frame; the
// dispatcher borrows it while it is posted.
struct KRT_mpi_request_t {
  const char* label;
  KRT_mpi_callback_t callback;
  int32_t poll;  // non-zero: run on every pass until *(int32_t*)args[1] != 0
  int64_t args[7];
  int32_t result;
};

// Protocol (one instance, zero until KRT_mpi_init):
// - Registration: a thread's first call appends its kernel thread id to
//   thread_ids under register_lock and then publishes count + 1 (release).
//   Entries below count are never written again, so lookups read them with
//   plain loads after an acquire load of count.
// - Posting: the thread stores the address of its complete request in its
//   own slot (release). Only the poster sets its slot; only the combining
//   thread clears it.
// - Combining: whoever finds combining == 0 under combine_lock sets it to 1
//   and runs posted requests slot by slot, starting after its own, until its
//   own slot is clear; then it stores combining = 0 (release) and leaves,
//   even if other slots are still posted; a still waiting thread takes over.
// - Serving a slot: run the callback, store result, decide from poll and the
//   flag whether it stays posted, and only then clear the slot (release).
//   After the clear the request may already be gone (its poster returned),
//   so the combining thread never touches it again.
// - Waiting: a poster spins without yielding until its slot reads clear
//   (acquire), then reads result.
// - The two locks are spin words taken by an acquire exchange, with a yield
//   between tries, and released by a release store; no thread holds both,
//   and neither is held while requests run.
struct KRT_mpi_state_t {
  int32_t capacity;
  std::atomic<int32_t> count;
  int32_t* thread_ids;
  std::atomic<KRT_mpi_request_t*>* slots;
  std::atomic<int32_t> combine_lock;
  std::atomic<int32_t> combining;
  std::atomic<int32_t> register_lock;
};

extern KRT_mpi_state_t KRT_mpi_state;

// Runs the request, by this thread or another, and returns its result.
int32_t KRT_mpi(KRT_mpi_request_t* request);

// Sizes the tables for KRT_global.nthreads threads (stops the process when
// they cannot be had); releases them and zeroes the state.
void KRT_mpi_tables_open();
void KRT_mpi_tables_close();
