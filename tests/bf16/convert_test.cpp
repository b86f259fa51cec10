// The scalar conversion rule against the conversion instruction, in the
// three forms the packers use, under rounding modes and flush-to-zero and
// denormals-are-zero settings that the instruction must ignore; it must not
// raise a flag either.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "tests/bf16/reference.h"
#include "tests/bf16/support.h"

namespace {

// Every upper half (each sign, exponent and upper fraction: zeros,
// denormals, infinities, NaNs) with low halves on, beside and between the
// ties, the extremes, and a few pseudo-random ones. NaNs whose payload lies
// only in the low half come from the infinity's upper half.
std::vector<uint32_t> sample() {
  static const uint16_t kLow[] = {0x0000, 0x0001, 0x7FFF, 0x8000, 0x8001, 0xFFFF, 0x4000, 0xC000};
  std::vector<uint32_t> s;
  s.reserve(0x10000 * 16);
  uint64_t x = 0x2545F4914F6CDD1Dull;
  for (uint32_t hi = 0; hi < 0x10000; ++hi) {
    for (uint16_t lo : kLow) s.push_back(hi << 16 | lo);
    for (int r = 0; r < 8; ++r) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      s.push_back(hi << 16 | static_cast<uint32_t>(x >> 48));
    }
  }
  return s;
}

enum class form_t { cvt256, cvt128, cvt2_256 };

// Converts in (a multiple of 16 patterns) with one form of the instruction.
__attribute__((target("avx512f,avx512vl,avx512bf16"))) void convert(
    form_t form, const std::vector<uint32_t>& in, std::vector<uint16_t>& out) {
  for (size_t i = 0; i < in.size(); i += 16) {
    const float* p = reinterpret_cast<const float*>(in.data() + i);
    char* d = reinterpret_cast<char*>(out.data() + i);
    switch (form) {
      case form_t::cvt256:
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                         (__m128i)_mm256_cvtneps_pbh(_mm256_loadu_ps(p)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16),
                         (__m128i)_mm256_cvtneps_pbh(_mm256_loadu_ps(p + 8)));
        break;
      case form_t::cvt128:
        for (int q = 0; q < 16; q += 4)
          _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 2 * q),
                           (__m128i)_mm_cvtneps_pbh(_mm_loadu_ps(p + q)));
        break;
      case form_t::cvt2_256:
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(d),
            (__m256i)_mm256_cvtne2ps_pbh(_mm256_loadu_ps(p + 8), _mm256_loadu_ps(p)));
        break;
    }
  }
}

TEST(Bf16Conversion, RuleIsTheInstructions) {
  if (!bf16_runs_here()) GTEST_SKIP() << "processor lacks AVX512_BF16";
  const std::vector<uint32_t> in = sample();
  std::vector<uint16_t> want(in.size()), got(in.size());
  for (size_t i = 0; i < in.size(); ++i) want[i] = ref::round_bf16(in[i]);

  // Nearest, then down, up and toward zero, with and without FTZ/DAZ.
  const unsigned kModes[] = {0x1F80, kBenchmarkMxcsr, 0xBFC0, 0xDFC0, 0xFFC0, 0x7F80};
  const form_t kForms[] = {form_t::cvt256, form_t::cvt128, form_t::cvt2_256};
  for (unsigned mode : kModes)
    for (form_t form : kForms) {
      unsigned after;
      {
        mxcsr_scope scope(mode);
        convert(form, in, got);
        after = _mm_getcsr();
      }
      EXPECT_EQ(after, mode) << "MXCSR changed, form " << int(form);
      size_t bad = 0;
      for (size_t i = 0; i < in.size(); ++i)
        if (got[i] != want[i] && bad++ == 0)
          ADD_FAILURE() << std::hex << "mode " << mode << " form " << int(form) << ": 0x" << in[i]
                        << " gives 0x" << got[i] << ", rule 0x" << want[i];
      EXPECT_EQ(bad, 0u) << "mode " << std::hex << mode << " form " << int(form);
    }
}

}  // namespace
