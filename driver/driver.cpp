/*
 * Starts the benchmark and runs its test sweep. Start-up fills the process-wide record from the
 * host, the launcher's environment and the processor, then starts MPI. The command-line values
 * narrow the deck, which goes to KRT_pdinfo. For each grid, every grid process runs one test per
 * combination of the deck's lists, and every process, inside the grid or not, joins the grid's
 * verdict. Until MPI has started, a stop goes through stop_before_mpi. Rank 0 prints the summary,
 * and a lost report turns the exit status into a failure.
 */
#include "driver/driver.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/global.h"
#include "base/report.h"
#include "comm/mpi.h"
#include "driver/deck.h"
#include "driver/pdtest.h"
#include "kernels/select.h"
#include "node/node.h"
#include "platform/cpuid.h"
#include "service/service.h"
#include "solver/collectives.h"
#include "solver/grid.h"

// Each stays -1 for an option not given; the driver copies only positive values into the deck.
int32_t opt_n = -1, opt_nb = -1, opt_p = -1, opt_q = -1, opt_m = -1, opt_c = -1;

void KRT_parse_options(int32_t argc, char** argv) {
  if (argc < 2) return;
  // Keys sit at odd positions and values right after them: for "prog -n 1000 -b 256", i=2 reads -n
  // 1000 and i=4 reads -b 256. A stray argument shifts every later pair.
  for (int32_t i = 2; i <= argc; i += 2) {
    const char* key = argv[i - 1];
    // Only keys of exactly two characters count; stopping at 4 is enough to tell 2 from longer.
    // Unknown letters fall to the default and are dropped.
    if (strnlen_s(key, 4) != 2 || key[0] != '-') continue;
    if (i >= argc) continue;  // an odd last option has no value
    // A value that is not a number reads as 0, which the driver's positive checks then ignore.
    int32_t v = (int32_t)std::strtol(argv[i], nullptr, 10);
    switch (key[1]) {
      case 'b':
        opt_nb = v;
        break;
      case 'c':
        opt_c = v;
        break;
      case 'm':
        opt_m = v;
        break;
      case 'n':
        opt_n = v;
        break;
      case 'p':
        opt_p = v;
        break;
      case 'q':
        opt_q = v;
        break;
      default:
        break;
    }
  }
}

int32_t KRT_n_from_memory(int32_t m, int32_t p, int32_t q) {
  if (m < 9 || p < 1 || q < 1) return -1;
  // For m=16 on a 2 x 2 grid, sqrt(2*2*16/8) is 2.828..., so n0 is 2828.
  int32_t n0 = (int32_t)(std::sqrt((double)q * (double)p * ((double)m * 0.125)) * 1000.0);
  // The distances to the next multiples are never zero. For 2828 they are 172 to 3000 and 244 to
  // 3072, so 3000 is returned. An n0 that is already a multiple moves a full step up, and a tie
  // picks the multiple of 768.
  int32_t up1000 = 1000 - n0 % 1000, up768 = 768 - n0 % 768;
  return n0 + (up1000 < up768 ? up1000 : up768);
}

namespace {

// Integer value of an environment variable; false when it is unset or empty.
bool env_int(const char* name, int32_t* v) {
  char buf[256];
  if (env_read(name, buf, sizeof buf) <= 0) return false;
  *v = (int32_t)std::strtol(buf, nullptr, 10);
  return true;
}

}  // namespace

