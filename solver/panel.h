// The LU factorization pipeline: panel records with their chunk queues and
// ring broadcasts, the diagonal-block LU, the chunk tasks, the panel
// broadcasts and the panel loop with its worker task.
#pragma once
#include <atomic>
#include <cstdint>

#include "comm/mpi.h"
#include "solver/grid.h"

struct KRT_algo_t;
struct KRT_matrix_t;
struct KRT_panel_t;

// A spin-locked queue of equal chunks of rows or columns, counted from the
// first row or column; the last chunk may be short.
//
// Protocol (take, complete, ready in panel.cpp):
// - lock is a test-and-test-and-set word: waiters read it and yield while it
//   is held, then exchange 1 into it; unlock stores 0 with release.
// - take (under the lock, after the caller's readiness test): hands out the
//   next chunk, which starts at total - untaken; its status index is
//   (untaken - 1) / size, counted from the end. untaken falls by the chunk.
// - complete (under the lock): status[idx] = 0; when the chunk was the first
//   unfinished one, unfinished drops past it and every finished chunk behind
//   it, so everything before total - unfinished is finished.
// - On a process that receives the panel through a ring, the ring's thread
//   alone marks chunks done, without the lock (no chunk operation touches
//   that queue there).
// - untaken and unfinished are also read without the lock, by the loop, the
//   tasks, the rings and the readiness tests of other queues: every store is
//   a release store and every such read an acquire load, so a reader that
//   sees a chunk finished also sees the chunk's data. Both only decrease
//   while the panel is in flight, so a stale value only delays a decision.
struct alignas(64) KRT_chunk_queue_t {
  std::atomic<int32_t> lock;
  int32_t nchunks;
  std::atomic<int32_t> untaken;
  std::atomic<int32_t> unfinished;
  char* src;  // cursor of the next chunk's input
  char* dst;  // cursor of the next chunk's output
  std::atomic<int32_t>* status;   // nchunks words, 2 pending, 0 done
  std::atomic<int32_t>* status2;  // only with second_status >= 0 (never)
  KRT_panel_t* owner;
};

// One chunked ring broadcast of a packed panel. Used only by the thread that
// drives the ring.
struct KRT_ring_t {
  int32_t remaining;  // rows or columns still to pass through this process
  int32_t chunk;      // size of the chunk in progress
  int32_t tag;        // 4001 L ring, 6001 U ring
  int32_t next;       // neighbour that receives from this process
  int32_t prev;       // neighbour this process receives from
  int32_t me;
  int32_t root;       // position that owns the panel
  int32_t ring_size;
  int32_t width;      // elements of one packed row or column (the packed depth)
  int32_t chunk_len;  // full chunk size
  int32_t recv_active;
  int32_t send_active;
  char* buf;  // cursor in the packed panel buffer
  mpishim_handle_t comm;
};

// Statistics are accumulated by every thread that works on the panel.
using KRT_panel_stat_t = std::atomic<double>;

// One panel in flight.
struct KRT_panel_t {
  KRT_grid_t* grid;
  KRT_algo_t* algo;
  KRT_matrix_t* mat;
  float* a_panel;  // top-left of the local trailing matrix
  float* a21;      // first local row of L21
  float* a12;      // first local column of U12
  float* a22;      // top-left of the local part of A22
  float* l11_pack;
  float* u11_pack;  // start of the diagonal buffer
  void* l_buf;      // packed L panel, elements of upd_elem_size bytes
  void* u_buf;      // packed U panel
  int32_t nb;
  int32_t width;
  int32_t m;
  int32_t n;
  int32_t local_rows;
  int32_t l21_rows;
  int32_t local_cols;
  int32_t u12_cols;
  int32_t lda;
  int32_t diag_row;
  int32_t diag_col;
  int32_t diag_pack_len;
  int64_t l_buf_len;
  int32_t panel_index;
  int32_t in_panel_col;
  int32_t in_panel_row;
  KRT_chunk_queue_t u_queue;
  KRT_chunk_queue_t l_queue;
  KRT_chunk_queue_t upd_queue;
  KRT_ring_t u_ring;
  mpishim_handle_t u_ring_req[2];  // [0] receive, [1] send
  KRT_ring_t l_ring;
  mpishim_handle_t l_ring_req[2];
  KRT_panel_stat_t diag_flops, diag_secs;
  KRT_panel_stat_t solve_flops, solve_secs;
  KRT_panel_stat_t row_bytes, row_secs;
  KRT_panel_stat_t col_bytes, col_secs;
  KRT_panel_stat_t update_flops, update_secs;
  KRT_panel_t* prev;
  KRT_panel_t* next;
};

