// TOML text to the neutral value tree, through toml++.
//
// toml++ holds integers as signed 64-bit values and refuses larger literals and
// float literals beyond the double range as syntax errors, while a usize key
// takes the whole unsigned 64-bit range (the default `max_active` is
// 18446744073709551615). So before parsing, a light scan finds such literals in
// value position, records their text by line and column and blanks them to an
// in-range literal of the same length ("0" or "0.0" and spaces), which keeps
// every position. Converting the parsed tree restores the recorded literals.
#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "train/config/value.h"

namespace lumra::train::config_text {
namespace {

struct Literal {
  bool is_float = false;
  std::string text;
};

using LiteralMap = std::map<std::pair<std::uint32_t, std::uint32_t>, Literal>;

bool is_digit_of(char c, int radix) {
  if (radix == 16) return std::isxdigit(static_cast<unsigned char>(c)) != 0;
  if (radix == 8) return c >= '0' && c <= '7';
  if (radix == 2) return c == '0' || c == '1';
  return c >= '0' && c <= '9';
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// A TOML integer literal: sign (decimal only), radix prefix, digits with single
// underscores between them, no leading zero in decimal. Fills the value.
bool parse_integer_literal(std::string_view t, bool& negative, U128& magnitude, bool& overflow) {
  negative = false;
  magnitude = 0;
  overflow = false;
  int radix = 10;
  std::size_t i = 0;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o' || t[1] == 'b')) {
    radix = t[1] == 'x' ? 16 : t[1] == 'o' ? 8 : 2;
    i = 2;
  } else if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    i = 1;
  }
  if (i >= t.size()) return false;
  if (radix == 10 && t[i] == '0' && i + 1 < t.size()) return false;  // leading zero
  bool last_digit = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '_') {
      if (!last_digit || i + 1 >= t.size()) return false;
      last_digit = false;
      continue;
    }
    if (!is_digit_of(c, radix)) return false;
    last_digit = true;
    const U128 d = static_cast<U128>(digit_value(c));
    const U128 max = ~static_cast<U128>(0);
    if (magnitude > (max - d) / static_cast<U128>(radix))
      overflow = true;
    else
      magnitude = magnitude * static_cast<U128>(radix) + d;
  }
  return last_digit;
}

bool fits_i64(bool negative, U128 magnitude) {
  const U128 limit = static_cast<U128>(1) << 63;
  return negative ? magnitude <= limit : magnitude < limit;
}

