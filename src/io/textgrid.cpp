#include "io/textgrid.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/files.h"
#include "base/saturating.h"
#include "base/text.h"

namespace lumra::io {
namespace {

namespace text = base::text;
using Lines = std::span<const std::string_view>;

// TextGrids are annotation files; anything this large is not one.
constexpr std::size_t kMaxTextGridBytes = std::size_t(1) << 30;

// A text of the file as messages show it: quoted, control characters escaped.
std::string quote_text(std::string_view s) { return text::quoted(s, text::QuoteEscapes::Controls); }

// ---------------------------------------------------------------- writing

void append_indent(std::string& out, int level) { out.append(static_cast<std::size_t>(4 * level), ' '); }

void append_value_line(std::string& out, int level, std::string_view key, std::string_view value) {
  append_indent(out, level);
  out += key;
  out += " = ";
  out += value;
  out += " \n";
}

void append_quoted_line(std::string& out, int level, std::string_view key, std::string_view value) {
  append_indent(out, level);
  out += key;
  out += " = \"";
  out += escape_textgrid_text(value);
  out += "\" \n";
}

// ---------------------------------------------------------------- reading

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string_view trim_start(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t j = b;
    if (!text::is_white_space(text::next_code_point(s, j))) break;
    b = j;
  }
  return s.substr(b);
}

// Splits at line feeds; a final line feed gives no empty last line and a
// carriage return right before a line feed is dropped.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(s.substr(start));
      break;
    }
    std::string_view line = s.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

struct Found {
  std::size_t index;
  std::string_view value;
};

// The first line at or after `start` reading `key = value` (any number of `=`).
std::optional<Found> find_value(Lines lines, std::size_t start, std::string_view key) {
  for (std::size_t i = start; i < lines.size(); ++i) {
    std::string_view t = text::trim(lines[i]);
    if (!starts_with(t, key)) continue;
    std::string_view rest = trim_start(t.substr(key.size()));
    if (rest.empty() || rest.front() != '=') continue;
    while (!rest.empty() && rest.front() == '=') rest.remove_prefix(1);
    return Found{i, text::trim(rest)};
  }
  return std::nullopt;
}

// An unsigned count: optional '+', then decimal digits, within 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, std::uint64_t{10}, &v) || __builtin_add_overflow(v, std::uint64_t(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

using base::saturating_add;
using base::saturating_mul;

std::string undouble_quotes(std::string_view s) { return replace_all(s, "\"\"", "\""); }

// The position of the quote closing a value that starts after an opening
// quote at `from` ("" inside is an escaped quote), or npos.
std::size_t closing_quote(std::string_view b, std::size_t from) {
  std::size_t pos = from;
  while (pos < b.size()) {
    if (b[pos] == '"') {
      if (pos + 1 < b.size() && b[pos + 1] == '"') {
        pos += 2;
        continue;
      }
      return pos;
    }
    ++pos;
  }
  return std::string_view::npos;
}

// The quote closing a value that spans lines must end its line: a value left
// open by mistake would otherwise run on to the next quote in the file and
// swallow the lines between (Praat and our writer put nothing after it).
void check_ends_line(std::string_view value, std::size_t close) {
  if (!text::trim(value.substr(close + 1)).empty()) throw base::Error("unterminated text field in TextGrid");
}

// Lines that continue a quoted value begun on an earlier line (a label
// holding line breaks) become empty in the returned copy, so that searches for
// keys and tier headers never look inside quoted text. Values are only opened
// by `key = "...` lines; `""` is an escaped quote, as in read_quoted_text.
std::vector<std::string_view> mask_quoted_continuations(Lines lines) {
  std::vector<std::string_view> masked(lines.begin(), lines.end());
  bool inside = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (inside) {
      masked[i] = {};
      const std::size_t close = closing_quote(lines[i], 0);
      inside = close == std::string_view::npos;
      if (!inside) check_ends_line(lines[i], close);
      continue;
    }
    const std::string_view t = text::trim(lines[i]);
    const std::size_t eq = t.find('=');
    if (eq == std::string_view::npos || eq == 0 || t.substr(0, eq).find('"') != std::string_view::npos) continue;
    std::string_view v = t.substr(eq);
    while (!v.empty() && v.front() == '=') v.remove_prefix(1);
    v = text::trim(v);
    inside = !v.empty() && v.front() == '"' && closing_quote(v, 1) == std::string_view::npos;
  }
  return masked;
}

