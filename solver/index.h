// Block-cyclic index arithmetic of one dimension (or a row/column pair).
//
// Block 0 holds the global indices 0 .. inb-1 and belongs to process src;
// block k >= 1 holds inb + (k-1)*nb .. inb + k*nb - 1 and belongs to process
// (src + k) mod nprocs. With src = -1 or a single process nothing is
// distributed: every process holds every index under its own number. Global
// indices are 0-based. Pure functions: no state, callable from any thread.
#pragma once
#include <cstdint>

// Process that owns global index ig.
int32_t KRT_index_owner(int32_t ig, int32_t inb, int32_t nb, int32_t src, int32_t nprocs);

// Local index of ig on the process that owns it.
int32_t KRT_index_owner_local(int32_t ig, int32_t inb, int32_t nb, int32_t src, int32_t nprocs);

// How many of the global indices i .. i+n-1 process proc holds.
int32_t KRT_local_extent_at(int32_t n, int32_t i, int32_t inb, int32_t nb, int32_t proc,
                            int32_t src, int32_t nprocs);

// How many of the global indices 0 .. n-1 process proc holds.
int32_t KRT_local_extent(int32_t n, int32_t inb, int32_t nb, int32_t proc, int32_t src,
                         int32_t nprocs);

// Local position of global (i, j) on process (my_row, my_col) and the owner
// (prow, pcol): ii (jj) counts the indices below i (j) that the process row
// (column) holds, which is i's local index when it owns i.
void KRT_index_global_to_local(int32_t i, int32_t j, int32_t imb, int32_t mb, int32_t inb,
                               int32_t nb, int32_t rsrc, int32_t csrc, int32_t my_row,
                               int32_t my_col, int32_t P, int32_t Q, int32_t* ii, int32_t* jj,
                               int32_t* prow, int32_t* pcol);
