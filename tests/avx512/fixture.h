// The AVX512 set's kernels as the benchmark runs them: on a processor with
// the set's extensions, with flush-to-zero and denormals-are-zero set and
// every exception masked (MXCSR 0x9FC0).
#pragma once
#include <gtest/gtest.h>
#include <xmmintrin.h>

class Avx512Kernels : public ::testing::Test {
 protected:
  void SetUp() override {
    __builtin_cpu_init();
    if (!(__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
          __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw")))
      GTEST_SKIP() << "processor lacks AVX-512 F, DQ, VL or BW";
    saved_ = _mm_getcsr();
    _mm_setcsr(0x9FC0);
  }
  void TearDown() override {
    if (saved_) _mm_setcsr(saved_);
  }

 private:
  unsigned saved_ = 0;
};
