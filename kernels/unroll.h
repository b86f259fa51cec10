// Compile-time unrolling for the kernels: lane selectors, tile indices and
// register numbers must be constants, so loops over them are written as
// f(ic<0>{}), f(ic<1>{}), ..., f(ic<N-1>{}) and expanded in order.
#pragma once
#include <type_traits>
#include <utility>

namespace krt_unroll {

template <int N>
using ic = std::integral_constant<int, N>;

template <int N, class F>
inline __attribute__((always_inline)) void unrolled(F&& f) {
  // clang-format off
  [&]<int... I>(std::integer_sequence<int, I...>) __attribute__((always_inline)) {
    (f(ic<I>{}), ...);
  }(std::make_integer_sequence<int, N>{});
  // clang-format on
}

}  // namespace krt_unroll
