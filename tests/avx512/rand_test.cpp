// The 512-bit random streams: bit for bit the scalar value of every state
// and the AVX set's two-lane streams, for every length to 100 from several
// odd start positions, with outputs and jump tables ending at guard pages.
#include <gtest/gtest.h>

#include <vector>

#include "kernels/avx/kernels.h"
#include "kernels/avx512/kernels.h"
#include "solver/lcg.h"
#include "tests/avx512/fixture.h"
#include "tests/avx512/reference.h"
#include "tests/kernels/guard.h"

namespace {

struct stream_set_t {
  const char* name;
  void (*drand_fill)(int64_t, uint64_t, const uint64_t*, const uint64_t*, double*);
  void (*srand_fill)(int64_t, uint64_t, const uint64_t*, const uint64_t*, float*);
  void (*drand_axpy)(int64_t, uint64_t, const uint64_t*, const uint64_t*, double*, double);
  void (*srand_axpy)(int64_t, uint64_t, const uint64_t*, const uint64_t*, float*, float);
};

const stream_set_t kAvx512 = {"avx512", drand_fill_avx512, srand_fill_avx512, drand_axpy_avx512,
                              srand_axpy_avx512};
const stream_set_t kAvx = {"avx", avx_rand<2>::drand_fill_avx, avx_rand<2>::srand_fill_avx,
                           avx_rand<2>::drand_axpy_avx, avx_rand<2>::srand_axpy_avx};

class Rand512 : public Avx512Kernels {
 protected:
  Rand512() { KRT_lcg_tables(mul.get(), add.get()); }

  // The callers' jump tables; an entry beyond the 65th faults.
  guarded<uint64_t> mul{KRT_LCG_TABLE_LEN}, add{KRT_LCG_TABLE_LEN};
};

// What one set's four kernels make of n elements from s0: the fills, and the
// accumulating forms on y_i = i/4 - 3 with alpha -1.7 and 2.3.
struct streams_t {
  guarded<double> fill, axpy;
  guarded<float> sfill, saxpy;

  streams_t(const stream_set_t& k, int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add)
      : fill(n), axpy(n), sfill(n), saxpy(n) {
    for (int64_t i = 0; i < n; ++i) {
      axpy[i] = y0(i);
      saxpy[i] = static_cast<float>(y0(i));
    }
    k.drand_fill(n, s0, mul, add, fill.get());
    k.srand_fill(n, s0, mul, add, sfill.get());
    k.drand_axpy(n, s0, mul, add, axpy.get(), kAlpha);
    k.srand_axpy(n, s0, mul, add, saxpy.get(), kSalpha);
  }
  static double y0(int64_t i) { return 0.25 * static_cast<double>(i) - 3.0; }
  static constexpr double kAlpha = -1.7;
  static constexpr float kSalpha = 2.3f;
};

TEST_F(Rand512, KnownValuesAndExtremeStates) {
  guarded<double> x(3);
  drand_fill_avx512(3, KRT_lcg_step(100), mul.get(), add.get(), x.get());
  EXPECT_EQ(x[0], -5.1599441937666413e-05);
  EXPECT_EQ(x[1], 0.38413122531282284);
  EXPECT_EQ(x[2], 0.44368366759894268);

  const struct {
    uint64_t s;
    double v;
  } states[] = {{0, 0.5},
                {1, 0.5},
                {1ull << 63, 0.0},
                {~0ull, -0.5},
                {~0ull - 1023, -0.5},
                {~0ull - 1024, -0.5 + 0x1p-53}};
  for (const auto& c : states) {
    guarded<double> d(1);
    guarded<float> f(1);
    drand_fill_avx512(1, c.s, mul.get(), add.get(), d.get());
    srand_fill_avx512(1, c.s, mul.get(), add.get(), f.get());
    EXPECT_EQ(bits(d[0]), bits(c.v)) << c.s;
    EXPECT_EQ(bits(f[0]), bits(static_cast<float>(c.v))) << c.s;
  }
}

// Start positions 0 and odd ones: the lanes start anywhere in the sequence
// and a run split anywhere continues exactly.
TEST_F(Rand512, EqualTheScalarValuesAndTheAvxStreams) {
  const uint64_t seed = KRT_lcg_step(100);
  for (uint64_t offset : {0, 1, 3, 37, 63, 101}) {
    const uint64_t s0 = KRT_lcg_apply(KRT_lcg_jump(offset), seed);
    for (int64_t n = 0; n <= 100; ++n) {
      SCOPED_TRACE(testing::Message() << "n " << n << " from state " << offset);
      std::vector<double> want(n);
      uint64_t s = s0;
      for (int64_t i = 0; i < n; ++i, s = KRT_lcg_step(s)) want[i] = ref512::stream_value(s);
      const streams_t got(kAvx512, n, s0, mul.get(), add.get());
      const streams_t avx(kAvx, n, s0, mul.get(), add.get());
      for (int64_t i = 0; i < n; ++i) {
        const float f = static_cast<float>(want[i]);
        ASSERT_EQ(bits(got.fill[i]), bits(want[i])) << i;
        ASSERT_EQ(bits(got.sfill[i]), bits(f)) << i;
        ASSERT_EQ(bits(got.axpy[i]), bits(streams_t::y0(i) + want[i] * streams_t::kAlpha)) << i;
        ASSERT_EQ(bits(got.saxpy[i]),
                  bits(static_cast<float>(streams_t::y0(i)) + f * streams_t::kSalpha))
            << i;
        ASSERT_EQ(bits(got.fill[i]), bits(avx.fill[i])) << i;
        ASSERT_EQ(bits(got.sfill[i]), bits(avx.sfill[i])) << i;
        ASSERT_EQ(bits(got.axpy[i]), bits(avx.axpy[i])) << i;
        ASSERT_EQ(bits(got.saxpy[i]), bits(avx.saxpy[i])) << i;
      }
    }
  }
}

}  // namespace
