// The run driver: per-run records, the command-line option values and the
// entry of the benchmark.
#pragma once
#include <cstdint>
#include <cstdio>

struct KRT_grid_t;

// Variant codes of the deck's lists and of the algorithm record. Every
// variant runs the same right-looking factorization with ring broadcasts;
// the codes are only listed in the banner and encoded in the result line.
// Panel and recursive factorization (PFACT, RFACT).
enum : int32_t { KRT_FACT_LEFT = 301, KRT_FACT_CROUT = 302, KRT_FACT_RIGHT = 303 };
// Panel broadcast (BCAST).
enum : int32_t {
  KRT_BCAST_1RING = 401,
  KRT_BCAST_1RING_M = 402,
  KRT_BCAST_2RING = 403,
  KRT_BCAST_2RING_M = 404,
  KRT_BCAST_LONG = 405,
  KRT_BCAST_LONG_M = 406,
};
// Row swapping (SWAP).
enum : int32_t { KRT_SWAP_BINARY_EXCHANGE = 451, KRT_SWAP_LONG = 452, KRT_SWAP_MIX = 453 };

// Algorithm codes handed to one test; refilled before every test. Only the
// first six are printed (as the encoded variant of the result line).
struct KRT_algo_t {
  int32_t bcast;
  int32_t depth;
  int32_t ndiv;
  int32_t nbmin;
  int32_t pfact;
  int32_t rfact;
  int32_t swap;
  int32_t swap_threshold;
  int32_t equil;
  int32_t align;
};

// The per-run test record: agreed precision, residual threshold, report
// stream (null on every process but world rank 0) and the test counters.
struct KRT_test_t {
  double eps;
  double threshold;
  FILE* out;
  int32_t failed;
  int32_t passed;
  int32_t skipped;
  int32_t total;
};

// Command-line option values; -1 when the option was not given.
extern int32_t opt_n, opt_nb, opt_p, opt_q, opt_m, opt_c;

// Reads the options in positional pairs (argument i-1, argument i) for
// i = 2, 4, ...: "-n", "-b", "-p", "-q", "-m", "-c" followed by a number.
void KRT_parse_options(int32_t argc, char** argv);

// N derived from a memory figure on a P x Q grid: the first multiple of 1000
// or of 768 above trunc(sqrt(P*Q*m/8)*1000), whichever is nearer; -1 when
// m < 9 or the grid is not given.
int32_t KRT_n_from_memory(int32_t m, int32_t p, int32_t q);

// The first steps of start-up, before anything is started: clears the
// process-wide record and fills it from the host name, "PMI_RANK",
// "PMI_SIZE", the processor vendor (any other than the expected one ends the
// process with status -1), "KRT_NUMTHREADS", "KRT_HT" and "KRT_HBM".
void KRT_fill_global();

// The run's verdict on one grid, agreed over the world communicator, so that
// processes outside the grid learn of a failed residual check too. Every
// process calls it once per grid: a grid process when a check has failed
// (failed 1) or after the grid's tests, any other process right after the
// grid's set-up. A failure ends every process with status 1, after MPI has
// been finalized: a process that ends without would have the launcher kill
// those that have not ended yet. A grid process passes its grid, whose
// communicators are released before MPI ends, as after the grid's tests;
// one that has released its grid already passes null.
void KRT_grid_verdict(int32_t failed, KRT_grid_t* grid);

// Runs the whole benchmark; ends the process through the service exit path.
[[noreturn]] void KRT_driver(int32_t argc, char** argv);
