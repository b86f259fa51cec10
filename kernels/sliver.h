// The sliver decomposition of a packed panel's extent: full slivers of S,
// then one sliver per set bit of the rest, highest first (S = 24, rest 21:
// 16, 4, 1). The sliver that starts at index q of the extent starts at float
// q * depth of the pack.
#pragma once
#include <cstdint>
#include <type_traits>

namespace krt_sliver {

constexpr int highest_power_below(int s) {
  int p = 1;
  while (p * 2 < s) p *= 2;
  return p;
}

template <int H, class F>
inline void rest(int64_t r, int64_t& q, F& f) {
  if constexpr (H >= 1) {
    if (r & H) {
      f(q, std::integral_constant<int, H>{});
      q += H;
    }
    rest<H / 2>(r, q, f);
  }
}

}  // namespace krt_sliver

// Calls f(q, std::integral_constant<int, h>) for each sliver of height or
// width h starting at index q of an extent of e.
template <int S, class F>
inline void KRT_for_each_sliver(int64_t e, F&& f) {
  int64_t q = 0;
  for (; e - q >= S; q += S) f(q, std::integral_constant<int, S>{});
  if constexpr (S > 1) krt_sliver::rest<krt_sliver::highest_power_below(S)>(e - q, q, f);
}
