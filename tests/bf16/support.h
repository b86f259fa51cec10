// What both bf16 test files need: whether this processor runs the set, and
// the floating-point mode held for a scope.
#pragma once
#include <xmmintrin.h>

inline bool bf16_runs_here() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512bf16") && __builtin_cpu_supports("avx512vl");
}

// The benchmark's mode: flush-to-zero and denormals-are-zero, all exceptions
// masked, round to nearest.
constexpr unsigned kBenchmarkMxcsr = 0x9FC0;

// Sets MXCSR for its lifetime and restores the old value.
class mxcsr_scope {
 public:
  explicit mxcsr_scope(unsigned mode) : saved_(_mm_getcsr()) { _mm_setcsr(mode); }
  ~mxcsr_scope() { _mm_setcsr(saved_); }
  mxcsr_scope(const mxcsr_scope&) = delete;
  mxcsr_scope& operator=(const mxcsr_scope&) = delete;

 private:
  unsigned saved_;
};