void KRT_fill_global() {
  // Every field not set below starts at zero.
  std::memset(&KRT_global, 0, sizeof KRT_global);
  gethostname(KRT_global.host_name, sizeof KRT_global.host_name);
  // A name of 64 characters or more is not terminated by gethostname.
  KRT_global.host_name[sizeof KRT_global.host_name - 1] = 0;

  // Without PMI variables the process is rank 0 of a one-process run. world_size decides both
  // stop_before_mpi's abort and the look-ahead.
  KRT_global.world_rank = 0;
  KRT_global.world_size = 1;
  int32_t v;
  if (env_int("PMI_RANK", &v)) KRT_global.world_rank = v;
  if (env_int("PMI_SIZE", &v)) KRT_global.world_size = v;

  // This runs while the driver's pre-MPI exit hook is set, so in a multi-process run this stop
  // aborts the whole run.
  if (!KRT_cpuid_vendor_expected()) {
    KRT_print(1, "KRT[%s] Unknown architecture.\n", KRT_global.host_name);
    service_exit(-1);
  }

  KRT_global.max_threads = 0;
  // Clamped into 0..9999; 0 when unset.
  if (env_int("KRT_NUMTHREADS", &v)) KRT_global.max_threads = v < 0 ? 0 : v > 9999 ? 9999 : v;
  KRT_global.ht_mode = 0;
  // Reduced to its sign: -1, 0 or 1.
  if (env_int("KRT_HT", &v)) KRT_global.ht_mode = v < 0 ? -1 : v > 0 ? 1 : 0;
  KRT_global.use_hbm = 1;
  // Only a positive value keeps it on; 0 or a negative value turns it off.
  if (env_int("KRT_HBM", &v)) KRT_global.use_hbm = v > 0 ? 1 : 0;

  KRT_global.matrix_free = 1;
  // Decided from the launcher's size before MPI starts, never recomputed.
  KRT_global.lookahead = KRT_global.world_size >= 2 ? 1 : 0;
  KRT_global.second_status = -1;
}

namespace {

void print_summary(KRT_test_t* test) {
  const int64_t out = reinterpret_cast<int64_t>(test->out);
  const char* eq = "========================================";
  const char* dash = "----------------------------------------";
  // total is derived here, so it includes skipped tests.
  test->total = test->failed + test->passed + test->skipped;
  KRT_print(out, "%s%s\n", eq, eq);
  KRT_print(out, "\n%s %6d %s\n", "Finished", test->total, "tests with the following results:");
  // A threshold of zero or below means no residual was checked, so passed only counts completed
  // runs.
  if (test->threshold > 0.0) {
    KRT_print(out, "         %6d %s\n", test->passed,
              "tests completed and passed residual checks,");
    KRT_print(out, "         %6d %s\n", test->failed,
              "tests completed and failed residual checks,");
  } else {
    KRT_print(out, "         %6d %s\n", test->passed, "tests completed without checking,");
  }
  KRT_print(out, "         %6d %s\n", test->skipped,
            "tests skipped because of illegal input values.");
  KRT_print(out, "%s%s\n", dash, dash);
  KRT_print(out, "\nEnd of Tests.\n");
  KRT_print(out, "%s%s\n", eq, eq);
  KRT_report_close(test->out);
}

// A stop before MPI has started would leave the other processes of the run
// waiting for this one inside MPI's start: it starts MPI itself and aborts
// the run with its status, which the launcher passes on. A process that is
// the whole run ends as any stop does.
int32_t stop_before_mpi(int32_t status) {
  // The hook is cleared first, so the service_exit below ends the process without coming back
  // here.
  set_exit_hook(nullptr);
  if (KRT_global.world_size >= 2) KRT_mpi_abort_unstarted(status);
  return service_exit(status);
}

}  // namespace

void KRT_grid_verdict(int32_t failed, KRT_grid_t* grid) {
  // A maximum over the world: a single process passing 1 makes every process see 1, so all take
  // the same branch.
  KRT_reduce_all(&failed, 1, KRT_TYPE_INT, KRT_op_max, MPISHIM_COMM_WORLD);
  if (failed == 0) return;
  if (grid) KRT_grid_release(grid);
  KRT_mpi_finalize();
  service_exit(1);
}