// The value lines of a short-form file. A quoted text that holds line breaks
// (Praat writes them as they are) is joined back into one value.
std::vector<std::string> short_form_values(std::string_view content) {
  const std::vector<std::string_view> lines = split_lines(content);
  std::vector<std::string> values;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = text::trim(lines[i]);
    if (line.empty() || starts_with(line, "File type") || starts_with(line, "Object class")) continue;
    std::string value(line);
    if (value.front() == '"') {
      std::size_t scanned = 1, close;
      while ((close = closing_quote(value, scanned)) == std::string::npos) {
        if (i + 1 >= lines.size()) throw base::Error("unterminated text field in TextGrid");
        scanned = value.size();
        value += '\n';
        value += lines[++i];
      }
      if (scanned > 1) check_ends_line(value, close);
    }
    values.push_back(std::move(value));
  }
  return values;
}

TextGrid parse_short(std::string_view content) {
  const std::vector<std::string> values = short_form_values(content);
  const std::vector<std::string_view> l(values.begin(), values.end());
  const std::uint64_t n = l.size();
  if (n < 4) throw base::Error("short TextGrid is truncated");
  TextGrid doc;
  doc.xmin = textgrid_detail::parse_number(l[0]);
  doc.xmax = textgrid_detail::parse_number(l[1]);
  const std::size_t c = l[2].find("exists") != std::string_view::npos ? 3 : 2;
  const auto tier_count = parse_count(l[c]);
  if (!tier_count) throw base::make_error("expected tier count, got {}", quote_text(l[c]));
  std::uint64_t i = c + 1;
  for (std::uint64_t t = 0; t < *tier_count; ++t) {
    if (saturating_add(i, 5) > n) break;
    Tier tier;
    const std::string cls = textgrid_detail::unquote(l[i]);
    tier.name = textgrid_detail::unquote(l[i + 1]);
    tier.xmin = textgrid_detail::parse_number(l[i + 2]);
    tier.xmax = textgrid_detail::parse_number(l[i + 3]);
    const auto k = parse_count(l[i + 4]);
    if (!k) throw base::make_error("expected entry count, got {}", quote_text(l[i + 4]));
    i += 5;
    if (cls == "IntervalTier") {
      const std::uint64_t body = i;
      for (std::uint64_t j = 0; j < *k; ++j) {
        if (saturating_add(i, 3) > n) break;
        Interval iv;
        iv.xmin = textgrid_detail::parse_number(l[i]);
        iv.xmax = textgrid_detail::parse_number(l[i + 1]);
        iv.text = textgrid_detail::unquote(l[i + 2]);
        tier.intervals.push_back(std::move(iv));
        i += 3;
      }
      i = saturating_add(body, saturating_mul(3, *k));
      doc.tiers.push_back(std::move(tier));
    } else {
      i = saturating_add(i, saturating_mul(2, *k));  // a point tier: time and mark per point
    }
  }
  return doc;
}

// Reads a quoted text value starting on line `index` of the tier; the value may
// continue over the following lines until its closing quote. Returns the text
// and the index of the last line it took.
std::pair<std::string, std::size_t> read_quoted_text(Lines s, std::size_t index, std::string_view v) {
  if (v.empty() || v.front() != '"') return {textgrid_detail::unquote(v), index};
  std::string b(v.substr(1));
  std::size_t scanned = 0;  // everything before is known not to close the value
  for (;;) {
    const std::size_t close = closing_quote(b, scanned);
    if (close != std::string::npos)
      return {std::string(text::trim(undouble_quotes(std::string_view(b).substr(0, close)))), index};
    if (index + 1 >= s.size()) throw base::Error("unterminated text field in TextGrid");
    scanned = b.size();
    b += '\n';
    b += s[++index];
  }
}

// One tier of the long form: `s` its lines, `m` the same lines with quoted
// continuations masked (see mask_quoted_continuations).
std::optional<Tier> parse_long_tier(Lines s, Lines m) {
  const auto cls = find_value(m, 0, "class");
  if (!cls || textgrid_detail::unquote(cls->value) != "IntervalTier") return std::nullopt;
  Tier tier;
  if (const auto name = find_value(m, 0, "name")) tier.name = read_quoted_text(s, name->index, name->value).first;
  const auto xmin = find_value(m, 0, "xmin");
  if (!xmin) throw base::Error("tier missing xmin");
  tier.xmin = textgrid_detail::parse_number(xmin->value);
  const auto xmax = find_value(m, xmin->index, "xmax");
  if (!xmax) throw base::Error("tier missing xmax");
  tier.xmax = textgrid_detail::parse_number(xmax->value);

  std::size_t j = xmax->index + 1;
  while (j < s.size()) {
    if (!starts_with(trim_start(m[j]), "intervals [")) {
      ++j;
      continue;
    }
    const auto ixmin = find_value(m, j + 1, "xmin");
    if (!ixmin) throw base::Error("interval missing xmin");
    const auto ixmax = find_value(m, ixmin->index + 1, "xmax");
    if (!ixmax) throw base::Error("interval missing xmax");
    const auto itext = find_value(m, ixmax->index + 1, "text");
    if (!itext) throw base::Error("missing text");
    auto [label, last] = read_quoted_text(s, itext->index, itext->value);
    Interval iv;
    iv.xmin = textgrid_detail::parse_number(ixmin->value);
    iv.xmax = textgrid_detail::parse_number(ixmax->value);
    iv.text = std::move(label);
    tier.intervals.push_back(std::move(iv));
    j = last + 1;
  }
  return tier;
}

