// Small facts about the test process that several test programs need.
#pragma once
#include <sched.h>

#include <cstdint>
#include <fstream>
#include <vector>

#include "comm/mpi.h"

namespace krt_test {

// The CPUs this process may run on, counted at run time (CI may have two).
inline std::vector<int> usable_cpus() {
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

// Virtual memory of this process in bytes (tests lower the address-space
// limit just above it to make the next large allocation fail).
inline uint64_t vm_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * 4096;
}

inline int32_t world_rank() {
  int32_t r = -1;
  znk_mptarvola_xMPI_Comm_rank(MPISHIM_COMM_WORLD, &r);
  return r;
}

inline int32_t world_size() {
  int32_t s = -1;
  znk_mptarvola_xMPI_Comm_size(MPISHIM_COMM_WORLD, &s);
  return s;
}

}  // namespace krt_test
