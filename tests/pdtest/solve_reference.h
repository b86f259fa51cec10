// A small factored system for the correction solve: a diagonally dominant
// matrix, its double-precision LU without pivoting rounded to float, the
// block-cyclic local parts of those factors, and the solution of L U x = b
// computed serially in double from the same float factors.
#pragma once
#include <cmath>
#include <cstdint>
#include <vector>

#include "solver/grid.h"
#include "solver/index.h"
#include "solver/matrix.h"

namespace pdtest {

// Values in [-0.5, 0.5) from a hash of (i, j, salt).
inline double hashed(int64_t i, int64_t j, uint64_t salt) {
  uint64_t h = (uint64_t)i * 0x9E3779B97F4A7C15ull ^ ((uint64_t)j + salt) * 0xC2B2AE3D27D4EB4Full;
  h ^= h >> 31;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return (double)(h >> 11) * 0x1p-53 - 0.5;
}

// Global index of local index l of process p, blocks of nb over nprocs.
inline int64_t global_index(int64_t l, int32_t nb, int32_t p, int32_t nprocs) {
  return (l / nb) * nprocs * nb + (int64_t)p * nb + l % nb;
}

// The float factors (L below, U on and above the diagonal) of an order-N
// matrix dominant by columns, column-major N x N.
inline std::vector<float> factors(int32_t N) {
  std::vector<double> a((size_t)N * N);
  for (int64_t j = 0; j < N; ++j) {
    double s = 1.0;
    for (int64_t i = 0; i < N; ++i)
      if (i != j) s += std::fabs(a[i + j * N] = hashed(i, j, 17));
    a[j + j * N] = s;
  }
  for (int64_t k = 0; k < N; ++k) {
    for (int64_t i = k + 1; i < N; ++i) a[i + k * N] /= a[k + k * N];
    for (int64_t j = k + 1; j < N; ++j)
      for (int64_t i = k + 1; i < N; ++i) a[i + j * N] -= a[i + k * N] * a[k + j * N];
  }
  return std::vector<float>(a.begin(), a.end());
}

inline std::vector<double> rhs(int32_t N) {
  std::vector<double> b(N);
  for (int64_t i = 0; i < N; ++i) b[i] = hashed(i, -1, 5);
  return b;
}

// x = U^-1 L^-1 b in double with the float factors widened.
inline std::vector<double> solve(int32_t N, const std::vector<float>& f, std::vector<double> y) {
  for (int64_t j = 0; j < N; ++j)
    for (int64_t i = j + 1; i < N; ++i) y[i] -= (double)f[i + j * N] * y[j];
  for (int64_t j = N - 1; j >= 0; --j) {
    y[j] /= (double)f[j + j * N];
    for (int64_t i = 0; i < j; ++i) y[i] -= (double)f[i + j * N] * y[j];
  }
  return y;
}

// This process's part of the factors and the two large buffers of a test,
// laid out as the test lays them out.
struct local_system_t {
  int32_t mp = 0, nq = 0;
  std::vector<float> a;
  std::vector<double> work;
  KRT_matrix_t mat{};
};

inline void distribute(const KRT_grid_t& g, int32_t N, int32_t NB, const std::vector<float>& f,
                       const std::vector<double>& b, local_system_t* s) {
  s->mp = KRT_local_extent(N, NB, NB, g.my_row, 0, g.p);
  s->nq = KRT_local_extent(N, NB, NB, g.my_col, 0, g.q);
  const int32_t ld = KRT_matrix_ld_flt(s->mp);
  s->a.assign((size_t)ld * s->nq, NAN);
  s->work.assign((size_t)KRT_matrix_workspace_len(s->mp, s->nq), NAN);
  KRT_matrix_layout(&s->mat, N, NB, s->mp, s->nq, s->work.data(), s->nq ? s->a.data() : nullptr);
  for (int64_t lj = 0; lj < s->nq; ++lj) {
    const int64_t gj = global_index(lj, NB, g.my_col, g.q);
    for (int64_t li = 0; li < s->mp; ++li)
      s->a[li + lj * ld] = f[global_index(li, NB, g.my_row, g.p) + gj * N];
  }
  // Only the column that owns global column N has the right-hand side; the
  // others keep NaN, which shows up in x if the solve reads it.
  if (g.my_col == (N / NB) % g.q)
    for (int64_t li = 0; li < s->mp; ++li) s->mat.b[li] = b[global_index(li, NB, g.my_row, g.p)];
}

}  // namespace pdtest