void KRT_driver(int32_t argc, char** argv) {
  // From here until MPI has started, a stop aborts the run through stop_before_mpi.
  set_exit_hook(stop_before_mpi);
  KRT_fill_global();
  KRT_select_arch();
  KRT_global_init();
  KRT_bind_to_next_core();
  // argc and argv go by address to MPI's start, so options are parsed only afterwards, from what
  // it leaves.
  KRT_mpi_init(&argc, &argv);
  // With MPI running, later stops need no abort.
  set_exit_hook(nullptr);
  KRT_ialloc_init();
  KRT_record_free_swap();

  KRT_deck_t deck{};
  KRT_parse_options(argc, argv);
  int32_t n_mem = KRT_n_from_memory(opt_m, opt_p, opt_q);
  // A memory figure with a grid overrides -n.
  if (n_mem > 0) opt_n = n_mem;
  // Each given option makes its list a single entry. Lists not set here reach KRT_pdinfo with
  // their zero-initialized counts.
  if (opt_n > 0) deck.n_count = 1, deck.n[0] = opt_n;
  if (opt_nb > 0) deck.nb_count = 1, deck.nb[0] = opt_nb;
  // A grid needs both -p and -q.
  if (opt_p > 0 && opt_q > 0) deck.grid_count = 1, deck.p[0] = opt_p, deck.q[0] = opt_q;

  int32_t rank = 0, size = 1;
  znk_mptarvola_xMPI_Comm_rank(MPISHIM_COMM_WORLD, &rank);
  znk_mptarvola_xMPI_Comm_size(MPISHIM_COMM_WORLD, &size);
  // The communicator's figures replace those from PMI; the look-ahead decided from PMI_SIZE is
  // kept.
  KRT_global.world_rank = rank;
  KRT_global.world_size = size;

  KRT_test_t test;
  KRT_pdinfo(&test, &deck.n_count, deck.n, &deck.nb_count, deck.nb, &deck.pmap, &deck.grid_count,
             deck.p, deck.q, &deck.pfact_count, deck.pfact, &deck.nbmin_count, deck.nbmin,
             &deck.ndiv_count, deck.ndiv, &deck.rfact_count, deck.rfact, &deck.bcast_count,
             deck.bcast, &deck.depth_count, deck.depth, &deck.swap, &deck.swap_threshold,
             &deck.l1_form, &deck.u_form, &deck.equil, &deck.align);
  KRT_pdupdate();

  for (int32_t g = 0; g < deck.grid_count; ++g) {
    KRT_grid_t grid;
    KRT_grid_init(MPISHIM_COMM_WORLD, deck.pmap, deck.p[g], deck.q[g], &grid);
    int32_t p, q, my_row, my_col;
    KRT_grid_query(&grid, &p, &q, &my_row, &my_col);
    // A process outside this grid runs no test but still joins the grid's verdict. This matches
    // the call each grid process makes after its tests or on a failed check.
    if (my_row < 0 || my_row >= p || my_col < 0 || my_col >= q) {
      KRT_grid_verdict(0, nullptr);
      continue;
    }
    KRT_algo_t algo;
    // One test per combination, with N outermost and ndiv innermost; swap, equilibration and
    // alignment are the same for every test.
    for (int32_t in = 0; in < deck.n_count; ++in)
      for (int32_t inb = 0; inb < deck.nb_count; ++inb)
        for (int32_t id = 0; id < deck.depth_count; ++id)
          for (int32_t ib = 0; ib < deck.bcast_count; ++ib)
            for (int32_t ir = 0; ir < deck.rfact_count; ++ir)
              for (int32_t ip = 0; ip < deck.pfact_count; ++ip)
                for (int32_t inm = 0; inm < deck.nbmin_count; ++inm)
                  for (int32_t ind = 0; ind < deck.ndiv_count; ++ind) {
                    algo.bcast = deck.bcast[ib];
                    algo.depth = deck.depth[id];
                    algo.ndiv = deck.ndiv[ind];
                    algo.nbmin = deck.nbmin[inm];
                    algo.pfact = deck.pfact[ip];
                    algo.rfact = deck.rfact[ir];
                    algo.swap = deck.swap;
                    algo.swap_threshold = deck.swap_threshold;
                    algo.equil = deck.equil;
                    algo.align = deck.align;
                    KRT_pdtest(&test, &grid, &algo, deck.n[in], deck.nb[inb]);
                  }
    // The grid is released before the verdict, so a failing verdict gets null.
    KRT_grid_release(&grid);
    KRT_grid_verdict(0, nullptr);
  }

  // Only rank 0 holds an open report stream.
  if (rank == 0) print_summary(&test);
  // Every process waits here before threads and allocator are torn down and MPI ends.
  KRT_sync(MPISHIM_COMM_WORLD);
  KRT_thread_stop();
  KRT_ialloc_finalize();
  KRT_mpi_finalize();
  // A report that could not be written is a failed run, though every test
  // ran.
  service_exit(KRT_report_lost() ? 1 : 0);
  // The exit path does not return, which the noreturn declaration requires.
  __builtin_unreachable();
}
