// Where the node runtime meets the operating system, gathered so that tests
// can stand in for it: the root under which sysfs and procfs are read, the
// calls that map and place memory, and the free-swap reading.
#pragma once
#include <cstddef>
#include <cstdint>

// Prefix put before "/sys/..." and "/proc/meminfo" (empty: the real ones).
// Tests point it at a fixture tree.
void KRT_node_set_root(const char* prefix);
const char* KRT_node_root();

// Memory mapping and placement. The defaults are the system calls (mbind as
// the raw system call); tests may replace any member to record or refuse.
struct KRT_placement_ops_t {
  // Anonymous private read-write mapping of len bytes, extra_flags added to
  // the mmap flags; MAP_FAILED on failure.
  void* (*map)(size_t len, int extra_flags);
  int (*unmap)(void* addr, size_t len);
  int (*advise)(void* addr, size_t len, int advice);
  long (*bind)(void* addr, size_t len, int mode, const uint64_t* mask, uint64_t maxnode,
               unsigned flags);
};
extern KRT_placement_ops_t KRT_placement;
extern const KRT_placement_ops_t KRT_placement_system;

// The CPUs this process may run on, as the affinity it inherited says: sets
// bit c % 64 of words[c / 64] for every such CPU c below 64 * nwords and
// returns true; false when the system does not tell. Tests may replace it.
using KRT_cpu_affinity_fn = bool (*)(uint64_t* words, int32_t nwords);
extern KRT_cpu_affinity_fn KRT_cpu_affinity_reader;
bool KRT_cpu_affinity_system(uint64_t* words, int32_t nwords);

// Free swap as sysinfo's freeswap reports it; tests may replace the reader.
using KRT_free_swap_fn = uint64_t (*)();
extern KRT_free_swap_fn KRT_free_swap_reader;
uint64_t KRT_free_swap_system();
// Lets a test process see the one warning again.
void KRT_page_swap_rearm();
