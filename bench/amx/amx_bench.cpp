// Tile dot products per second of the software model on one core (full
// tiles: 16 rows of 16 fp32 elements, 16 bf16 pairs deep), and their
// floating-point rate as a ratio to the 512-bit fused multiply-add peak
// measured on the same core in the same run. Best of many short runs of
// each, taken in turn.
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bench/common/peak_avx512.h"
#include "bench/measure.h"
#include "platform/tiles.h"

namespace {

// Flops of one full dot product: 16 x 16 elements, 32 products each.
constexpr double kDotFlops = 16.0 * 16.0 * 32.0 * 2.0;

}  // namespace

int main() {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx512f")) {
    std::printf("tile model: not supported by this processor (no AVX-512F)\n");
    return 0;
  }
  krt_bench::pin_to(sched_getcpu());

  const KRT_tile_ops_t& model = KRT_tiles_model;
  amx_tile_config_t cfg{};
  cfg.palette_id = 1;
  for (int t : {0, 2, 4}) {
    cfg.rows[t] = 16;
    cfg.colsb[t] = 64;
  }
  // Small values of both signs: the sums stay ordinary numbers.
  alignas(64) uint16_t x[16 * 32], y[16 * 32];
  for (int i = 0; i < 16 * 32; ++i) {
    x[i] = static_cast<uint16_t>((i % 3 == 0 ? 0xBA83 : 0x3A83) + i % 7);
    y[i] = static_cast<uint16_t>((i % 5 == 0 ? 0xBA03 : 0x3A03) + i % 11);
  }
  alignas(64) float d[16 * 16] = {};
  model.loadconfig(&cfg);
  model.load(4, d, 64);
  model.load(2, x, 64);
  model.load(0, y, 64);

  const int batch = 256;
  double dots = 0, peak = 0;
  for (int trial = 0; trial < 40; ++trial) {
    // Dot products per second: gflops_once scales its count by 1e-9.
    dots = std::max(dots, 1e9 * krt_bench::gflops_once([&] {
                            for (int i = 0; i < batch; ++i) model.dpbf16ps(4, 2, 0);
                            return double(batch);
                          }));
    peak = std::max(peak, 1e9 * krt_bench::gflops_once([] { return peak_loop_avx512(1 << 12); }));
  }
  model.release();
  std::printf(
      "tile model TDPBF16PS, full tiles, one core: %.3g dot products/s, %.3f of the "
      "512-bit FP32 FMA peak (%.1f Gflops) measured in this run\n",
      dots, dots * kDotFlops / peak, peak * 1e-9);
  return 0;
}
