// Scalar oracles of the bf16 update path: the conversion rule on bit
// patterns, the two panel formats written from each value's place, not from
// the packers' loops, and the update as the pair dot product sums. The
// conversion and the formats work on bits, so flush-to-zero and
// denormals-are-zero cannot touch the inputs; the update computes under the
// caller's MXCSR.
#pragma once
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace ref {

// The pattern at p, read as an integer so that no float move touches it.
inline uint32_t bits_at(const float* p) {
  uint32_t u;
  std::memcpy(&u, p, 4);
  return u;
}

// The conversion instruction's rounding, whatever MXCSR holds: nearest, ties
// to even; zeros and denormals give a zero of their sign; infinities stay; a
// NaN keeps its sign and upper fraction and gets the quiet bit.
inline uint16_t round_bf16(uint32_t u) {
  const uint32_t exponent = u & 0x7F800000u;
  if (exponent == 0x7F800000u)
    return static_cast<uint16_t>((u & 0x007FFFFFu) ? (u >> 16) | 0x0040u : u >> 16);
  if (exponent == 0) return static_cast<uint16_t>((u >> 16) & 0x8000u);
  return static_cast<uint16_t>((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

// The one value of a pack that is cut: the upper half of the pattern.
inline uint16_t truncate_bf16(uint32_t u) { return static_cast<uint16_t>(u >> 16); }

// Slivers of an extent of e: full ones of S while S remain, then each lower
// power of two at most once, largest first. (start, size) pairs.
inline std::vector<std::pair<int64_t, int>> slivers(int64_t e, int S) {
  std::vector<std::pair<int64_t, int>> out;
  int64_t q = 0;
  for (; e - q >= S; q += S) out.push_back({q, S});
  int h = 1;
  while (2 * h < S) h *= 2;
  for (; h >= 1; h /= 2)
    if (e - q >= h) {
      out.push_back({q, h});
      q += h;
    }
  return out;
}

struct place_t {
  int64_t byte;
  bool truncated;
};

// Where value (e, p) lies in a bf16 panel of depth k: e runs along the
// slivers (A panel: rows, S = 48; B panel: columns, S = 8), p is the k index.
// Pairs (2q, 2q+1) form pair words, even index low; an odd k's last index is
// the tail, cut in a sliver of one.
inline place_t place(int64_t k, int64_t extent, int S, int64_t e, int64_t p) {
  for (auto [q0, h] : slivers(extent, S)) {
    if (e >= q0 + h) continue;
    const int64_t i = e - q0, start = 2 * k * q0;
    if (k % 2 == 1 && p == k - 1) return {start + 2 * h * (k - 1) + 2 * i, h == 1};
    return {start + 2 * h * (p - p % 2) + 4 * i + 2 * (p % 2), false};
  }
  return {-1, false};
}

// The panel as half-words; value(e, p) gives the single's bit pattern.
template <class F>
std::vector<uint16_t> pack(int64_t k, int64_t extent, int S, F value) {
  if (k <= 0 || extent <= 0) return {};
  std::vector<uint16_t> out(static_cast<size_t>(k * extent), 0);
  for (int64_t e = 0; e < extent; ++e)
    for (int64_t p = 0; p < k; ++p) {
      const place_t at = place(k, extent, S, e, p);
      const uint32_t u = value(e, p);
      out[at.byte / 2] = at.truncated ? truncate_bf16(u) : round_bf16(u);
    }
  return out;
}

// A panel of the m x k block A(i, j) = A[i + j lda].
inline std::vector<uint16_t> pack_a(int64_t k, int64_t m, const float* A, int64_t lda) {
  return pack(k, m, 48, [&](int64_t i, int64_t j) { return bits_at(A + i + j * lda); });
}

// B panel of the k x n block B(r, c) = B[r + c ldb].
inline std::vector<uint16_t> pack_b(int64_t k, int64_t n, const float* B, int64_t ldb) {
  return pack(k, n, 8, [&](int64_t c, int64_t r) { return bits_at(B + r + c * ldb); });
}

// Half-word offsets of every value (e, p) of a panel of depth k over an
// extent, at [e * k + p].
inline std::vector<int64_t> offsets(int64_t k, int64_t extent, int S) {
  std::vector<int64_t> at(static_cast<size_t>(k * extent));
  for (int64_t e = 0; e < extent; ++e)
    for (int64_t p = 0; p < k; ++p) at[e * k + p] = place(k, extent, S, e, p).byte / 2;
  return at;
}

inline float widen(uint16_t h) {
  const uint32_t u = static_cast<uint32_t>(h) << 16;
  float x;
  std::memcpy(&x, &u, 4);
  return x;
}

// One single-precision fused multiply-add and one subtraction by the
// processor, under its current MXCSR (a library fmaf would round in
// software and ignore flush-to-zero and denormals-are-zero).
__attribute__((target("fma"))) inline float fma_hw(float a, float b, float c) {
  return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}
inline float sub_hw(float a, float b) {
  return _mm_cvtss_f32(_mm_sub_ss(_mm_set_ss(a), _mm_set_ss(b)));
}

// C := C - A*B on bf16 panels A (m x k) and B (k x n), as the pair dot
// product forms each sum: from +0, per pair (2p, 2p+1) in increasing p the
// product of the odd index fused into the sum, then that of the even one;
// for an odd k the last index after them, with its zero partner first
// (0*b: an infinite b makes the sum NaN). C - sum once.
inline void update(int64_t m, int64_t n, int64_t k, const uint16_t* Ap, const uint16_t* Bp,
                   float* C, int64_t ldc) {
  if (m <= 0 || n <= 0) return;
  const std::vector<int64_t> a = offsets(k, m, 48), b = offsets(k, n, 8);
  for (int64_t j = 0; j < n; ++j)
    for (int64_t i = 0; i < m; ++i) {
      float s = 0.0f;
      auto av = [&](int64_t p) {
        return widen(Ap[a[i * k + p]]);
      };
      auto bv = [&](int64_t p) {
        return widen(Bp[b[j * k + p]]);
      };
      for (int64_t p = 0; p + 1 < k; p += 2) {
        s = fma_hw(av(p + 1), bv(p + 1), s);
        s = fma_hw(av(p), bv(p), s);
      }
      if (k % 2 == 1) {
        s = fma_hw(0.0f, bv(k - 1), s);
        s = fma_hw(av(k - 1), bv(k - 1), s);
      }
      C[i + j * ldc] = sub_hw(C[i + j * ldc], s);
    }
}

}  // namespace ref
