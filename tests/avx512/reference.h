// Scalar oracles of the AVX512 set's packed formats and random streams,
// written plainly from their definitions.
#pragma once
#include <cstdint>
#include <vector>

namespace ref512 {

struct sliver_t {
  int64_t start;
  int size;
};

// One full sliver while `full` remain, then one of each smaller size in
// `rest` that still fits: A panels 48, then 32 16 8 4 2 1; B panels 8, then
// 4 2 1.
inline std::vector<sliver_t> slivers(int64_t extent, int full, std::vector<int> rest) {
  std::vector<sliver_t> out;
  int64_t q = 0;
  for (; extent - q >= full; q += full) out.push_back({q, full});
  for (int size : rest)
    if (extent - q >= size) {
      out.push_back({q, size});
      q += size;
    }
  return out;
}
inline std::vector<sliver_t> a_slivers(int64_t m) { return slivers(m, 48, {32, 16, 8, 4, 2, 1}); }
inline std::vector<sliver_t> b_slivers(int64_t n) { return slivers(n, 8, {4, 2, 1}); }

// Packed A panel of the m x k block A: A(i, p) of the sliver from row r at
// k r + p h + (i - r). T is the element's bit pattern, so nothing is rounded.
template <class T>
void pack_a(int64_t k, int64_t m, const T* A, int64_t lda, T* dst) {
  for (const sliver_t& s : a_slivers(m))
    for (int64_t p = 0; p < k; ++p)
      for (int i = 0; i < s.size; ++i) dst[k * s.start + p * s.size + i] = A[s.start + i + p * lda];
}

// Packed B panel of the k x n block B: B(p, j) of the sliver from column c
// at k c + p w + (j - c).
template <class T>
void pack_b(int64_t k, int64_t n, const T* B, int64_t ldb, T* dst) {
  for (const sliver_t& s : b_slivers(n))
    for (int64_t p = 0; p < k; ++p)
      for (int j = 0; j < s.size; ++j)
        dst[k * s.start + p * s.size + j] = B[p + (s.start + j) * ldb];
}

// The stream value of a state: 0.5 - d 2^-64, d the state rounded to double.
inline double stream_value(uint64_t s) { return 0.5 - static_cast<double>(s) * 0x1p-64; }

}  // namespace ref512