// A decimal float literal (not inf/nan) whose value is beyond the double range.
bool is_overflowing_float(std::string_view t) {
  if (t.find_first_of(".eE") == std::string_view::npos) return false;
  std::string clean;
  for (char c : t) {
    if (c == '_') continue;
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
      return false;
    clean.push_back(c);
  }
  if (clean.empty() || clean.find_first_of("0123456789") == std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(clean.c_str(), &end);
  return end == clean.c_str() + clean.size() && std::isinf(v);
}

// Finds big literals in value positions and blanks them in `text`.
class Prescan {
 public:
  Prescan(std::string& text, LiteralMap& out) : s_(text), out_(out) {}

  void run() {
    // toml++ skips a byte-order mark without counting it.
    if (s_.compare(0, 3, "\xEF\xBB\xBF") == 0) i_ = 3;
    while (i_ < s_.size()) top_level();
  }

 private:
  // Containers open around the current value: '[' arrays, '{' inline tables.
  void top_level() {
    skip_blank_lines();
    if (i_ >= s_.size()) return;
    if (s_[i_] == '[') {  // table header: skip the line
      skip_to_eol();
      return;
    }
    if (!skip_key()) {
      skip_to_eol();
      return;
    }
    value();
    skip_to_eol();
  }

  // One value, with nested arrays and inline tables handled by an explicit stack.
  void value() {
    std::vector<char> stack;
    bool expect_value = true;
    while (i_ < s_.size()) {
      if (stack.empty() && !expect_value) return;
      const bool in_array = !stack.empty() && stack.back() == '[';
      if (in_array) {
        skip_space_newlines_comments();
      } else {
        skip_space();
      }
      if (i_ >= s_.size()) return;
      const char c = s_[i_];
      if (expect_value) {
        if (c == '"' || c == '\'') {
          skip_string();
          expect_value = false;
        } else if (c == '[') {
          stack.push_back('[');
          advance();
        } else if (c == '{') {
          stack.push_back('{');
          advance();
          skip_space();
          if (i_ < s_.size() && s_[i_] == '}') {
            advance();
            stack.pop_back();
            expect_value = false;
          } else if (!skip_key()) {
            return;
          }
        } else if (c == ']' && in_array) {  // empty array or trailing comma
          advance();
          stack.pop_back();
          expect_value = false;
        } else if (c == '\n' || c == '#') {
          return;  // malformed; toml++ reports it
        } else {
          scalar();
          expect_value = false;
        }
        continue;
      }
      // After a value inside a container.
      if (c == ',') {
        advance();
        if (stack.back() == '[') {
          expect_value = true;
        } else {
          skip_space();
          if (!skip_key()) return;
          expect_value = true;
        }
      } else if ((c == ']' && stack.back() == '[') || (c == '}' && stack.back() == '{')) {
        advance();
        stack.pop_back();
      } else if (c == '\n' || c == '#') {
        return;
      } else {
        advance();  // the rest of a datetime or junk
      }
    }
  }

  void scalar() {
    const std::size_t start = i_;
    const Position pos = position();
    while (i_ < s_.size() && std::string_view(",]}#\n\r \t").find(s_[i_]) == std::string_view::npos) advance();
    const std::string_view token(s_.data() + start, i_ - start);
    bool negative = false, overflow = false;
    U128 magnitude = 0;
    if (parse_integer_literal(token, negative, magnitude, overflow)) {
      if (overflow || !fits_i64(negative, magnitude)) blank(start, pos, token, false);
    } else if (is_overflowing_float(token)) {
      blank(start, pos, token, true);
    }
  }

  void blank(std::size_t start, Position pos, std::string_view token, bool is_float) {
    out_[{pos.line, pos.column}] = Literal{is_float, std::string(token)};
    const std::string_view replacement = is_float ? "0.0" : "0";
    for (std::size_t k = 0; k < token.size(); ++k) s_[start + k] = k < replacement.size() ? replacement[k] : ' ';
  }

  // A key up to and including its '='; false when none is found on the line.
  bool skip_key() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '=') {
        advance();
        return true;
      }
      if (c == '\n' || c == '#') return false;
      if (c == '"' || c == '\'')
        skip_string();
      else
        advance();
    }
    return false;
  }

  void skip_string() {
    const char q = s_[i_];
    const bool multi = s_.compare(i_, 3, std::string(3, q)) == 0;
    advance_n(multi ? 3 : 1);
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\\' && q == '"') {
        advance_n(2);
        continue;
      }
      if (!multi && c == '\n') return;  // unterminated; toml++ reports it
      if (c == q) {
        if (!multi) {
          advance();
          return;
        }
        if (s_.compare(i_, 3, std::string(3, q)) == 0) {
          advance_n(3);
          // Up to two more quotes belong to the content.
          for (int k = 0; k < 2 && i_ < s_.size() && s_[i_] == q; ++k) advance();
          return;
        }
      }
      advance();
    }
  }

  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) advance();
  }
  void skip_space_newlines_comments() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
        advance();
      else if (c == '#')
        skip_comment();
      else
        return;
    }
  }
  void skip_blank_lines() { skip_space_newlines_comments(); }
  void skip_comment() {
    while (i_ < s_.size() && s_[i_] != '\n') advance();
  }
  void skip_to_eol() {
    while (i_ < s_.size() && s_[i_] != '\n') {
      if (s_[i_] == '"' || s_[i_] == '\'') {
        skip_string();
      } else if (s_[i_] == '#') {
        skip_comment();
      } else {
        advance();
      }
    }
    if (i_ < s_.size()) advance();
  }

  void advance() {
    const unsigned char c = static_cast<unsigned char>(s_[i_]);
    ++i_;
    if (c == '\n') {
      ++line_;
      column_ = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column_;  // toml++ counts columns in code points: continuation bytes add none
    }
  }
  void advance_n(std::size_t n) {
    for (std::size_t k = 0; k < n && i_ < s_.size(); ++k) advance();
  }

  Position position() const { return Position{line_, column_}; }

  std::string& s_;
  LiteralMap& out_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 1;
};

