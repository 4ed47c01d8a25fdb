/*
 * Produces JSON text fragments. Strings are quoted with control characters escaped. Floats start
 * from the shortest round-trip digits that std::to_chars gives, and append_pretty lays them out as
 * a plain decimal or in exponent form depending on magnitude. The two public number overloads
 * differ only in the exponent limits they pass down.
 */
#include "serve/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace lumra::serve {
namespace {

// Writes digits d (no sign, no point) times 10^k the way ryu's pretty printer
// does: positional while the decimal exponent stays within the limits, else
// "d.ddde<exp>".
void append_pretty(std::string& out, std::string_view digits, int k, int max_kk, int min_kk) {
  const int length = static_cast<int>(digits.size());
  // For example, digits "123" with k = -1 stand for 12.3, so kk = 2 and the point goes after two
  // digits.
  const int kk = length + k;  // 10^(kk-1) <= value < 10^kk
  // Integral values: "3" with k = 2 is written "300.0".
  if (k >= 0 && kk <= max_kk) {
    out.append(digits);
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_kk) {
    out.append(digits.substr(0, static_cast<std::size_t>(kk)));
    out += '.';
    out.append(digits.substr(static_cast<std::size_t>(kk)));
  } else if (kk > min_kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits);
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits.substr(1));
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

template <class F>
void append_float(std::string& out, F value, int max_kk, int min_kk) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Negative zero keeps its sign and is written "-0.0".
  if (std::signbit(value)) {
    out += '-';
    value = -value;
  }
  if (value == 0) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: "d.ddde[+-]XX".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // atoi accepts the exponent's leading "+" or "-".
  const int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // value = d.ddd * 10^exp10 = digits * 10^(exp10 - (len - 1))
  const int k = exp10 - static_cast<int>(digits.size()) + 1;
  append_pretty(out, digits, k, max_kk, min_kk);
}

}  // namespace

void json_append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0a:
        out += "\\n";
        break;
      case 0x0c:
        out += "\\f";
        break;
      case 0x0d:
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void json_append_number(std::string& out, double value) { append_float(out, value, 16, -5); }
void json_append_number(std::string& out, float value) { append_float(out, value, 13, -6); }

}  // namespace lumra::serve
