// The node runtime: which CPUs this process uses and in which order (the
// core table), one bound thread per CPU, the update-thread pool and its kernel
// fan-outs, large buffers in whole 2 MB pages placed on NUMA nodes, and the
// page-swap watch.
#pragma once
#include <cstddef>
#include <cstdint>

#include "node/core.h"

// ---- Topology and core table ---------------------------------------------

// One record per possible CPU, alive only while KRT_global_init runs.
struct KRT_cpu_t {
  int32_t present;  // online and not set aside by the hardware-thread rule
  int32_t order;    // position in the order of use from 1; 0 = not chosen
  int32_t cpu;
  int32_t core_group;  // shared by the hardware threads of one core
  int32_t l2_group;
  int32_t l3_group;
  int32_t hbm_node;  // memory-only node attached to the CPU's node; -1 for none
  int32_t node;
};

// Builds nthreads, nnodes, core_table, the per-node scratch arrays and
// adjusts use_hbm and lookahead in KRT_global from sysfs and the environment
// lists "KRT_HOST_NODE" / "KRT_HOST_CORE". Ends the process on failure.
void KRT_global_init();
// Releases the per-node arrays (16-bit update mode) and the core table.
void KRT_global_free();

// Appends the values of a sysfs-style list ("0-3,8-11") to out, which holds
// capacity entries. A list that yields more values than fit is reported and
// the values that do not fit are dropped.
void ListOfArray(const char* text, int32_t* out, int32_t capacity);
// Number of entries of the list in the file at path; 0 when it does not open.
int32_t KRT_count_list_entries(const char* path);
// Sort order of the CPU records (qsort comparator).
int KRT_compare_cpu_records(const void* a, const void* b);

// ---- Thread binding -------------------------------------------------------

// Binds the calling thread to the first core-table entry not yet taken.
int32_t KRT_bind_to_next_core();
// Binds every thread of the process but the main thread to entry 0's CPU.
void KRT_bind_other_tasks();
// Number of CPUs sharing CPU 0's cache of the given sysfs index.
int32_t KRT_cache_sharing_count(int32_t index);

// ---- Update-thread pool ---------------------------------------------------

// A pool task: tid 0 is the thread that called KRT_thread_run, k + 1 worker
// k; buffer is the mailbox buffer the task came from (always 0 for tid 0).
using KRT_thread_task_t = void (*)(int32_t tid, int32_t nthreads, int32_t buffer, void* arg);

// Only the main thread posts, waits, runs and stops. Every post is completed
// by one later wait, in order; at most two posts are outstanding; run and
// stop are called with none outstanding.
int32_t KRT_pdupdate();
void KRT_thread_post(KRT_thread_task_t fn, void* arg);
void KRT_thread_wait();
void KRT_thread_run(KRT_thread_task_t fn, void* arg);
// From inside a posted task: the argument already posted to worker tid in the
// other buffer, or null.
void* KRT_thread_peek(int32_t tid, int32_t buffer);
void* KRT_update_worker(void* worker_index);
int32_t KRT_thread_stop();

// ---- Kernel fan-outs over the pool ----------------------------------------
// Every thread calls the same kernel-table slot on its own contiguous share
// of rows, columns or elements; all but the post return when every share is
// done.

void KRT_threaded_sdgemv_sub(int32_t m, int32_t n, const float* a, int32_t lda, const double* x,
                             double* y);
// Workers only; at most one outstanding, completed by KRT_wait_sdgemv_sub.
void KRT_post_sdgemv_sub(int32_t m, int32_t n, const float* a, int32_t lda, const double* x,
                         double* y);
void KRT_wait_sdgemv_sub();
void KRT_threaded_dgemv_sub(int32_t m, int32_t n, const double* a, int32_t lda, const double* x,
                            double* y);
void KRT_threaded_dgemv_neg(int32_t m, int32_t n, const double* a, int32_t lda, const double* x,
                            double* y);
void KRT_threaded_drowsum_abs(int32_t m, int32_t n, const double* a, int32_t lda, double* sums);
void KRT_threaded_dcolsum_abs(int32_t m, int32_t n, const double* a, int32_t lda, double* sums);
void KRT_threaded_dcopy(int32_t n, const double* x, double* y);
void KRT_threaded_dadd(int32_t n, const double* x, double* y);
void KRT_threaded_d2s_copy(int32_t m, int32_t n, const double* a, int32_t lda, float* b,
                           int32_t ldb);
// Touch rate of buf over units of unit_len floats, from the shortest of three
// runs on all threads.
double KRT_mem_touch_rate(int32_t spare, int32_t units, float* buf, int32_t unit_len);

// ---- Node memory allocator ------------------------------------------------

using KRT_ialloc_flags_t = int32_t;
// The first of LOCAL, NODE, FAST, SPREAD that is set decides the placement.
constexpr KRT_ialloc_flags_t KRT_IALLOC_LOCAL = 0x01;        // local policy, no first touch
constexpr KRT_ialloc_flags_t KRT_IALLOC_NODE = 0x02;         // bind to the node given
constexpr KRT_ialloc_flags_t KRT_IALLOC_FAST = 0x04;         // interleave over HBM (else DDR) nodes
constexpr KRT_ialloc_flags_t KRT_IALLOC_SPREAD = 0x08;       // DDR and HBM weighted by free memory
constexpr KRT_ialloc_flags_t KRT_IALLOC_DDR_ONLY = 0x20;     // with SPREAD: no HBM nodes
constexpr KRT_ialloc_flags_t KRT_IALLOC_NO_HUGEPAGE = 0x40;  // advise against huge pages
constexpr KRT_ialloc_flags_t KRT_IALLOC_NO_TOUCH = 0x80;     // no first touch

void KRT_ialloc_init();
void KRT_ialloc_finalize();
// 2 MB-aligned start of bytes rounded up to whole 2 MB pages; null when that
// rounds to 0 or the mapping fails.
void* KRT_ialloc_alloc(KRT_ialloc_flags_t flags, int32_t node, size_t bytes);
// Unmaps a block of KRT_ialloc_alloc; bytes is the size asked for.
void KRT_ialloc_free(void* addr, size_t bytes);
// What a request of bytes maps: whole 2 MB pages, 0 for 0, SIZE_MAX for a
// size that cannot be rounded (such a request is refused).
size_t KRT_ialloc_mapped_bytes(size_t bytes);
// What the system can give requests not bound to one NUMA node, as the
// allocator judges each request: available memory plus free swap, in bytes;
// -1 when the system does not say.
int64_t KRT_ialloc_available_bytes();
// The allocation-failure line for a request that maps len bytes.
void KRT_ialloc_report_refused(size_t len);
// Places [start, start + len) in 2 MB pieces over the DDR and HBM nodes of
// the core table weighted by their free memory; 0 when all of it is placed,
// 1 when it gave up. mask has c bits, all zero.
int32_t my_xbind(void* start, size_t len, uint64_t* mask, int32_t c);
void KRT_print_node_mask(const uint64_t* mask, int32_t nbits);
// Free memory of a node in kB (negative node: the whole machine); 0 when the
// key is missing. Ends the process when the file does not open.
int64_t KRT_node_free_kb(int64_t node);

// ---- Page-swap watch ------------------------------------------------------

void KRT_record_free_swap();
// Warns once per process when free swap has shrunk since the start.
void KRT_check_page_swap();
