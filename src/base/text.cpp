/*
 * Validates, repairs and inspects UTF-8 text. A single decoder, valid_sequence, decides where each
 * multibyte sequence ends and how many bytes a malformed one spans. Validation, lossy repair and
 * code-point stepping go through it, and trimming, quoting and width counting step through text
 * with next_code_point. File bytes enter through decode_bytes, which picks UTF-8 or UTF-16 by
 * byte-order mark and re-encodes UTF-16 with append_utf8. Case, white space, printability and East
 * Asian width come from ICU, and number text from std::to_chars.
 */
#include "base/text.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace lumra::base::text {
namespace {

// Written in place of each malformed sequence or unpaired surrogate.
constexpr char32_t kReplacement = 0xFFFD;

// Length of the valid UTF-8 sequence at s[i], or 0 when it is malformed; on
// failure `bad` is the number of bytes to replace with one U+FFFD.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad, char32_t& cp) noexcept {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t need;
  // lo and hi bound only the first continuation byte; later ones must lie in 80..BF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong two-byte forms, so two-byte leads begin at C2.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    // After E0 the second byte must be A0 or more, rejecting overlong three-byte forms; after ED
    // at most 9F, rejecting the surrogates D800..DFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    // F0 needs 90 or more against overlong four-byte forms; F4 at most 8F keeps code points at or
    // below U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Cut short at the end: the lead and the continuations read so far form one bad subpart, so E2
    // 82 at the end gives bad = 2.
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const unsigned char t = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The failing byte is left out of bad and starts the next sequence: E2 41 gives bad = 1, then
    // the A decodes alone.
    if (t < l || t > h) {
      bad = k;
      return 0;
    }
    // Six payload bits per continuation byte: E2 82 AC builds 2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (t & 0x3F);
  }
  return need + 1;
}

std::string decode_utf16(std::string_view bytes, bool little_endian) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size() / 2;
  const auto unit = [&](std::size_t k) -> char16_t {
    const auto a = static_cast<unsigned char>(bytes[2 * k]), b = static_cast<unsigned char>(bytes[2 * k + 1]);
    return little_endian ? static_cast<char16_t>(a | (b << 8)) : static_cast<char16_t>((a << 8) | b);
  };
  for (std::size_t k = 0; k < n; ++k) {
    const char16_t u = unit(k);
    // A high surrogate followed by a low one is one code point: D83D DE00 gives 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (k + 1 < n) {
        const char16_t v = unit(k + 1);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00));
          ++k;
          continue;
        }
      }
      // An unpaired high surrogate becomes U+FFFD, and the unit after it is still decoded on its
      // own.
      append_utf8(out, kReplacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  if (bytes.size() % 2) append_utf8(out, kReplacement);  // a dangling byte
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {  // the common case, without the decoder
      ++i;
      continue;
    }
    std::size_t bad = 0;
    char32_t cp = 0;
    const std::size_t len = valid_sequence(s, i, bad, cp);
    if (!len) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 0;
    char32_t cp = 0;
    const std::size_t len = valid_sequence(s, i, bad, cp);
    if (len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      append_utf8(out, kReplacement);
      // Every failing path of valid_sequence sets bad to at least 1, so the loop always moves
      // forward.
      i += bad;
    }
  }
  return out;
}

