// Scalar oracles of the many-core set's auxiliary, matrix-vector and packing
// kernels, written from the order of operations each kernel fixes. Built
// with -ffp-contract=off like everything else, so a * b + c is a rounded
// product and a rounded sum; the fused steps go through fnma.
#pragma once
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <utility>

namespace ref {

// c - a*b rounded once, by the processor's fused multiply-add, so the
// caller's flush-to-zero and denormals-are-zero modes apply as they do to
// the kernels.
__attribute__((target("fma"))) inline double fnma(double a, double b, double c) {
  return _mm_cvtsd_f64(_mm_fnmadd_sd(_mm_set_sd(a), _mm_set_sd(b), _mm_set_sd(c)));
}
__attribute__((target("fma"))) inline float fnma(float a, float b, float c) {
  return _mm_cvtss_f32(_mm_fnmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}

// Eight running maxima over the elements before the last n mod 8, element i
// updating R(i mod 8); folds to four (R(l+4) on the left), to two (R(l) on
// the left) with the next four and two elements between, then to one, then
// the last odd element. The rule (P > Q) ? P : Q decides what a NaN does.
inline double dmaxabs(int64_t n, const double* x) {
  auto keep = [](double p, double q) { return p > q ? p : q; };
  double r[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  if (n <= 0) return 0.0;
  int64_t i = 0;
  for (; i < n - n % 8; ++i) r[i % 8] = keep(r[i % 8], std::fabs(x[i]));
  for (int l = 0; l < 4; ++l) r[l] = keep(r[l + 4], r[l]);
  if (n & 4)
    for (int l = 0; l < 4; ++l, ++i) r[l] = keep(r[l], std::fabs(x[i]));
  for (int l = 0; l < 2; ++l) r[l] = keep(r[l], r[l + 2]);
  if (n & 2)
    for (int l = 0; l < 2; ++l, ++i) r[l] = keep(r[l], std::fabs(x[i]));
  double v = keep(r[0], r[1]);
  if (n & 1) v = keep(v, std::fabs(x[i]));
  return v;
}

// Partial sums P(l) of rows l mod 8 in row order; T(l) = P(l) + P(l+4) and
// the next four rows; U(l) = T(l) + T(l+2) and the next two; U(0) + U(1) and
// the last row.
inline double column_abs_sum(int64_t m, const double* a) {
  double p[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int64_t i = 0;
  for (; m - i >= 8; i += 8)
    for (int l = 0; l < 8; ++l) p[l] = p[l] + std::fabs(a[i + l]);
  double t[4], u[2];
  for (int l = 0; l < 4; ++l) t[l] = p[l] + p[l + 4];
  if (m & 4)
    for (int l = 0; l < 4; ++l, ++i) t[l] = t[l] + std::fabs(a[i]);
  for (int l = 0; l < 2; ++l) u[l] = t[l] + t[l + 2];
  if (m & 2)
    for (int l = 0; l < 2; ++l, ++i) u[l] = u[l] + std::fabs(a[i]);
  double v = u[0] + u[1];
  if (m & 1) v = v + std::fabs(a[i]);
  return v;
}

inline double row_abs_sum(int64_t n, const double* a, int64_t lda) {
  double s = 0.0;
  for (int64_t j = 0; j < n; ++j) s = s + std::fabs(a[j * lda]);
  return s;
}

// y(i) := y(i) - A(i,j) x[j] fused, j = 0, 1, ..., n-1; neg starts from +0.
template <class AT>
void gemv(bool neg, int64_t m, int64_t n, const AT* A, int64_t lda, const double* x, double* y) {
  for (int64_t i = 0; i < m; ++i) {
    double acc = neg ? 0.0 : y[i];
    for (int64_t j = 0; j < n; ++j) acc = fnma(static_cast<double>(A[i + j * lda]), x[j], acc);
    y[i] = acc;
  }
}

// (start, size) of the sliver that holds index i of an extent e: full
// slivers of s, then one for each set bit of the rest, largest first.
inline std::pair<int64_t, int> sliver_of(int64_t i, int64_t e, int s) {
  const int64_t full = e / s * s;
  if (i < full) return {i / s * s, s};
  int64_t q = full;
  for (int b = 16; b >= 1; b >>= 1)
    if ((e - full) & b) {
      if (i < q + b) return {q, b};
      q += b;
    }
  return {e, 0};
}

// Element (i, j) of the 16-row A form at i0 k + j h + (i - i0).
inline void pack_a(int64_t k, int64_t m, const float* A, int64_t lda, float* dst) {
  for (int64_t i = 0; i < m; ++i) {
    const auto [i0, h] = sliver_of(i, m, 16);
    for (int64_t j = 0; j < k; ++j) dst[i0 * k + j * h + (i - i0)] = A[i + j * lda];
  }
}

// Element (r, c) of the 28-column B form at c0 k + r w + (c - c0).
inline void pack_b(int64_t k, int64_t n, const float* B, int64_t ldb, float* dst) {
  for (int64_t c = 0; c < n; ++c) {
    const auto [c0, w] = sliver_of(c, n, 28);
    for (int64_t r = 0; r < k; ++r) dst[c0 * k + r * w + (c - c0)] = B[r + c * ldb];
  }
}

}  // namespace ref