TextGrid parse_long(std::string_view content) {
  const std::vector<std::string_view> all = split_lines(content);
  const std::vector<std::string_view> masked = mask_quoted_continuations(all);
  const Lines l(all), m(masked);
  TextGrid doc;
  const auto xmin = find_value(m, 0, "xmin");
  if (!xmin) throw base::Error("missing xmin");
  doc.xmin = textgrid_detail::parse_number(xmin->value);
  const auto xmax = find_value(m, 0, "xmax");
  if (!xmax) throw base::Error("missing xmax");
  doc.xmax = textgrid_detail::parse_number(xmax->value);

  // Tiers start at `item [k]:` lines outside quoted text.
  std::vector<std::size_t> starts;
  for (std::size_t i = xmax->index; i < m.size(); ++i) {
    const std::string_view t = text::trim(m[i]);
    if (starts_with(t, "item [") && !starts_with(t, "item []")) starts.push_back(i);
  }
  for (std::size_t t = 0; t < starts.size(); ++t) {
    const std::size_t end = t + 1 < starts.size() ? starts[t + 1] : l.size();
    const std::size_t len = end - starts[t];
    if (auto tier = parse_long_tier(l.subspan(starts[t], len), m.subspan(starts[t], len)))
      doc.tiers.push_back(std::move(*tier));
  }
  return doc;
}

// The form is decided by the header alone, never by text further on (a label
// may read "ooTextFile short" or "item [2]:"): short when the file type line
// says "ooTextFile short" or when the first value line is a bare number (the
// short form's xmin), or when there is no value line; long otherwise.
bool is_short_form(std::string_view content) {
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t nl = content.find('\n', start);
    const std::string_view line =
        text::trim(content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    start = nl == std::string_view::npos ? content.size() : nl + 1;
    if (line.empty() || starts_with(line, "Object class")) continue;
    if (starts_with(line, "File type")) {
      if (line.find("ooTextFile short") != std::string_view::npos) return true;
      continue;
    }
    try {
      textgrid_detail::parse_number(line);
      return true;
    } catch (const base::Error&) {
      return false;
    }
  }
  return true;
}

