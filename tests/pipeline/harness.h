// Test harness of the factorization pipeline: a generated diagonally dominant
// matrix laid out block-cyclically, the factorization of one process's part
// with its panel records, kernel tables (the built sets, small-chunk tables
// whose 16-bit update form rounds to bf16 with padded depths, and the bf16
// set's update slots over a portable set's single-precision kernels), and
// the checks of the gathered factors against a double-precision LU without
// pivoting.
#pragma once
#include <sched.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/global.h"
#include "kernels/bf16/kernels.h"
#include "kernels/bf16/level3.h"
#include "kernels/registry.h"
#include "node/node.h"
#include "solver/grid.h"
#include "solver/index.h"
#include "solver/matrix.h"
#include "solver/panel.h"

namespace pipeline {

// ---- Generated matrix -------------------------------------------------------

// Off-diagonal element in [-0.5, 0.5) from a hash of its position.
inline float off_diag(int64_t i, int64_t j) {
  uint64_t h = (uint64_t)i * 0x9E3779B97F4A7C15ull ^
               ((uint64_t)j + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
  h ^= h >> 31;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return (float)((double)(h >> 40) / (double)(1ull << 24)) - 0.5f;
}

// Column sums of |off-diagonal| plus one on the diagonal: dominant by
// columns, as the benchmark's generator makes it.
inline std::vector<float> diagonal(int32_t N) {
  std::vector<float> d(N);
  for (int32_t j = 0; j < N; ++j) {
    double s = 1.0;
    for (int32_t i = 0; i < N; ++i)
      if (i != j) s += std::fabs((double)off_diag(i, j));
    d[j] = (float)s;
  }
  return d;
}

inline float element(int64_t i, int64_t j, const std::vector<float>& diag) {
  return i == j ? diag[j] : off_diag(i, j);
}

// Global index of local index l of process p with blocks of nb over n procs.
inline int64_t global_index(int64_t l, int32_t nb, int32_t p, int32_t nprocs) {
  return (l / nb) * nprocs * nb + (int64_t)p * nb + l % nb;
}

// ---- Kernel tables ----------------------------------------------------------

// bf16 with round-to-nearest-even, and back.
inline uint16_t to_bf16(float x) {
  uint32_t b;
  std::memcpy(&b, &x, 4);
  b += 0x7FFFu + ((b >> 16) & 1u);
  return (uint16_t)(b >> 16);
}
inline float from_bf16(uint16_t h) {
  uint32_t b = (uint32_t)h << 16;
  float x;
  std::memcpy(&x, &b, 4);
  return x;
}

// Parameters of the reference 16-bit update form (kernels may not read
// globals; the test's reference kernels may).
struct half_form_t {
  int64_t mr, nr, kpack;
};
inline half_form_t half_form{8, 4, 2};

// Full slivers of s, then one per set bit of the rest, largest first.
template <typename F>
void for_slivers(int64_t extent, int64_t s, F f) {
  int64_t q = 0;
  for (; extent - q >= s; q += s) f(q, s);
  for (int64_t b = int64_t{1} << 30; b; b >>= 1)
    if ((extent - q) & b) {
      f(q, b);
      q += b;
    }
}

inline int64_t round_depth(int64_t k) {
  return (k + half_form.kpack - 1) / half_form.kpack * half_form.kpack;
}

// Slivers of mr rows (nr columns), the depth rounded up to kpack with zeros.
inline void ref_pack_a_half(int64_t k, int64_t m, const float* A, int64_t lda, void* dst) {
  auto* d = static_cast<uint16_t*>(dst);
  const int64_t kr = round_depth(k);
  for_slivers(m, half_form.mr, [&](int64_t r0, int64_t h) {
    for (int64_t p = 0; p < kr; ++p)
      for (int64_t i = 0; i < h; ++i)
        d[r0 * kr + p * h + i] = p < k ? to_bf16(A[r0 + i + p * lda]) : 0;
  });
}
inline void ref_pack_b_half(int64_t k, int64_t n, const float* B, int64_t ldb, void* dst) {
  auto* d = static_cast<uint16_t*>(dst);
  const int64_t kr = round_depth(k);
  for_slivers(n, half_form.nr, [&](int64_t c0, int64_t w) {
    for (int64_t p = 0; p < kr; ++p)
      for (int64_t j = 0; j < w; ++j)
        d[c0 * kr + p * w + j] = p < k ? to_bf16(B[p + (c0 + j) * ldb]) : 0;
  });
}
inline void ref_gemm_sub_half(int64_t m, int64_t n, int64_t k, const void* Ap, const void* Bp,
                              float* C, int64_t ldc) {
  const auto* a = static_cast<const uint16_t*>(Ap);
  const auto* b = static_cast<const uint16_t*>(Bp);
  const int64_t kr = round_depth(k);
  std::vector<int64_t> row_base(m), row_h(m), col_base(n), col_w(n);
  for_slivers(m, half_form.mr, [&](int64_t r0, int64_t h) {
    for (int64_t i = 0; i < h; ++i) row_base[r0 + i] = r0 * kr + i, row_h[r0 + i] = h;
  });
  for_slivers(n, half_form.nr, [&](int64_t c0, int64_t w) {
    for (int64_t j = 0; j < w; ++j) col_base[c0 + j] = c0 * kr + j, col_w[c0 + j] = w;
  });
  for (int64_t j = 0; j < n; ++j)
    for (int64_t i = 0; i < m; ++i) {
      float s = 0.0f;
      for (int64_t p = 0; p < k; ++p) {
        float prod =
            from_bf16(a[row_base[i] + p * row_h[i]]) * from_bf16(b[col_base[j] + p * col_w[j]]);
        s = s + prod;
      }
      C[i + j * ldc] -= s;
    }
}

// A kernel table for the pipeline: a built set's as its initialiser fills
// it, or one derived from a set (small chunks, a 16-bit update form) the way
// a set that differs in a few slots starts from another's initialiser and
// writes its own slots and parameters.
struct table_row_t {
  std::string name;
  const KRT_kernel_set_t* set;
  // Small chunks: kb, upd_kb, upd_mc, upd_nc; 0 keeps the values.
  int32_t kb, upd_kb, upd_mc, upd_nc;
  // The update form: 0 the set's own; else the reference 16-bit form with
  // this kpack, which pads every packed depth to it.
  int32_t half_kpack;
  // The bf16 set's update slots and parameters (packs of exactly k).
  bool bf16 = false;
  bool usable() const {
    return KRT_kernel_set_runs_here(*set) &&
           (!bf16 || KRT_cpu_has_all(KRT_cpu_bits({KRT_CPU_AVX512F, KRT_CPU_AVX512VL,
                                                   KRT_CPU_AVX512BW, KRT_CPU_AVX512_BF16})));
  }
};

// Every built set under its registry name, then the derived tables.
inline const std::vector<table_row_t>& tables() {
  static const std::vector<table_row_t> rows = [] {
    std::vector<table_row_t> v;
    for (const KRT_kernel_set_t& s : KRT_kernel_sets()) v.push_back({s.name, &s, 0, 0, 0, 0, 0});
    const KRT_kernel_set_t* base = KRT_kernel_set_of_level(KRT_LEVEL_SSE4_2);
    v.push_back({"small32", base, 64, 64, 16, 8, 0});
    v.push_back({"small16", base, 16, 64, 16, 12, 2});
    v.push_back({"tile16", base, 16, 64, 16, 12, 32});
    // The bf16 level's update over AVX2's single-precision kernels: its own
    // blocking (kb 384, chunks of 192 rows and 96 columns, NB up to 768),
    // and chunks of one A and two B slivers with many kb blocks.
    if (const KRT_kernel_set_t* avx2 = KRT_kernel_set_of_level(KRT_LEVEL_AVX2)) {
      v.push_back({"bf16", avx2, 384, 768, 192, 96, 0, true});
      v.push_back({"bf16small", avx2, 48, 768, 48, 16, 0, true});
    }
    return v;
  }();
  return rows;
}

inline const table_row_t* find_table(const std::string& name) {
  for (const auto& t : tables())
    if (name == t.name) return &t;
  return nullptr;
}

// Fills KRT_global.kernels, the pack stride, row_chunk and col_chunk from a
// table row.
inline void install_table(const table_row_t& t) {
  t.set->init(&KRT_global);
  KRT_kernel_table_t& k = KRT_global.kernels;
  KRT_global.upd_pack_kstride = t.set->upd_pack_kstride;
  if (t.bf16) {
    k.upd_mr = 48, k.upd_nr = 8, k.upd_kpack = 2;
    k.upd_bf16 = 1, k.upd_elem_size = 2;
    k.pack_a_upd = pack_a_upd_bf16;
    k.pack_b_upd = pack_b_upd_bf16;
    k.gemm_sub_upd = gemm_sub_upd_bf16;
    KRT_global.upd_pack_kstride = 1;
  }
  if (t.kb) k.kb = t.kb, k.upd_kb = t.upd_kb, k.upd_mc = t.upd_mc, k.upd_nc = t.upd_nc;
  if (t.half_kpack) {
    half_form = {k.upd_mr, k.upd_nr, t.half_kpack};
    k.upd_kpack = t.half_kpack;
    k.upd_bf16 = 1;
    k.upd_elem_size = 2;
    k.pack_a_upd = ref_pack_a_half;
    k.pack_b_upd = ref_pack_b_half;
    k.gemm_sub_upd = ref_gemm_sub_half;
    KRT_global.upd_pack_kstride = t.half_kpack;
  }
  KRT_global.row_chunk = k.upd_mc;
  KRT_global.col_chunk = k.upd_nc;
}

// ---- One process's factorization ---------------------------------------------

// Per-node scratch of the 16-bit mode for the threads of the core table.
class scratch_guard {
 public:
  explicit scratch_guard(int32_t nb) {
    if (!KRT_global.kernels.upd_bf16) return;
    if (!KRT_global.node_scratch) {
      KRT_global.node_scratch = own_ptrs_;
      KRT_global.node_scratch_len = own_len_;
      owns_arrays_ = true;
    }
    int32_t maxnode = -1;
    for (int32_t t = 0; t < KRT_global.nthreads; ++t)
      if (KRT_global.core_table[t].node > maxnode) maxnode = KRT_global.core_table[t].node;
    for (int32_t n = 0; n <= maxnode; ++n) {
      int64_t c = 0;
      for (int32_t t = 0; t < KRT_global.nthreads; ++t) c += KRT_global.core_table[t].node == n;
      KRT_global.node_scratch_len[n] = c * KRT_panel_scratch_len(nb);
      KRT_global.node_scratch[n] = c ? static_cast<float*>(KRT_ialloc_alloc(
                                           KRT_IALLOC_NODE, n, 4 * KRT_global.node_scratch_len[n]))
                                     : nullptr;
    }
    maxnode_ = maxnode;
  }
  ~scratch_guard() {
    for (int32_t n = 0; n <= maxnode_; ++n) {
      if (KRT_global.node_scratch[n])
        KRT_ialloc_free(KRT_global.node_scratch[n], 4 * KRT_global.node_scratch_len[n]);
      KRT_global.node_scratch[n] = nullptr;
    }
    if (owns_arrays_) KRT_global.node_scratch = nullptr, KRT_global.node_scratch_len = nullptr;
  }

 private:
  float* own_ptrs_[64] = {};
  int64_t own_len_[64] = {};
  bool owns_arrays_ = false;
  int32_t maxnode_ = -1;
};

struct local_t {
  int32_t mp = 0, nq = 0, ld = 0;
  std::vector<float> a;  // ld x nq
};

// Fills this process's part of the order-N matrix.
inline local_t make_local(const KRT_grid_t& g, int32_t N, int32_t NB,
                          const std::vector<float>& diag) {
  local_t l;
  l.mp = KRT_local_extent(N, NB, NB, g.my_row, 0, g.p);
  l.nq = KRT_local_extent(N, NB, NB, g.my_col, 0, g.q);
  l.ld = KRT_matrix_ld_flt(l.mp);
  l.a.assign((size_t)l.ld * l.nq, 0.0f);
  for (int64_t lj = 0; lj < l.nq; ++lj) {
    const int64_t gj = global_index(lj, NB, g.my_col, g.q);
    for (int64_t li = 0; li < l.mp; ++li)
      l.a[li + lj * l.ld] = element(global_index(li, NB, g.my_row, g.p), gj, diag);
  }
  return l;
}

// Factors the local part in place with two panel records, three with
// look-ahead. Returns the agreed allocation status (0 ok, 1 skipped).
inline int32_t factor(KRT_grid_t* g, int32_t N, int32_t NB, local_t* l) {
  KRT_matrix_t mat{};
  KRT_matrix_layout(&mat, N, NB, l->mp, l->nq, nullptr, l->nq ? l->a.data() : nullptr);
  scratch_guard scratch(NB);
  KRT_panel_t rec[3]{};
  const int32_t nrec = KRT_global.lookahead > 0 ? 3 : 2;
  const int32_t w = N < NB ? N : NB;
  int32_t got = 0, failed = 0;
  for (; got < nrec; ++got)
    if ((failed = KRT_panel_alloc(g, N, N, w, &mat, &rec[got])) != 0) break;
  if (!failed) {
    for (int32_t r = 0; r < nrec; ++r) {
      rec[r].next = &rec[(r + 1) % nrec];
      rec[r].prev = &rec[(r + nrec - 1) % nrec];
    }
    KRT_lu_factor(g, nullptr, &mat, &rec[0]);
  }
  for (int32_t r = got - 1; r >= 0; --r) KRT_panel_release(g, N, N, w, &mat, &rec[r]);
  return failed;
}

// Two linked panel records of a matrix, the first set up for the panel at
// column 0 (width w) with its diagonal block factored; released at the end.
struct first_panel_t {
  KRT_grid_t* grid;
  KRT_matrix_t* mat;
  int32_t N, w, got = 0;
  KRT_panel_t rec[2]{};

  first_panel_t(KRT_grid_t* g, int32_t order, int32_t width, KRT_matrix_t* m)
      : grid(g), mat(m), N(order), w(width) {
    while (got < 2 && KRT_panel_alloc(grid, N, N, w, mat, &rec[got]) == 0) ++got;
    if (got < 2) return;
    rec[0].prev = rec[0].next = &rec[1];
    rec[1].prev = rec[1].next = &rec[0];
    KRT_panel_setup(grid, nullptr, N, N, w, mat, 0, 0, &rec[0]);
    KRT_diag_lu(&rec[0]);
  }
  ~first_panel_t() {
    while (got > 0) KRT_panel_release(grid, N, N, w, mat, &rec[--got]);
  }
  bool ok() const { return got == 2; }
  KRT_panel_t* panel() { return &rec[0]; }
};

// ---- Checks -------------------------------------------------------------------

// Double-precision LU without pivoting of the N x N column-major matrix.
inline std::vector<double> reference_lu(int32_t N, const std::vector<float>& diag) {
  std::vector<double> a((size_t)N * N);
  for (int64_t j = 0; j < N; ++j)
    for (int64_t i = 0; i < N; ++i) a[i + j * N] = element(i, j, diag);
  for (int64_t k = 0; k < N; ++k) {
    const double r = 1.0 / a[k + k * N];
    for (int64_t i = k + 1; i < N; ++i) a[i + k * N] *= r;
    for (int64_t j = k + 1; j < N; ++j) {
      const double u = a[k + j * N];
      double* cj = &a[j * N];
      const double* ck = &a[k * N];
      for (int64_t i = k + 1; i < N; ++i) cj[i] -= ck[i] * u;
    }
  }
  return a;
}

struct errors_t {
  double backward;  // max |L U - A| / (N u max|A|)
  double forward;   // max |F - F_ref| / max |F_ref|
  // max |L U - A| / (u max|A off the diagonal|): the 16-bit update's
  // rounding stays well below 1 here, while an operand misread (a chunk
  // placed by the wrong depth) gives tens; the diagonal, N/4 and more,
  // hides both in the two ratios above.
  double off_diagonal;
};

inline errors_t check_factors(int32_t N, const std::vector<float>& f,
                              const std::vector<float>& diag, const std::vector<double>& ref,
                              double unit) {
  double amax = 0, offmax = 0, resid = 0, fmax = 0, fdiff = 0;
  std::vector<double> col(N);
  for (int64_t j = 0; j < N; ++j) {
    // Column j of L U: sum over k <= j of L(:, k) U(k, j).
    std::fill(col.begin(), col.end(), 0.0);
    for (int64_t k = 0; k <= j; ++k) {
      const double u = f[k + j * N];
      col[k] += u;  // unit diagonal of L
      for (int64_t i = k + 1; i < N; ++i) col[i] += (double)f[i + k * N] * u;
    }
    for (int64_t i = 0; i < N; ++i) {
      const double a = element(i, j, diag);
      amax = std::fmax(amax, std::fabs(a));
      if (i != j) offmax = std::fmax(offmax, std::fabs(a));
      resid = std::fmax(resid, std::fabs(col[i] - a));
      fmax = std::fmax(fmax, std::fabs(ref[i + j * N]));
      fdiff = std::fmax(fdiff, std::fabs((double)f[i + j * N] - ref[i + j * N]));
    }
  }
  return {resid / (N * unit * amax), fdiff / fmax, offmax > 0 ? resid / (unit * offmax) : 0.0};
}

}  // namespace pipeline
