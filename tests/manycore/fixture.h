// What every many-core kernel test shares: the floating-point mode the
// benchmark runs in, a skip on processors without AVX-512 Foundation, and
// values whose rounding shows the order of operations.
#pragma once
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "tests/kernels/guard.h"

// Round to nearest, all exceptions masked, flush-to-zero and
// denormals-are-zero: the process's mode, for kernels and oracles alike.
constexpr unsigned kBenchmarkMxcsr = 0x9FC0;

class ManycoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = _mm_getcsr();
    if (!__builtin_cpu_supports("avx512f")) GTEST_SKIP() << "processor lacks AVX-512F";
    _mm_setcsr(kBenchmarkMxcsr);
  }
  void TearDown() override { _mm_setcsr(saved_); }

  // Mixed signs and magnitudes, so sums in another order round otherwise.
  double value() {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> e(-20, 20);
    return std::ldexp(u(rng), e(rng));
  }
  // Any bit pattern (NaNs, denormals, signed zeros), for bit-exact copies.
  template <class T>
  T pattern() {
    const uint64_t b = rng();
    T v;
    std::memcpy(&v, &b, sizeof(T));
    return v;
  }
  // Fills the m x n block at a with leading dimension lda; the gaps keep
  // the NaNs a guarded buffer starts with.
  template <class T, class G>
  void fill(int64_t m, int64_t n, int64_t lda, T* a, G gen) {
    for (int64_t j = 0; j < n; ++j)
      for (int64_t i = 0; i < m; ++i) a[i + j * lda] = static_cast<T>(gen());
  }
  template <class T>
  void fill(int64_t m, int64_t n, int64_t lda, T* a) {
    fill(m, n, lda, a, [&] { return value(); });
  }

  std::mt19937_64 rng{20240611};

 private:
  unsigned saved_ = 0;
};

// Elements a column-major m x n block spans, its last column ending at m.
inline int64_t block_len(int64_t m, int64_t n, int64_t lda) {
  return m <= 0 || n <= 0 ? 0 : (n - 1) * lda + m;
}
