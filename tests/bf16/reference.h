// Scalar oracles of the bf16 update path: the conversion rule on bit
// patterns, and the two panel formats written from each value's place, not
// from the packers' loops. Everything works on bits, so flush-to-zero and
// denormals-are-zero cannot touch the inputs.
#pragma once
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

}  // namespace ref
