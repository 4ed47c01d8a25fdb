/*
 * Formats values for messages: bytes as a bracketed, comma-separated list of two-digit lower-case
 * hex, and text as a quoted literal with control characters escaped.
 */
#include "base/typed_error.h"

#include <fmt/format.h>

#include "base/text.h"

namespace lumra::base {

std::string format_bytes(const std::uint8_t* bytes, std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += fmt::format("{:02x}", bytes[i]);
  }
  out += "]";
  return out;
}

std::string quoted(std::string_view raw) { return text::quoted(raw, text::QuoteEscapes::Controls); }

void clean_text(std::string& s) { s = text::utf8_lossy(s); }

}  // namespace lumra::base
