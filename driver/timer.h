// Plain clocks and the 64 section timers. The table is process-wide and
// unguarded: only the main thread toggles it.
#pragma once
#include <cstdint>

#include "comm/mpi.h"

inline constexpr int32_t KRT_STIMER_SLOTS = 64;
// A start time of exactly 5.0 marks a stopped slot.
inline constexpr double KRT_STIMER_STOPPED = 5.0;

// Time types and combine operators of KRT_stimer_inquire / KRT_stimer_combine.
inline constexpr int32_t KRT_STIMER_WALL = 101;  // any other type selects CPU time
inline constexpr int32_t KRT_STIMER_MAX = 201;   // any other operator acts as the maximum
inline constexpr int32_t KRT_STIMER_MIN = 202;
inline constexpr int32_t KRT_STIMER_SUM = 203;

struct KRT_stimer_table_t {
  uint8_t disabled;
  double wall_acc[KRT_STIMER_SLOTS];
  double cpu_acc[KRT_STIMER_SLOTS];
  double wall_start[KRT_STIMER_SLOTS];
  double cpu_start[KRT_STIMER_SLOTS];
};

extern KRT_stimer_table_t KRT_stimer_table;

// Seconds since the first call (which returns 0.0).
double KRT_timer_elapsed();

double KRT_stimer_cputime();   // user CPU seconds of the process
double KRT_stimer_walltime();  // MPI wall clock

void KRT_stimer_reset();
void KRT_stimer(int32_t slot);  // starts a stopped slot, stops a running one
void KRT_stimer_enable();
void KRT_stimer_disable();
double KRT_stimer_inquire(int32_t type, int32_t slot);

// Agrees the accumulated times of slots first .. first+n-1 over comm into
// out[n]. Collective: same n, operator and type on every process.
void KRT_stimer_combine(mpishim_handle_t comm, int32_t op, int32_t type, int32_t n, int32_t first,
                        double* out);