Position where(const toml::source_region& r) { return Position{r.begin.line, r.begin.column}; }

// `used` collects the positions of the recorded literals that were restored.
Value convert(const toml::node& node, const LiteralMap& literals,
              std::set<std::pair<std::uint32_t, std::uint32_t>>& used) {
  Value v;
  v.pos = where(node.source());
  v.end = v.pos;
  if (const auto* t = node.as_table()) {
    v.kind = Value::Kind::Table;
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (const auto& [k, child] : *t) entries.emplace_back(&k, &child);
    // toml++ orders keys by name; the mapper takes them in text order.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      const auto& pa = a.first->source().begin;
      const auto& pb = b.first->source().begin;
      return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
    });
    for (const auto& [k, child] : entries)
      v.members.push_back(Member{std::string(k->str()), where(k->source()), convert(*child, literals, used)});
  } else if (const auto* a = node.as_array()) {
    v.kind = Value::Kind::Array;
    for (const auto& child : *a) v.items.push_back(convert(child, literals, used));
  } else if (const auto* i = node.as_integer()) {
    v.kind = Value::Kind::Integer;
    const auto it = literals.find({v.pos.line, v.pos.column});
    if (it != literals.end() && !it->second.is_float) {
      parse_integer_literal(it->second.text, v.negative, v.magnitude, v.overflow);
      used.insert(it->first);
    } else {
      const std::int64_t n = i->get();
      v.negative = n < 0;
      v.magnitude = n < 0 ? static_cast<U128>(-(n + 1)) + 1 : static_cast<U128>(n);
    }
  } else if (const auto* f = node.as_floating_point()) {
    v.kind = Value::Kind::Float;
    v.number = f->get();
    const auto it = literals.find({v.pos.line, v.pos.column});
    if (it != literals.end() && it->second.is_float) {
      v.overflow = true;
      used.insert(it->first);
      v.text = it->second.text;
    }
  } else if (const auto* b = node.as_boolean()) {
    v.kind = Value::Kind::Bool;
    v.boolean = b->get();
  } else if (const auto* s = node.as_string()) {
    v.kind = Value::Kind::String;
    v.text = s->get();
  } else {
    v.kind = Value::Kind::Datetime;
    std::ostringstream out;
    if (const auto* d = node.as_date()) out << *d;
    if (const auto* tm = node.as_time()) out << *tm;
    if (const auto* dt = node.as_date_time()) out << *dt;
    v.text = out.str();
  }
  return v;
}

}  // namespace

Value parse_toml(std::string_view text) {
  std::string copy(text);
  LiteralMap literals;
  Prescan(copy, literals).run();
  toml::table table;
  try {
    table = toml::parse(copy);
  } catch (const toml::parse_error& e) {
    throw ReadFailure{Problem{std::string(e.description()), where(e.source())}};
  }
  std::set<std::pair<std::uint32_t, std::uint32_t>> used;
  Value root = convert(table, literals, used);
  // A blanked literal that no value took back would read as 0: refuse the text
  // rather than use a wrong number.
  for (const auto& [where_at, literal] : literals)
    if (!used.contains(where_at))
      throw ReadFailure{
          Problem{fmt::format("number `{}` out of range", literal.text), {where_at.first, where_at.second}}};
  root.pos = {};
  root.end = {};
  return root;
}

std::string u128_text(U128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace lumra::train::config_text
