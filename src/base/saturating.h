// Unsigned 64-bit arithmetic that stops at the ends of the range instead of
// wrapping: sums and products stay at the largest value, differences at 0. For
// counts, budgets and offsets taken from input or added up over a whole run,
// where a wrapped value would read as a small one.
#pragma once

#include <cstdint>
#include <limits>

namespace lumra::base {

inline constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return b > kSaturated - a ? kSaturated : a + b;
}

constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  return a != 0 && b > kSaturated / a ? kSaturated : a * b;
}

}  // namespace lumra::base
