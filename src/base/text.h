// Text helpers: decoding of files people supply (byte-order marks, lossy UTF-8),
// Unicode classes through ICU, and shortest round-trip number formatting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumra::base::text {

// Decodes a whole file's bytes to UTF-8: a UTF-8, UTF-16LE or UTF-16BE byte-order
// mark selects that encoding and is dropped; anything else is read as UTF-8.
// Malformed sequences become U+FFFD, so decoding never fails.
std::string decode_bytes(std::string_view bytes);

// True when `bytes` is well-formed UTF-8: no overlong forms, surrogates, code
// points above U+10FFFF or cut-short sequences (NUL is valid). The one validator
// of the tree; utf8_lossy and next_code_point decode by the same rules.
bool is_valid_utf8(std::string_view bytes) noexcept;

// Replaces malformed UTF-8 sequences by U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

// Decodes one code point of valid UTF-8 at s[i], advancing i. Precondition: s is
// valid UTF-8 (e.g. the output of utf8_lossy).
char32_t next_code_point(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t cp);
std::u32string to_u32(std::string_view utf8);
std::string to_utf8(std::u32string_view s);

// Unicode White_Space property.
bool is_white_space(char32_t cp);
// Full Unicode lower-casing (locale-independent), e.g. "İ" -> "i̇", "ẞ" -> "ß".
std::string to_lower(std::string_view utf8);
// Trims Unicode white space at both ends.
std::string_view trim(std::string_view utf8);

// Columns a character takes on a terminal: control characters (C0, DEL, C1),
// non-spacing and enclosing marks and format characters 0, wide and fullwidth
// East Asian characters 2, everything else 1.
std::size_t char_width(char32_t cp);
// Bytes of the terminal escape sequence that starts at s[i] (s[i] is ESC): a
// CSI sequence up to its final byte, an OSC sequence up to BEL or ESC '\', or
// ESC and one more byte; cut short at the end of s.
std::size_t escape_length(std::string_view s, std::size_t i);
// Columns the text takes on a terminal: escape sequences 0, every character its
// char_width. Invalid UTF-8 counts as U+FFFD.
std::size_t display_width(std::string_view text);

// Which characters `quoted` writes as "\u{hex}", besides the named escapes.
enum class QuoteEscapes {
  // Other control characters (C0, DEL, C1) and U+2028, U+2029.
  Controls,
  // Every character Unicode does not class as printable (controls, format
  // characters, separators other than the ASCII space, private-use and
  // unassigned code points) and every combining (grapheme-extending) one.
  NonPrintable,
};

// `s` as a quoted string literal: in double quotes, with a backslash before '"'
// and '\', "\t", "\r", "\n" and "\0" for those characters, the characters
// `escapes` selects as "\u{hex}" (lower case, no leading zeros), everything else
// unchanged. Invalid UTF-8 becomes U+FFFD first, so the result is one line.
std::string quoted(std::string_view s, QuoteEscapes escapes);

// Shortest text that reads back to the same value, in the layout of
// std::to_chars: "0.1", "3", "1e-07", "1e+20" (an exponent when it is shorter,
// with at least two digits). Texts with another pinned layout (no exponent, or
// JSON's "1e-7") are formatted by their writers.
std::string shortest(double v);
std::string shortest(float v);

// Numbers in messages: the shortest decimal text that reads back to the same
// value, in positional notation (no exponent) and without a trailing ".0":
// 20.0 -> "20", 0.5 -> "0.5", 1e-7 -> "0.0000001", NaN -> "NaN", "inf", "-inf".
std::string number_text(double v);
std::string number_text(float v);

// The lines of a text: a line ends at LF, CR or CR LF, and the ends are not
// part of the lines. A final line without an end counts; an empty text has none.
std::vector<std::string_view> split_lines(std::string_view text);

// How many items an error or warning lists before it says how many more there are.
inline constexpr std::size_t kListedItems = 5;

// "a, b, c", or past `max_listed` items "a, b, c, d, e, ... and 7 more": messages
// that name what is missing or wrong stay one readable line however many there are.
template <class Range>
std::string capped_list(const Range& items, std::size_t max_listed = kListedItems) {
  std::string out;
  std::size_t n = 0;
  for (const auto& item : items) {
    if (n < max_listed) {
      if (n) out += ", ";
      out += std::string_view(item);
    }
    ++n;
  }
  if (n > max_listed) out += ", ... and " + std::to_string(n - max_listed) + " more";
  return out;
}

// The operating system's description of an error number with the number,
// "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

}  // namespace lumra::base::text
