// Tile dot products per second of the software model on one core (full
// tiles: 16 rows of 16 fp32 elements, 16 bf16 pairs deep), and their
// floating-point rate as a ratio to the 512-bit fused multiply-add peak
// measured on the same core in the same run. Where the tile instructions are
// usable (the tile-data permission asked for as start-up asks for it), the
// same dot products on the instructions against the TDPBF16PS peak loop,
// and how many times slower the model is. Best of many short runs of each,
// taken in turn.
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bench/common/peak_avx512.h"
#include "bench/common/peak_tiles.h"
#include "bench/measure.h"
#include "kernels/select.h"
#include "platform/tiles.h"

namespace {

// Flops of one full dot product: 16 x 16 elements, 32 products each.
constexpr double kDotFlops = 16.0 * 16.0 * 32.0 * 2.0;

// Best dot products per second of a backend, and of the peak loop taken in
// turn with it (as flops per second): four accumulator tiles (0 to 3) over
// two tiles of each operand (4, 5 and 6, 7), loaded once.
krt_bench::Rates dot_rates(const KRT_tile_ops_t& tiles, double (*peak_loop)(int64_t)) {
  amx_tile_config_t cfg{};
  cfg.palette_id = 1;
  for (int t = 0; t < KRT_TILE_COUNT; ++t) {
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
  const int batch = 256;
  krt_bench::Rates best{0, 0};
  for (int trial = 0; trial < 40; ++trial) {
    // The peak loop configures and releases the tiles itself: the operands
    // are loaded again for every trial.
    tiles.loadconfig(&cfg);
    for (int t = 0; t < 4; ++t) tiles.load(t, d, 64);
    tiles.load(4, x, 64);
    tiles.load(5, y, 64);
    tiles.load(6, y, 64);
    tiles.load(7, x, 64);
    // Dot products per second: gflops_once scales its count by 1e-9.
    best.kernel = std::max(best.kernel, 1e9 * krt_bench::gflops_once([&] {
                                          for (int i = 0; i < batch; i += 4) {
                                            tiles.dpbf16ps(0, 4, 6);
                                            tiles.dpbf16ps(1, 4, 7);
                                            tiles.dpbf16ps(2, 5, 6);
                                            tiles.dpbf16ps(3, 5, 7);
                                          }
                                          return double(batch);
                                        }));
    tiles.release();
    best.peak = std::max(best.peak, 1e9 * krt_bench::gflops_once([&] { return peak_loop(1 << 12); }));
  }
  return best;
}

}  // namespace

int main() {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx512f")) {
    std::printf("tile model: not supported by this processor (no AVX-512F)\n");
    return 0;
  }
  KRT_arch_tile_permission();
  krt_bench::pin_to(sched_getcpu());

  const krt_bench::Rates model = dot_rates(KRT_tiles_model, peak_loop_avx512);
  std::printf(
      "tile model TDPBF16PS, full tiles, one core: %.3g dot products/s, %.3f of the "
      "512-bit FP32 FMA peak (%.1f Gflops) measured in this run\n",
      model.kernel, model.kernel * kDotFlops / model.peak, model.peak * 1e-9);
  if (!KRT_tiles_hardware_usable()) return 0;
  const krt_bench::Rates hw = dot_rates(KRT_tiles_hardware, peak_loop_tiles);
  std::printf(
      "tile instructions TDPBF16PS, full tiles, one core: %.3g dot products/s, %.3f of the "
      "TDPBF16PS loop (%.1f Gflops) measured in this run; the model takes %.0f times as long\n",
      hw.kernel, hw.kernel * kDotFlops / hw.peak, hw.peak * 1e-9, hw.kernel / model.kernel);
  return 0;
}
