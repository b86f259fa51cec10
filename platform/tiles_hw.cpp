// The tile instructions themselves. A tile number is part of an
// instruction's encoding, so every operation exists once per tile (or per
// register triple of the dot product) and is picked from a table.
#include <immintrin.h>

#include <array>
#include <cstddef>
#include <utility>

#include "platform/tiles.h"
#include "platform/tiles_internal.h"

namespace {

template <int T>
void load_tile(const void* base, int64_t stride) {
  asm volatile("tileloadd (%0,%1,1), %%tmm%c2" : : "r"(base), "r"(stride), "i"(T) : "memory");
}

template <int T>
void store_tile(void* base, int64_t stride) {
  asm volatile("tilestored %%tmm%c2, (%0,%1,1)" : : "r"(base), "r"(stride), "i"(T) : "memory");
}

// The instruction takes three different registers; other triples cannot be
// encoded at all.
template <int D, int X, int Y>
void dot_tiles() {
  if constexpr (D == X || D == Y || X == Y)
    KRT_tiles_fault("TDPBF16PS: tiles %d, %d and %d are not three different tiles", D, X, Y);
  else
    asm volatile("tdpbf16ps %%tmm%c0, %%tmm%c1, %%tmm%c2" : : "i"(Y), "i"(X), "i"(D));
}

using load_fn = void (*)(const void*, int64_t);
using store_fn = void (*)(void*, int64_t);
using dot_fn = void (*)();

template <size_t... T>
constexpr std::array<load_fn, sizeof...(T)> load_table(std::index_sequence<T...>) {
  return {&load_tile<T>...};
}
template <size_t... T>
constexpr std::array<store_fn, sizeof...(T)> store_table(std::index_sequence<T...>) {
  return {&store_tile<T>...};
}
// Entry 64 d + 8 x + y.
template <size_t... I>
constexpr std::array<dot_fn, sizeof...(I)> dot_table(std::index_sequence<I...>) {
  return {&dot_tiles<I / 64, I / 8 % 8, I % 8>...};
}

constexpr auto kLoad = load_table(std::make_index_sequence<KRT_TILE_COUNT>{});
constexpr auto kStore = store_table(std::make_index_sequence<KRT_TILE_COUNT>{});
constexpr auto kDot = dot_table(std::make_index_sequence<KRT_TILE_COUNT * KRT_TILE_COUNT * KRT_TILE_COUNT>{});

bool is_tile(int32_t t) { return t >= 0 && t < KRT_TILE_COUNT; }

void hw_loadconfig(const amx_tile_config_t* cfg) {
  KRT_tiles_note_config_load();
  _tile_loadconfig(cfg);
}

void hw_storeconfig(amx_tile_config_t* cfg) { _tile_storeconfig(cfg); }

void hw_release() { _tile_release(); }

void hw_load(int32_t t, const void* base, int64_t stride) {
  if (!is_tile(t)) KRT_tiles_fault("TILELOADD: no tile %d", t);
  kLoad[t](base, stride);
}

void hw_store(int32_t t, void* base, int64_t stride) {
  if (!is_tile(t)) KRT_tiles_fault("TILESTORED: no tile %d", t);
  kStore[t](base, stride);
}

void hw_dpbf16ps(int32_t d, int32_t x, int32_t y) {
  if (!is_tile(d) || !is_tile(x) || !is_tile(y))
    KRT_tiles_fault("TDPBF16PS: no tile among %d, %d, %d", d, x, y);
  kDot[64 * d + 8 * x + y]();
}

}  // namespace

const KRT_tile_ops_t KRT_tiles_hardware = {
    "hardware", hw_loadconfig, hw_storeconfig, hw_release, hw_load, hw_store, hw_dpbf16ps,
};