// ---- Panel records ----------------------------------------------------------

// Allocates the buffers of one record and prepares its queues. Collective
// over the grid: returns 0 when every process got its buffers, else 1 on
// every process, with this process's buffers already released.
int32_t KRT_panel_alloc(KRT_grid_t* grid, int32_t M, int32_t N, int32_t w, KRT_matrix_t* mat,
                        KRT_panel_t* panel);
// Fills the record for the panel whose diagonal block starts at global
// (i, j), with m x n trailing rows and columns and width jb.
void KRT_panel_setup(KRT_grid_t* grid, KRT_algo_t* algo, int32_t m, int32_t n, int32_t jb,
                     KRT_matrix_t* mat, int32_t i, int32_t j, KRT_panel_t* panel);
// Frees what KRT_panel_alloc allocated; the same M, N, w and matrix.
void KRT_panel_release(KRT_grid_t* grid, int32_t M, int32_t N, int32_t w, KRT_matrix_t* mat,
                       KRT_panel_t* panel);
// Bytes KRT_panel_alloc requests for the diagonal-block, L-panel and U-panel
// buffers of one record (and KRT_panel_release gives back).
struct KRT_panel_bytes_t {
  uint64_t diag, l, u;
};
KRT_panel_bytes_t KRT_panel_buffer_bytes(const KRT_grid_t* grid, int32_t M, int32_t N, int32_t w,
                                         const KRT_matrix_t* mat);
// All that KRT_panel_alloc maps for one record of block size nb on this
// process, buffers and status words, in whole 2 MB pages.
uint64_t KRT_panel_mapped_bytes(const KRT_grid_t* grid, int32_t M, int32_t N, int32_t w,
                                int32_t nb);

// Elements of one packed row (L) or column (U) of a panel of width jb as the
// update packs lie in memory: jb rounded up to the selected set's pack
// stride (upd_pack_kstride of the process record), so jb itself for the
// single-precision and bf16 forms, a multiple of 32 for the tile form.
int32_t KRT_panel_depth(int32_t jb);
// Floats of one thread's scratch area in the 16-bit mode for block size nb;
// thread tid's area starts node_index x this many floats into its node's
// buffer, and a multiple of 16 floats keeps every area 64-byte aligned.
int64_t KRT_panel_scratch_len(int32_t nb);

// ---- Diagonal block and chunk tasks ----------------------------------------

void KRT_diag_lu(KRT_panel_t* panel);
// Each takes at most one chunk; returns its rows or columns, 0 when none
// could be taken yet.
int32_t KRT_l_chunk(int32_t tid, KRT_panel_t* panel);
int32_t KRT_u_chunk(int32_t tid, KRT_panel_t* panel);
int32_t KRT_update_chunk(int32_t tid, KRT_panel_t* panel);

// ---- Panel broadcasts --------------------------------------------------------

int32_t KRT_diag_bcast(KRT_panel_t* panel);
constexpr int32_t KRT_L_RING = 0;
constexpr int32_t KRT_U_RING = 1;
int32_t KRT_ring_pipeline(int32_t tid, int32_t which, KRT_panel_t* panel);

// ---- Panel loop --------------------------------------------------------------

void KRT_lu_factor(KRT_grid_t* grid, KRT_algo_t* algo, KRT_matrix_t* mat, KRT_panel_t* panel);
void KRT_lu_panel_loop(KRT_grid_t* grid, KRT_algo_t* algo, KRT_matrix_t* mat,
                       KRT_panel_t* panel);
void KRT_panel_post(KRT_panel_t* panel);
void KRT_panel_wait(KRT_panel_t* panel);
void KRT_panel_task(int32_t tid, int32_t nthreads, int32_t buffer, void* panel);

// The fraction of N at which the progress line after the one due at column
// j comes: frac advanced at least once, until frac x N >= j.
double KRT_progress_next(double frac, int32_t j, int32_t N);
