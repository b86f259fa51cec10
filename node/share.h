// How a fan-out splits total rows, columns or elements over T threads: one
// contiguous share each, a multiple of 4 long but for the last non-empty one;
// the highest shares may be empty.
#pragma once
#include <algorithm>
#include <cstdint>

struct KRT_share_t {
  int32_t start, end;  // [start, end); empty when end <= start
};

constexpr KRT_share_t share_of(int32_t tid, int32_t T, int32_t total) {
  // In 64 bits so that totals near the 32-bit limit do not wrap.
  int64_t q = ((int64_t)total + T - 1) / T;
  int64_t chunk = ((q + 3) / 4) * 4;
  int64_t start = std::min<int64_t>(tid * chunk, total);
  int64_t end = std::min<int64_t>((tid + 1) * chunk, total);
  return KRT_share_t{(int32_t)start, (int32_t)end};
}
