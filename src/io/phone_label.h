// The label that outputs for people show for a phone symbol.
#pragma once

#include <string_view>

namespace lumra::io {

// The phone symbol without one trailing word-position suffix "_B", "_E", "_I" or
// "_S". Only the last two bytes are examined: "AH_B" -> "AH", "_S" -> "",
// "AH_BE" stays whole.
inline std::string_view phone_label(std::string_view symbol) {
  if (symbol.size() >= 2 && symbol[symbol.size() - 2] == '_') {
    const char c = symbol.back();
    if (c == 'B' || c == 'E' || c == 'I' || c == 'S') symbol.remove_suffix(2);
  }
  return symbol;
}

}  // namespace lumra::io
