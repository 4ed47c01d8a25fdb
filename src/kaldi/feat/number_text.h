// Numbers in messages: the shortest decimal text that reads back to the same
// value, in positional notation (no exponent) and without a trailing ".0":
// 20.0 -> "20", 0.5 -> "0.5", 1e-7 -> "0.0000001", NaN -> "NaN".
#pragma once

#include <charconv>
#include <cmath>
#include <string>

namespace lumra::kaldi {

template <class T>
std::string number_text(T v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace lumra::kaldi
