/*
 * Encodes UTF-8 text as UTF-16 bytes after a byte-order mark in either byte order, one 16-bit unit
 * per code point, for encoding-detection tests.
 */
#include "test_util.h"

#include "base/text.h"

namespace lumra::test {

std::string utf16_with_bom(std::string_view utf8, bool little_endian) {
  std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
  for (char32_t cp : base::text::to_u32(utf8)) {
    const auto u = static_cast<char16_t>(cp);
    const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
    out += little_endian ? lo : hi;
    out += little_endian ? hi : lo;
  }
  return out;
}

}  // namespace lumra::test
