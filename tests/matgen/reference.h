// Serial references of the random system, built from the sequence itself:
// one state after another down each column of [A | b], column after column.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

struct serial_system_t {
  int32_t n;               // order
  std::vector<double> v;   // n x (n + 1) sequence values, column-major (ld n)
  std::vector<double> row, col;  // off-diagonal absolute sums (col has n + 1)
  std::vector<double> a;   // n x n double matrix of the residual, diagonal by the order rule
  double at(int32_t i, int32_t j) const { return v[(size_t)j * n + i]; }
  double b(int32_t i) const { return at(i, n); }
};

inline double stream_value(uint64_t s) { return 0.5 - (double)s * 0x1p-64; }

inline serial_system_t serial_system(int32_t n, int32_t seed) {
  serial_system_t r;
  r.n = n;
  r.v.resize((size_t)n * (n + 1));
  uint64_t s = (uint64_t)(int64_t)seed;
  for (auto& x : r.v) {
    s = 6364136223846793005ull * s + 1;
    x = stream_value(s);
  }
  r.row.assign(n, 0.0);
  r.col.assign(n + 1, 0.0);
  for (int32_t j = 0; j < n; ++j)
    for (int32_t i = 0; i < n; ++i)
      if (i != j) {
        r.row[i] += std::fabs(r.at(i, j));
        r.col[j] += std::fabs(r.at(i, j));
      }
  r.a.assign((size_t)n * n, 0.0);
  for (int32_t j = 0; j < n; ++j)
    for (int32_t i = 0; i < n; ++i) r.a[(size_t)j * n + i] = r.at(i, j);
  for (int32_t j = 0; j < n; ++j) {
    double& d = r.a[(size_t)j * n + j];
    if (n >= 3)
      d = r.col[j];
    else if (n == 2)
      d += 1.0;
  }
  return r;
}

// x with A x = b by Gaussian elimination with partial pivoting.
inline std::vector<double> serial_solve(const serial_system_t& s) {
  const int32_t n = s.n;
  std::vector<double> a = s.a, x(n);
  for (int32_t i = 0; i < n; ++i) x[i] = s.b(i);
  for (int32_t k = 0; k < n; ++k) {
    int32_t p = k;
    for (int32_t i = k + 1; i < n; ++i)
      if (std::fabs(a[(size_t)k * n + i]) > std::fabs(a[(size_t)k * n + p])) p = i;
    for (int32_t j = k; j < n; ++j) std::swap(a[(size_t)j * n + k], a[(size_t)j * n + p]);
    std::swap(x[k], x[p]);
    for (int32_t i = k + 1; i < n; ++i) {
      const double l = a[(size_t)k * n + i] / a[(size_t)k * n + k];
      for (int32_t j = k + 1; j < n; ++j) a[(size_t)j * n + i] -= l * a[(size_t)j * n + k];
      x[i] -= l * x[k];
    }
  }
  for (int32_t k = n - 1; k >= 0; --k) {
    for (int32_t j = k + 1; j < n; ++j) x[k] -= a[(size_t)j * n + k] * x[j];
    x[k] /= a[(size_t)k * n + k];
  }
  return x;
}

// b - A x.
inline std::vector<double> serial_residual(const serial_system_t& s, const std::vector<double>& x) {
  const int32_t n = s.n;
  std::vector<double> r(n);
  for (int32_t i = 0; i < n; ++i) {
    double acc = s.b(i);
    for (int32_t j = 0; j < n; ++j) acc -= s.a[(size_t)j * n + i] * x[j];
    r[i] = acc;
  }
  return r;
}

inline double max_abs(const std::vector<double>& x) {
  double m = 0.0;
  for (double v : x) m = std::max(m, std::fabs(v));
  return m;
}

// Largest column (by_cols) or row sum of |A| of the n x n matrix.
inline double serial_sum_norm(const serial_system_t& s, bool by_cols) {
  const int32_t n = s.n;
  std::vector<double> sums(n, 0.0);
  for (int32_t j = 0; j < n; ++j)
    for (int32_t i = 0; i < n; ++i) sums[by_cols ? j : i] += std::fabs(s.a[(size_t)j * n + i]);
  return max_abs(sums);
}
