// The random system [A | b] of a test: its generation (A in single
// precision, b and the off-diagonal absolute row and column sums in double)
// and the matrix-free residual r = b - A x, which regenerates A in double
// precision from the same sequence instead of storing it.
//
// Element (i, j) of the N x (N + 1) array has the state F^(j M + i + 1)(seed)
// of KRT_lcg, so every value depends only on the seed and its global
// position, never on the grid, the block size or the thread count. The
// diagonal: for an order of 3 or more each diagonal element is its column's
// off-diagonal absolute sum; for order 2 its generated value plus 1.0; for
// order 1 its generated value.
#pragma once
#include <atomic>
#include <cstdint>

struct KRT_grid_t;

// The turn order in which the threads of one generator or residual call add
// their private results into the shared ones.
//
// value counts the threads that have added theirs; it starts at 0. Thread t
// spins (without yielding: every thread has its own CPU) until value >= t,
// adds, then passes the turn by storing t + 1. Only the thread whose turn it
// is writes value, so passing is a plain load and store, no locked
// instruction. The waiter's acquire load pairs with the passer's release
// store: a thread sees every addition made before its turn. Threads without
// work take no turn; they are always the highest-numbered ones, so nobody
// waits for them. The pool's completion wait orders the last additions
// before the caller reads the results.
struct KRT_ticket_t {
  std::atomic<int32_t> value;
};

inline void KRT_ticket_wait_turn(const KRT_ticket_t* t, int32_t tid) {
  while (t->value.load(std::memory_order_acquire) < tid) {
  }
}
inline void KRT_ticket_pass(KRT_ticket_t* t) {
  t->value.store(t->value.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// Shared by the generator's task on all threads of one process.
struct KRT_pdmatgen_args_t {
  KRT_ticket_t ticket;
  double* a_dbl;  // always null
  double* b;
  double* row_sums;  // mp entries
  double* col_sums;  // nq entries
  float* a;
  int32_t m;  // global rows
  int32_t n;  // global columns: the order + 1
  int32_t nb;
  int32_t ld_dbl;
  int32_t ld_flt;
  int32_t seed;
  int32_t p, q;
  int32_t my_row, my_col;
  int32_t ndiag;   // ceil(min(m, n) / nb)
  int32_t nowned;  // entries of diag
  int32_t* diag;   // owned diagonal blocks: (g, li, lj) of the first element, g increasing
};

// Collective over the grid (the row and column sums are reduced over the
// process rows and columns). a gets the local part of A (ld_flt x local
// columns), b the local part of column M on the home process column;
// row_sums (mp) and col_sums (nq, the column of b included with 0) the
// off-diagonal absolute sums over whole global rows and columns.
void KRT_pdmatgen(KRT_grid_t* grid, int32_t M, int32_t N, int32_t NB, double* a_dbl,
                  int32_t ld_dbl, float* a, int32_t ld_flt, int32_t seed, double* b,
                  double* row_sums, double* col_sums);
void KRT_pdmatgen_worker(int32_t tid, int32_t nthreads, int32_t buffer, void* args);

// Shared by the residual's task on all threads of one process.
struct KRT_pdmatgemv_args_t {
  KRT_ticket_t ticket;
  const double* x;
  double* b;
  const double* col_sums;
  int32_t m;
  int32_t n;
  int32_t nb;
  int32_t seed;
  int32_t p, q;
  int32_t my_row, my_col;
  int32_t ndiag;
  int32_t nowned;
  int32_t* diag;  // owned diagonal blocks: (li, lj) of the first element
};

// b[i] -= sum over the local columns j of A of A(i, j) x[j], for every local
// row i; the column of b is not read. Local: sends no message.
void KRT_pdmatgemv(KRT_grid_t* grid, int32_t M, int32_t N, int32_t NB, int32_t seed,
                   const double* col_sums, const double* x, double* b);
void KRT_pdmatgemv_worker(int32_t tid, int32_t nthreads, int32_t buffer, void* args);

// Global index of local index il on process proc of a block-cyclic dimension
// whose first block of inb indices lies on src, later blocks of nb following
// on src + 1, src + 2, ...
int32_t KRT_local_to_global_index(int32_t il, int32_t inb, int32_t nb, int32_t proc, int32_t src,
                                  int32_t nprocs);
// Local index and owner of global index ig in the same layout.
void KRT_global_to_local_index(int32_t* local, int32_t* proc, int32_t ig, int32_t inb, int32_t nb,
                               int32_t src, int32_t nprocs);
