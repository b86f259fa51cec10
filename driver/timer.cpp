/*
 * Keeps the process-wide section timers and the plain clocks. KRT_stimer_reset must run first: it
 * enables the table and marks every slot stopped with the 5.0 start value. Each KRT_stimer call on
 * a slot then alternates between starting and stopping: a start records wall and CPU start times,
 * and a stop adds both elapsed spans to the accumulators. KRT_stimer_inquire reads one accumulator
 * on this process, while KRT_stimer_combine reduces a range of them over a communicator.
 */
#include "driver/timer.h"

#include <sys/resource.h>
#include <sys/time.h>

#include "solver/collectives.h"

KRT_stimer_table_t KRT_stimer_table;

double KRT_timer_elapsed() {
  static long start_sec = 0, start_usec = 0;
  timeval tv;
  gettimeofday(&tv, nullptr);
  if (start_sec == 0) {
    start_sec = tv.tv_sec;
    start_usec = tv.tv_usec;
    return 0.0;
  }
  // The microsecond difference may be negative, and the seconds make up for it: a start at 10 s
  // 900000 us and a reading at 11 s 100000 us give 1 - 0.8 = 0.2 s.
  return (double)(tv.tv_sec - start_sec) + (double)(tv.tv_usec - start_usec) * 1e-6;
}

double KRT_stimer_cputime() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec * 1e-6;
}

double KRT_stimer_walltime() { return znk_mptarvola_xMPI_Wtime(); }

void KRT_stimer_reset() {
  KRT_stimer_table_t& t = KRT_stimer_table;
  t.disabled = 0;
  for (int32_t i = 0; i < KRT_STIMER_SLOTS; ++i) {
    t.wall_acc[i] = 0.0;
    t.cpu_acc[i] = 0.0;
    t.wall_start[i] = KRT_STIMER_STOPPED;
    t.cpu_start[i] = KRT_STIMER_STOPPED;
  }
}

void KRT_stimer(int32_t i) {
  KRT_stimer_table_t& t = KRT_stimer_table;
  if (t.disabled == 1) return;
  // Only the wall start carries the stopped mark; the CPU start is read only on the stop path,
  // after a start stored it.
  if (t.wall_start[i] == KRT_STIMER_STOPPED) {
    t.wall_start[i] = KRT_stimer_walltime();
    t.cpu_start[i] = KRT_stimer_cputime();
  } else {
    t.cpu_acc[i] += KRT_stimer_cputime() - t.cpu_start[i];
    t.wall_acc[i] += KRT_stimer_walltime() - t.wall_start[i];
    t.wall_start[i] = KRT_STIMER_STOPPED;
  }
}

void KRT_stimer_enable() { KRT_stimer_table.disabled = 0; }
void KRT_stimer_disable() { KRT_stimer_table.disabled = 1; }

double KRT_stimer_inquire(int32_t type, int32_t slot) {
  // Only completed start-stop spans count; the open span of a running slot is not included.
  if (type == KRT_STIMER_WALL)
    return KRT_stimer_walltime() == -1.0 ? -1.0 : KRT_stimer_table.wall_acc[slot];
  return KRT_stimer_cputime() == -1.0 ? -1.0 : KRT_stimer_table.cpu_acc[slot];
}

void KRT_stimer_combine(mpishim_handle_t comm, int32_t op, int32_t type, int32_t n, int32_t first,
                        double* out) {
  KRT_stimer_table_t& t = KRT_stimer_table;
  const uint8_t was_disabled = t.disabled;
  t.disabled = 1;  // no toggles while the times are agreed
  const bool wall = type == KRT_STIMER_WALL;
  double now = wall ? KRT_stimer_walltime() : KRT_stimer_cputime();
  if (now == -1.0) {
    for (int32_t i = 0; i < n; ++i) out[i] = -1.0;
    return;
  }
  const double* acc = wall ? t.wall_acc : t.cpu_acc;
  // Negative accumulated times enter the reduction as 0. MIN and SUM select their operators, and
  // any other value reduces by the maximum.
  for (int32_t i = 0; i < n; ++i) out[i] = acc[first + i] < 0.0 ? 0.0 : acc[first + i];
  KRT_reduce_op_t f = op == KRT_STIMER_MIN ? KRT_op_min : op == KRT_STIMER_SUM ? KRT_op_sum : KRT_op_max;
  KRT_reduce_all(out, n, KRT_TYPE_DOUBLE, f, comm);
  t.disabled = was_disabled;
}