// Text with a byte-order mark, or valid UTF-8, decodes as usual. Anything else
// is ISO Latin-1, which Praat writes when asked to: every byte is the code
// point of its value, so no letter is lost to U+FFFD.
std::string decode_textgrid_bytes(std::string_view bytes) {
  const bool marked =
      starts_with(bytes, "\xEF\xBB\xBF") || starts_with(bytes, "\xFF\xFE") || starts_with(bytes, "\xFE\xFF");
  if (marked || text::utf8_lossy(bytes) == bytes) return text::decode_bytes(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (const char c : bytes) text::append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

}  // namespace

// ---------------------------------------------------------------- public

std::string format_textgrid_number(double x) {
  const double r = std::round(x);  // halves away from zero
  double m = std::max(std::fabs(x), std::fabs(r));
  if (std::isnan(m)) m = std::fabs(x);
  const double tol = 1e-14 * m;
  if (std::fabs(x - r) <= tol) {
    std::int64_t i;
    if (r >= 9223372036854775807.0)
      i = std::numeric_limits<std::int64_t>::max();
    else if (r <= -9223372036854775808.0)
      i = std::numeric_limits<std::int64_t>::min();
    else
      i = static_cast<std::int64_t>(r);
    return std::to_string(i);
  }
  if (std::isnan(x)) return "NaN";
  char buf[64];
  if (x != 0 && (std::fabs(x) >= 1e16 || std::fabs(x) < 1e-4)) {
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    const std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e = s.find('e');
    if (e == std::string_view::npos) return std::string(s);  // the infinities
    std::string mantissa(s.substr(0, e));
    if (mantissa.find('.') == std::string::npos) mantissa += ".0";
    std::string_view exp = s.substr(e + 1);
    char sign = '+';
    if (!exp.empty() && exp.front() == '-') {
      sign = '-';
      exp.remove_prefix(1);
    } else if (!exp.empty() && exp.front() == '+') {
      exp.remove_prefix(1);
    }
    std::string digits(exp);
    while (digits.size() < 2) digits.insert(digits.begin(), '0');
    return mantissa + 'e' + sign + digits;
  }
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string escape_textgrid_text(std::string_view s) { return replace_all(s, "\"", "\"\""); }

std::string write_textgrid_text(const TextGrid& doc) {
  std::string out;
  std::size_t intervals = 0;
  for (const Tier& t : doc.tiers) intervals += t.intervals.size();
  out.reserve(200 + 200 * doc.tiers.size() + 90 * intervals);
  out += "File type = \"ooTextFile\"\n";
  out += "Object class = \"TextGrid\"\n\n";
  append_value_line(out, 0, "xmin", format_textgrid_number(doc.xmin));
  append_value_line(out, 0, "xmax", format_textgrid_number(doc.xmax));
  out += "tiers? <exists> \n";
  append_value_line(out, 0, "size", std::to_string(doc.tiers.size()));
  out += "item []: \n";
  for (std::size_t k = 0; k < doc.tiers.size(); ++k) {
    const Tier& tier = doc.tiers[k];
    append_indent(out, 1);
    out += fmt::format("item [{}]:\n", k + 1);
    append_indent(out, 2);
    out += "class = \"IntervalTier\" \n";
    append_quoted_line(out, 2, "name", tier.name);
    append_value_line(out, 2, "xmin", format_textgrid_number(tier.xmin));
    append_value_line(out, 2, "xmax", format_textgrid_number(tier.xmax));
    append_value_line(out, 2, "intervals: size", std::to_string(tier.intervals.size()));
    for (std::size_t j = 0; j < tier.intervals.size(); ++j) {
      const Interval& iv = tier.intervals[j];
      append_indent(out, 2);
      out += fmt::format("intervals [{}]:\n", j + 1);
      append_value_line(out, 3, "xmin", format_textgrid_number(iv.xmin));
      append_value_line(out, 3, "xmax", format_textgrid_number(iv.xmax));
      append_quoted_line(out, 3, "text", iv.text);
    }
  }
  return out;
}

void TextGrid::write(const std::filesystem::path& path) const {
  const auto parent = path.parent_path();
  if (!parent.empty())
    base::with_context(fmt::format("creating {}", base::display(parent)), [&] { base::create_dirs(parent); });
  const std::string content = write_textgrid_text(*this);
  base::with_context(fmt::format("writing TextGrid {}", base::display(path)),
                     [&] { base::write_file_atomic(path, content); });
}

TextGrid TextGrid::parse(std::string_view decoded) {
  std::string content = replace_all(decoded, "\r\n", "\n");
  std::string_view s = content;
  while (starts_with(s, "\xEF\xBB\xBF")) s.remove_prefix(3);  // stray U+FEFF
  return is_short_form(s) ? parse_short(s) : parse_long(s);
}

TextGrid TextGrid::parse_file_bytes(std::string_view bytes) { return parse(decode_textgrid_bytes(bytes)); }

TextGrid TextGrid::read(const std::filesystem::path& path) {
  const std::string bytes = base::with_context(fmt::format("reading TextGrid {}", base::display(path)),
                                               [&] { return base::read_file(path, kMaxTextGridBytes); });
  return base::with_context(fmt::format("parsing TextGrid {}", base::display(path)),
                            [&] { return parse_file_bytes(bytes); });
}

namespace textgrid_detail {

double parse_number(std::string_view original) {
  std::string_view s = text::trim(original);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  const auto fail = [&]() -> base::Error {
    return base::make_error("expected a number, got {}", quote_text(original));
  };
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) throw fail();
  // Only decimal digits, one point, an exponent, or the words inf, infinity, nan.
  const char c0 = body.front();
  const bool word = c0 == 'i' || c0 == 'I' || c0 == 'n' || c0 == 'N';
  if (word) {
    std::string lower = text::to_lower(body);
    if (lower == "inf" || lower == "infinity")
      return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
    throw fail();
  }
  if (!((c0 >= '0' && c0 <= '9') || c0 == '.')) throw fail();
  double v = 0;
  const auto res = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (res.ptr != body.data() + body.size()) throw fail();
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow to infinity, underflow to zero, as a correctly rounded reader gives.
    const std::string copy(body);
    v = std::strtod(copy.c_str(), nullptr);
  } else if (res.ec != std::errc()) {
    throw fail();
  }
  return negative ? -v : v;
}

std::string unquote(std::string_view s) {
  std::string_view t = text::trim(s);
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  return std::string(text::trim(undouble_quotes(t)));
}

}  // namespace textgrid_detail

}  // namespace lumra::io
