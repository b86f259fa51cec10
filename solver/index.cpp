/*
 * Evaluates the block-cyclic formulas in closed form. Each function first handles the
 * undistributed case (src -1 or one process), then splits an index into the leading block of inb
 * and the following nb-sized blocks. The extent routine re-anchors the layout at any start index,
 * so it also counts sub-ranges. The global-to-local map applies one one-dimensional routine to
 * rows and to columns independently.
 */
#include "solver/index.h"

int32_t KRT_index_owner(int32_t ig, int32_t inb, int32_t nb, int32_t src, int32_t nprocs) {
  if (ig < inb || src == -1 || nprocs == 1) return src;
  // With inb=4, nb=3, src=1, nprocs=3 and ig=10: block 1+(10-4)/3 = 3, so the owner is (1+3)%3 =
  // 1.
  return (src + (ig - inb) / nb + 1) % nprocs;
}

int32_t KRT_index_owner_local(int32_t ig, int32_t inb, int32_t nb, int32_t src, int32_t nprocs) {
  if (ig < inb || src == -1 || nprocs == 1) return ig;
  int32_t i = ig - inb;
  int32_t f = i / nb;
  int32_t g = f / nprocs;
  // The owner is src itself, which also holds the first block.
  if ((f + 1) % nprocs == 0) return inb + g * nb + i % nb;
  // With ig=7, f=1 and the owner is process 0, whose first block is block 2, so the local index is
  // 0.
  return g * nb + i % nb;
}

int32_t KRT_local_extent_at(int32_t n, int32_t i, int32_t inb, int32_t nb, int32_t proc,
                            int32_t src, int32_t nprocs) {
  if (src == -1 || nprocs == 1) return n;
  // Re-anchor at i: a first block of h indices owned by s, then blocks of nb.
  int32_t s, h;
  if (i < inb) {
    h = inb - i;
    s = src;
  } else {
    // k is the block that contains i, and h counts the indices from i to the end of that block.
    int32_t k = 1 + (i - inb) / nb;
    s = (src + k) % nprocs;
    h = inb + k * nb - i;
  }
  if (n <= h) return proc == s ? n : 0;
  int32_t q = (n - h) / nb;
  int32_t r = (n - h) % nb;
  // Example: n=10, i=0, inb=4, nb=3, src=0, nprocs=2 gives h=4, q=2, r=0, l=3. Process 0 holds 4+3
  // = 7 indices, and process 1 (d=1, w=1, e=0) holds 3.
  int32_t l = q + 1;  // blocks after the first, a trailing partial one included
  if (proc == s) {
    if (l < nprocs) return h;
    if (l % nprocs != 0) return h + nb * (l / nprocs);
    return n + (l / nprocs - l) * nb;
  }
  // d is how far proc lies after s in the cycle; C's remainder can be negative, hence the
  // correction.
  int32_t d = (proc - s) % nprocs;
  if (d < 0) d += nprocs;
  if (l < nprocs) {
    if (d <= q) return nb;
    if (d == l) return r;
    return 0;
  }
  int32_t w = l / nprocs;
  int32_t e = d - l % nprocs;
  if (e < 0) return (w + 1) * nb;
  if (e == 0) return w * nb + r;
  return w * nb;
}

int32_t KRT_local_extent(int32_t n, int32_t inb, int32_t nb, int32_t proc, int32_t src,
                         int32_t nprocs) {
  return KRT_local_extent_at(n, 0, inb, nb, proc, src, nprocs);
}

namespace {

// One dimension of the global-to-local mapping.
void global_to_local_1d(int32_t i, int32_t imb, int32_t mb, int32_t src, int32_t me,
                        int32_t nprocs, int32_t* ii, int32_t* owner) {
  *owner = src;
  if (src == -1 || nprocs == 1) {
    *ii = i;
    return;
  }
  // Inside the first block only src holds indices below i, so every other process counts none.
  if (i < imb) {
    *ii = me == src ? i : 0;
    return;
  }
  // t is the index of the nb-block, counted after the first block, that holds i; r is i's offset
  // within it.
  int32_t t = (i - imb) / mb;
  int32_t r = (i - imb) % mb;
  *owner = (src + t + 1) % nprocs;
  if (me == src) {
    if (t + 1 < nprocs) {
      *ii = imb;
      return;
    }
    int32_t w = (t + 1) / nprocs;
    *ii = nprocs * w <= t ? imb + w * mb : imb + (w - 1) * mb + r;
    return;
  }
  int32_t d = (me - src) % nprocs;
  if (d < 0) d += nprocs;
  if (t + 1 < nprocs) {
    *ii = d <= t ? mb : d == t + 1 ? r : 0;
    return;
  }
  int32_t w = (t + 1) / nprocs;
  if (t >= d + nprocs * w)
    *ii = (w + 1) * mb;
  else
    *ii = *owner == me ? w * mb + r : w * mb;
}

}  // namespace

void KRT_index_global_to_local(int32_t i, int32_t j, int32_t imb, int32_t mb, int32_t inb,
                               int32_t nb, int32_t rsrc, int32_t csrc, int32_t my_row,
                               int32_t my_col, int32_t P, int32_t Q, int32_t* ii, int32_t* jj,
                               int32_t* prow, int32_t* pcol) {
  global_to_local_1d(i, imb, mb, rsrc, my_row, P, ii, prow);
  global_to_local_1d(j, inb, nb, csrc, my_col, Q, jj, pcol);
}