std::string decode_bytes(std::string_view bytes) {
  // The UTF-8 mark is tested first; UTF-16 text without a mark takes no branch here and is read as
  // UTF-8.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return utf8_lossy(bytes.substr(3));
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") return decode_utf16(bytes.substr(2), true);
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") return decode_utf16(bytes.substr(2), false);
  return utf8_lossy(bytes);
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
  std::size_t bad = 0;
  char32_t cp = 0;
  const std::size_t len = valid_sequence(s, i, bad, cp);
  // Malformed input still advances by at least one byte and yields U+FFFD, so loops over
  // unrepaired text end.
  if (!len) {
    i += bad ? bad : 1;
    return kReplacement;
  }
  i += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  // Byte count chosen by range: U+20AC gives E2 82 AC, from 0x20AC >> 12 = 2, (0x20AC >> 6) & 0x3F
  // = 2 and 0x20AC & 0x3F = 0x2C.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  std::size_t i = 0;
  while (i < utf8.size()) out += next_code_point(utf8, i);
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

bool is_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

std::string to_lower(std::string_view utf8) {
  bool ascii = true;
  for (char c : utf8)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) {
    std::string out(utf8);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  // Root locale: full lower-casing without language-specific rules, which can change the text's
  // length.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    // CR LF ends a line as one unit, a lone CR or LF as one: "a\r\n\nb" gives "a", "", "b"; a
    // final end adds no empty line.
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  return lines;
}

std::string_view trim(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t j = b;
    if (!is_white_space(next_code_point(s, j))) break;
    b = j;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Step back to the start of the previous code point.
    std::size_t p = e - 1;
    while (p > b && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
    std::size_t j = p;
    if (!is_white_space(next_code_point(s, j))) break;
    e = p;
  }
  return s.substr(b, e - b);
}

std::string shortest(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string shortest(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

namespace {
template <class T>
std::string positional(T v) {
  // Handled before to_chars, whose own spellings for these are "nan" and "inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[400];  // enough for the widest fixed-notation double
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}
}  // namespace

std::string number_text(double v) { return positional(v); }
std::string number_text(float v) { return positional(v); }

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r may return a pointer to a static string instead of filling buf, so its return
  // value, not buf, is used.
  const char* msg = strerror_r(errnum, buf, sizeof buf);  // GNU variant
  return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

namespace {

bool printable(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  // Combining marks are tested first, so they count as not printable whatever their general
  // category.
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return false;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    case U_SPACE_SEPARATOR:
      // Among space separators only U+0020 is printable, so U+00A0 gets escaped.
      return cp == U' ';
    default:
      return true;
  }
}

bool needs_code_escape(char32_t cp, QuoteEscapes escapes) {
  if (escapes == QuoteEscapes::NonPrintable) return !printable(cp);
  return cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

std::string quoted(std::string_view raw, QuoteEscapes escapes) {
  const std::string s = utf8_lossy(raw);
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t cp = next_code_point(s, i);
    switch (cp) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (needs_code_escape(cp, escapes))
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    else
      out.append(s, start, i - start);
  }
  out += "\"";
  return out;
}

std::size_t char_width(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return 0;  // C0, DEL and C1 controls
  const auto category = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(cp)));
  // Zero-width marks and format characters such as U+200B add no column.
  if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR) return 0;
  const int ea = u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_EAST_ASIAN_WIDTH);
  // Ambiguous and neutral East Asian widths count as 1; CJK ideographs such as U+4E00 are wide and
  // count 2.
  return ea == U_EA_WIDE || ea == U_EA_FULLWIDTH ? 2 : 1;
}

std::size_t escape_length(std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  if (j >= s.size()) return 1;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const char kind = s[j];
  if (kind == '[') {  // CSI: parameters, intermediates, one final byte
    ++j;
    while (j < s.size() && byte(j) >= 0x20 && byte(j) <= 0x3f) ++j;
    while (j < s.size() && byte(j) >= 0x20 && byte(j) <= 0x2f) ++j;
    // For ESC [ 3 1 m, j reaches 4 after the digits, the final byte m takes it to 5, and the
    // length is 5.
    if (j < s.size() && byte(j) >= 0x40 && byte(j) <= 0x7e) ++j;
    return j - i;
  }
  if (kind == ']') {  // OSC: up to BEL or ESC backslash
    ++j;
    while (j < s.size()) {
      if (s[j] == '\a') return j + 1 - i;
      if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') return j + 2 - i;
      ++j;
    }
    return j - i;
  }
  return 2;  // ESC and one byte
}

std::size_t display_width(std::string_view text) {
  // A repaired copy is made only for invalid input; valid text is read in place, and an invalid
  // input's copy is never empty since it holds U+FFFD.
  const std::string lossy = is_valid_utf8(text) ? std::string() : utf8_lossy(text);
  const std::string_view s = lossy.empty() ? text : std::string_view(lossy);
  std::size_t width = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\x1b') {
      i += escape_length(s, i);
      continue;
    }
    width += char_width(next_code_point(s, i));
  }
  return width;
}

}  // namespace lumra::base::text
