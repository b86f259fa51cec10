/*
 * Scalar oracles for the level-3 kernels: sliver packing, C -= A*B, and two in-place triangular
 * solves, each forming sums in the order and rounding the given Rule selects. Both solves split
 * their extent with ref_slivers. Terms from earlier slivers go through accumulate and apply like a
 * gemm update, and terms within the current sliver go through nmsub one at a time.
 */
#include "tests/level3/reference.h"

#include <cmath>
#include <limits>

namespace {

// sse and fused build the negated sum, avx and avx2 the positive one, and apply undoes that sign
// when it meets C.
float accumulate(Rule rule, float sum, float a, float b) {
  switch (rule) {
    case Rule::sse:
      return sum - a * b;
    case Rule::avx:
      return sum + a * b;
    case Rule::avx2:
      return std::fma(a, b, sum);
    case Rule::fused:
      return std::fma(-a, b, sum);
  }
  return sum;
}

// C - A*B from C and the sum the set accumulated.
float apply(Rule rule, float c, float sum) {
  return rule == Rule::sse || rule == Rule::fused ? c + sum : c - sum;
}

// t - u*x, one rounding where the set fuses, the product rounded first
// otherwise.
float nmsub(Rule rule, float t, float u, float x) {
  return rule == Rule::avx2 || rule == Rule::fused ? std::fma(-u, x, t) : t - u * x;
}

}  // namespace

// Full slivers of s come first, then the remainder in descending powers of two below s: extent 11
// with s 8 gives {0,8}, {8,2}, {10,1}.
std::vector<Sliver> ref_slivers(int64_t extent, int64_t s) {
  std::vector<Sliver> out;
  int64_t q = 0;
  for (; extent - q >= s; q += s) out.push_back({q, s});
  const int64_t rest = extent - q;
  for (int64_t h = int64_t(1) << 20; h >= 1; h /= 2)
    if (h < s && (rest & h)) {
      out.push_back({q, h});
      q += h;
    }
  return out;
}

// Each sliver takes sl.size*k floats from sl.start*k, with step p holding its sl.size rows
// contiguously; ref_pack_b lays out columns of B the same way.
void ref_pack_a(int64_t k, int64_t m, const float* A, int64_t lda, int64_t mr, float* dst) {
  for (const Sliver& sl : ref_slivers(m, mr))
    for (int64_t p = 0; p < k; ++p)
      for (int64_t i = 0; i < sl.size; ++i)
        dst[sl.start * k + p * sl.size + i] = A[sl.start + i + p * lda];
}

void ref_pack_b(int64_t k, int64_t n, const float* B, int64_t ldb, int64_t nr, float* dst) {
  for (const Sliver& sl : ref_slivers(n, nr))
    for (int64_t p = 0; p < k; ++p)
      for (int64_t j = 0; j < sl.size; ++j)
        dst[sl.start * k + p * sl.size + j] = B[p + (sl.start + j) * ldb];
}

void ref_gemm_sub(Rule rule, int64_t m, int64_t n, int64_t k, const float* A, int64_t lda,
                  const float* B, int64_t ldb, float* C, int64_t ldc) {
  for (int64_t j = 0; j < n; ++j)
    for (int64_t i = 0; i < m; ++i) {
      float sum = 0.0f;
      for (int64_t s = 0; s < k; ++s) sum = accumulate(rule, sum, A[i + s * lda], B[s + j * ldb]);
      C[i + j * ldc] = apply(rule, C[i + j * ldc], sum);
    }
}

// Solves X*U = B column by column within nr-wide tiles, dividing by the diagonal last; it reads U
// only on and above the diagonal.
void ref_trsm_run(Rule rule, int64_t nr, int64_t m, int64_t n, const float* U, int64_t ldu,
                  float* B, int64_t ldb) {
  for (const Sliver& tile : ref_slivers(n, nr))
    for (int64_t j = tile.start; j < tile.start + tile.size; ++j)
      for (int64_t i = 0; i < m; ++i) {
        float sum = 0.0f;
        for (int64_t s = 0; s < tile.start; ++s)
          sum = accumulate(rule, sum, B[i + s * ldb], U[s + j * ldu]);
        float t = apply(rule, B[i + j * ldb], sum);
        for (int64_t c = tile.start; c < j; ++c) t = nmsub(rule, t, U[c + j * ldu], B[i + c * ldb]);
        B[i + j * ldb] = t / U[j + j * ldu];
      }
}

// Forms the inverse of L times B for unit-diagonal L, so there is no division, and it reads L only
// below the diagonal.
void ref_trsm_llu(Rule rule, int64_t mr, int64_t m, int64_t n, const float* L, int64_t ldl,
                  float* B, int64_t ldb) {
  for (const Sliver& sl : ref_slivers(m, mr))
    for (int64_t i = sl.start; i < sl.start + sl.size; ++i)
      for (int64_t c = 0; c < n; ++c) {
        float sum = 0.0f;
        for (int64_t j = 0; j < sl.start; ++j)
          sum = accumulate(rule, sum, L[i + j * ldl], B[j + c * ldb]);
        float t = apply(rule, B[i + c * ldb], sum);
        for (int64_t j = sl.start; j < i; ++j) t = nmsub(rule, t, L[i + j * ldl], B[j + c * ldb]);
        B[i + c * ldb] = t;
      }
}

void ref_make_upper(int64_t n, float* v) {
  const float inf = std::numeric_limits<float>::infinity();
  for (int64_t j = 0; j < n; ++j)
    for (int64_t i = 0; i < n; ++i) {
      float& u = v[i + j * n];
      if (i > j)
        u = (i + j) % 2 ? inf : std::nanf("");
      else if (i == j)
        u = u < 0 ? u - 1.0f : u + 1.0f;
      else
        u /= float(n);
    }
}

// The strict lower part is scaled by 1/m, and the diagonal and upper part get NaN, 3e38 or -inf,
// none of which ref_trsm_llu reads.
void ref_make_unit_lower(int64_t m, float* v) {
  const float inf = std::numeric_limits<float>::infinity();
  for (int64_t j = 0; j < m; ++j)
    for (int64_t i = 0; i < m; ++i) {
      float& l = v[i + j * m];
      if (i > j)
        l /= float(m);
      else if (i == j)
        l = j % 2 ? 3.0e38f : std::nanf("");
      else
        l = (i + j) % 2 ? -inf : std::nanf("");
    }
}
