// Scalar oracles of the kernel contracts, written plainly from the rounding
// order each kernel fixes. Built with -ffp-contract=off like everything else,
// so a * b + c here is a rounded product and a rounded sum.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tests/kernels/sets.h"

namespace ref {

inline double dmaxabs(int64_t n, const double* x) {
  double m = 0.0;
  for (int64_t i = 0; i < n; ++i) m = std::max(m, std::fabs(x[i]));
  return m;
}

// L partial sums over rows i mod L; with eight, (l + (l+4)) take the next
// four rows; with four or more, (0 + 2) and (1 + 3) take the next row pair,
// then add; an odd last row comes last.
inline double column_abs_sum(int64_t m, const double* a, int lanes) {
  double p[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int64_t i = 0;
  for (; m - i >= lanes; i += lanes)
    for (int l = 0; l < lanes; ++l) p[l] = p[l] + std::fabs(a[i + l]);
  if (lanes == 8) {
    for (int l = 0; l < 4; ++l) p[l] = p[l] + p[l + 4];
    if (m & 4) {
      for (int l = 0; l < 4; ++l) p[l] = p[l] + std::fabs(a[i + l]);
      i += 4;
    }
  }
  double e = p[0], o = p[1];
  if (lanes >= 4) {
    e = p[0] + p[2];
    o = p[1] + p[3];
    if (m & 2) {
      e = e + std::fabs(a[i]);
      o = o + std::fabs(a[i + 1]);
      i += 2;
    }
  }
  double s = e + o;
  if (m & 1) s = s + std::fabs(a[i]);
  return s;
}

inline double row_abs_sum(int64_t n, const double* a, int64_t lda) {
  double s = 0.0;
  for (int64_t j = 0; j < n; ++j) s = s + std::fabs(a[j * lda]);
  return s;
}

// The sliver decomposition of an extent e with full slivers of S:
// (start, size) pairs.
inline std::vector<std::pair<int64_t, int>> slivers(int64_t e, int S) {
  std::vector<std::pair<int64_t, int>> out;
  int64_t q = 0;
  while (e - q >= S) {
    out.push_back({q, S});
    q += S;
  }
  for (int b = 1 << 30; b >= 1; b >>= 1)
    if ((e - q) & b) {
      out.push_back({q, b});
      q += b;
    }
  return out;
}

inline void pack_a(int64_t k, int64_t m, const float* A, int64_t lda, float* dst, int mr) {
  for (auto [r0, h] : slivers(m, mr))
    for (int64_t p = 0; p < k; ++p)
      for (int i = 0; i < h; ++i) dst[r0 * k + p * h + i] = A[r0 + i + p * lda];
}

inline void pack_b(int64_t k, int64_t n, const float* B, int64_t ldb, float* dst, int nr) {
  for (auto [c0, w] : slivers(n, nr))
    for (int64_t p = 0; p < k; ++p)
      for (int j = 0; j < w; ++j) dst[c0 * k + p * w + j] = B[p + (c0 + j) * ldb];
}

// y := y - A x (neg: y := -A x) by the set's rules; AT is double or float.
template <class AT>
void gemv(const test_set_t& s, bool neg, bool float_a, int64_t m, int64_t n, const AT* A,
          int64_t lda, const double* x, double* y) {
  if (m == 0) return;
  if (neg)
    for (int64_t i = 0; i < m; ++i) y[i] = 0.0;
  const int64_t m8 = m / 8 * 8;
  auto pair_row = [&](int64_t i) {
    if (i < m8) return false;
    if ((m & 4) && i < m8 + 4) return s.pair4;
    if ((m & 1) && i == m - 1) return float_a ? s.spair1 : s.pair1;
    return s.pair2;
  };
  int64_t j = 0;
  auto pass = [&](int c) {
    for (int64_t i = 0; i < m; ++i) {
      double acc = y[i];
      double a[4];
      for (int q = 0; q < c; ++q) a[q] = static_cast<double>(A[i + (j + q) * lda]);
      if (s.fused) {
        for (int q = 0; q < c; ++q) acc = std::fma(-a[q], x[j + q], acc);
      } else if (c == 4 && pair_row(i)) {
        acc = (acc - (a[0] * x[j] + a[1] * x[j + 1])) - (a[2] * x[j + 2] + a[3] * x[j + 3]);
      } else {
        for (int q = 0; q < c; ++q) acc = acc - a[q] * x[j + q];
      }
      y[i] = acc;
    }
    j += c;
  };
  while (n - j >= 4) pass(4);
  if (n & 2) pass(2);
  if (n & 1) pass(1);
}

// The stream value of a state: 0.5 - s 2^-64, s rounded to double first.
inline double stream_value(uint64_t s) { return 0.5 - static_cast<double>(s) * 0x1p-64; }

}  // namespace ref
