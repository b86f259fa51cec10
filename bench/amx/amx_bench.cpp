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
constexpr int kBatch = 256;
constexpr int kTrials = 40;

// Full tiles everywhere and two bf16 operands of small values of both signs:
// the sums stay ordinary numbers.
struct Operands {
  amx_tile_config_t cfg = full_tiles_config();
  alignas(64) uint16_t x[16 * 32], y[16 * 32];
  alignas(64) float d[16 * 16] = {};

  Operands() {
    for (int i = 0; i < 16 * 32; ++i) {
      x[i] = static_cast<uint16_t>((i % 3 == 0 ? 0xBA83 : 0x3A83) + i % 7);
      y[i] = static_cast<uint16_t>((i % 5 == 0 ? 0xBA03 : 0x3A03) + i % 11);
    }
  }
};

// Dot products per second: gflops_once scales its count by 1e-9.
template <class F>
double dots_once(F&& batch) {
  return 1e9 * krt_bench::gflops_once([&] {
           batch();
           return double(kBatch);
         });
}

// The model: one accumulator (tile 4) over tiles 2 and 0, loaded once,
// against the FMA peak loop.
krt_bench::Rates model_rates() {
  const KRT_tile_ops_t& model = KRT_tiles_model;
  Operands op;
  model.loadconfig(&op.cfg);
  model.load(4, op.d, 64);
  model.load(2, op.x, 64);
  model.load(0, op.y, 64);
  krt_bench::Rates best{0, 0};
  for (int trial = 0; trial < kTrials; ++trial) {
    best.kernel = std::max(best.kernel, dots_once([&] {
                             for (int i = 0; i < kBatch; ++i) model.dpbf16ps(4, 2, 0);
                           }));
    best.peak = std::max(best.peak, 1e9 * krt_bench::gflops_once([] { return peak_loop_avx512(1 << 12); }));
  }
  model.release();
  return best;
}

// The instructions: four accumulators (tiles 0 to 3) over two tiles of each
// operand (4, 5 and 6, 7), so that the unit is never waiting on a sum,
// against the TDPBF16PS peak loop. That loop configures and releases the
// tiles itself: the operands are loaded again for every trial.
krt_bench::Rates instruction_rates() {
  const KRT_tile_ops_t& tiles = KRT_tiles_hardware;
  Operands op;
  krt_bench::Rates best{0, 0};
  for (int trial = 0; trial < kTrials; ++trial) {
    tiles.loadconfig(&op.cfg);
    for (int t = 0; t < 4; ++t) tiles.load(t, op.d, 64);
    tiles.load(4, op.x, 64);
    tiles.load(5, op.y, 64);
    tiles.load(6, op.y, 64);
    tiles.load(7, op.x, 64);
    best.kernel = std::max(best.kernel, dots_once([&] {
                             for (int i = 0; i < kBatch; i += 4) {
                               tiles.dpbf16ps(0, 4, 6);
                               tiles.dpbf16ps(1, 4, 7);
                               tiles.dpbf16ps(2, 5, 6);
                               tiles.dpbf16ps(3, 5, 7);
                             }
                           }));
    tiles.release();
    best.peak = std::max(best.peak, 1e9 * krt_bench::gflops_once([] { return peak_loop_tiles(1 << 12); }));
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

  const krt_bench::Rates model = model_rates();
  std::printf(
      "tile model TDPBF16PS, full tiles, one core: %.3g dot products/s, %.3f of the "
      "512-bit FP32 FMA peak (%.1f Gflops) measured in this run\n",
      model.kernel, model.kernel * kDotFlops / model.peak, model.peak * 1e-9);
  if (!KRT_tiles_hardware_usable()) return 0;
  const krt_bench::Rates hw = instruction_rates();
  std::printf(
      "tile instructions TDPBF16PS, full tiles, one core: %.3g dot products/s, %.3f of the "
      "TDPBF16PS loop (%.1f Gflops) measured in this run; the model takes %.0f times as long\n",
      hw.kernel, hw.kernel * kDotFlops / hw.peak, hw.peak * 1e-9, hw.kernel / model.kernel);
  return 0;
}
