/*
 * Normalises words and parses pronunciation dictionaries. `Dictionary::parse` splits the decoded
 * text into lines, trims each and splits it on Unicode white space, and keys it by
 * `strip_variant_suffix` then `normalize_word`. It counts leading numeric columns to separate
 * probabilities from phones, and stores each distinct (key, phones) pair once, in file order.
 * `read` supplies the text through `read_text_file`, which caps the size and decodes it. The
 * punctuation set used by normalisation is built once, on first use.
 */
#include "io/dict.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <unordered_set>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"

namespace lumra::io {

const std::string_view kWordPunctuation =
    "\u3001\u3002\u0964\uFF0C\uFF1F\uFF01!@<>\u2192\"\u201D()\u201C\u201E\u2013,.:;\u2014\u00BF?\u00A1\uFF1A\uFF09|"
    "\u061F\\&%#*\u060C~\u3010\u3011\uFF0C\u2026\u2025\u300C\u300D\u300E\u300F\u301D\u301F\u2033\u27E8\u27E9\u266A"
    "\u30FB\u201A\u2018\u2039\u203A\u00AB\u00BB\uFF5E\u2032$+=\u2018\u06D4\u2015";

const std::u32string_view kApostrophes = U"\u0027\u2019\u2018";

namespace {

namespace text = base::text;

// Dictionaries and transcripts are small text files; refuse anything absurd.
constexpr std::size_t kMaxTextFileBytes = std::size_t(1) << 30;

// Splits the punctuation list once: ASCII code points go into a flag table for a constant-time
// test, the rest into a string that is searched linearly.
struct PunctuationSet {
  std::array<bool, 128> ascii{};
  std::u32string other;
  PunctuationSet() {
    std::size_t i = 0;
    while (i < kWordPunctuation.size()) {
      const char32_t cp = text::next_code_point(kWordPunctuation, i);
      if (cp < 128)
        ascii[cp] = true;
      else
        other += cp;
    }
  }
  bool contains(char32_t cp) const { return cp < 128 ? ascii[cp] : other.find(cp) != std::u32string::npos; }
};

const PunctuationSet& punctuation() {
  // A function-local static is initialised once, thread-safely, on the first call.
  static const PunctuationSet set;
  return set;
}

bool is_space(char32_t cp) {
  // ASCII white space here is space plus tab through carriage return (0x09 to 0x0D); other code
  // points go to the Unicode test.
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  return text::is_white_space(cp);
}

// Start of the code point that ends just before `end` (s is valid UTF-8).
std::size_t previous_start(std::string_view s, std::size_t end) {
  // Steps back over UTF-8 continuation bytes (10xxxxxx); callers pass end > 0.
  std::size_t p = end - 1;
  while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
  return p;
}

// Splits at runs of white space, dropping empty pieces.
void split_white(std::string_view s, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    const std::size_t here = i;
    const unsigned char b = static_cast<unsigned char>(s[i]);
    // ASCII bytes are decoded inline; `here` keeps the code point's first byte so a piece ends
    // just before the space that closes it.
    const char32_t cp = b < 0x80 ? (++i, char32_t(b)) : text::next_code_point(s, i);
    if (is_space(cp)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, here - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
}

std::string_view trim_white(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t j = b;
    if (!is_space(text::next_code_point(s, j))) break;
    b = j;
  }
  std::size_t e = s.size();
  while (e > b) {
    const std::size_t p = previous_start(s, e);
    std::size_t j = p;
    if (!is_space(text::next_code_point(s, j))) break;
    e = p;
  }
  return s.substr(b, e - b);
}

float parse_f32(std::string_view field) {
  float v = 0;
  std::from_chars(field.data(), field.data() + field.size(), v);  // the field is numeric
  return v;
}

}  // namespace

std::string read_text_file(const std::filesystem::path& path) {
  const std::string bytes = base::with_context(fmt::format("reading {}", base::display(path)),
                                               [&] { return base::read_file(path, kMaxTextFileBytes); });
  return text::decode_bytes(bytes);
}

std::string normalize_word(std::string_view token) {
  // Lower-casing comes first, so the trimming loops below test the lower-case forms; punctuation
  // is removed only at the two ends, never inside the word.
  const std::string lower = text::to_lower(token);
  const std::string_view s = lower;
  const PunctuationSet& punct = punctuation();
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t j = b;
    if (!punct.contains(text::next_code_point(s, j))) break;
    b = j;
  }
  std::size_t e = s.size();
  while (e > b) {
    const std::size_t p = previous_start(s, e);
    std::size_t j = p;
    if (!punct.contains(text::next_code_point(s, j))) break;
    e = p;
  }
  const std::string_view rest = s.substr(b, e - b);
  // An empty remainder also counts as only apostrophes, so a token made wholly of punctuation
  // returns empty; an apostrophe inside a word, as in "don't", stays.
  bool only_apostrophes = true;
  for (std::size_t i = 0; i < rest.size() && only_apostrophes;) {
    if (kApostrophes.find(text::next_code_point(rest, i)) == std::u32string_view::npos) only_apostrophes = false;
  }
  if (only_apostrophes) return {};
  return std::string(rest);
}

std::string_view strip_variant_suffix(std::string_view word) {
  const std::size_t open = word.rfind('(');
  // rfind on an empty word gives npos, so back() is never reached for it; open + 2 < size needs a
  // character between the parentheses. "HELLO(2)": open 5, size 8, digits "2", result "HELLO".
  if (open == std::string_view::npos || word.back() != ')' || open + 2 >= word.size()) return word;
  const std::string_view digits = word.substr(open + 1, word.size() - open - 2);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return word;
  return word.substr(0, open);
}

bool is_numeric_column(std::string_view f) {
  const std::size_t dot = f.find('.');
  // No sign, exponent or bare integer passes, so "1", ".5" and "5." are read as phones.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= f.size()) return false;
  const auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(f.substr(0, dot)) && digits(f.substr(dot + 1));
}

namespace {

// A word's key and phone list as one string, for the set of pronunciations seen:
// each piece is preceded by its length, so no two different lists collide.
void pronunciation_key(std::string_view word, const std::vector<std::string_view>& phones, std::string& out) {
  // Lengths are four raw bytes in the machine's order, which is enough because the keys live only
  // in this run's set; ("ab", ["c"]) and ("a", ["bc"]) give different keys.
  out.clear();
  const auto piece = [&](std::string_view p) {
    const auto n = static_cast<std::uint32_t>(p.size());
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    out += p;
  };
  piece(word);
  for (const std::string_view p : phones) piece(p);
}

}  // namespace

Dictionary Dictionary::parse(std::string_view content, std::string_view source) {
  Dictionary dict;
  std::vector<std::string_view> fields;
  std::vector<std::string_view> phones;
  // Pronunciations already stored, so a repeated one costs one lookup however
  // many pronunciations its word has.
  std::unordered_set<std::string> seen;
  std::string seen_key;
  std::size_t line_number = 0;
  for (std::string_view line : base::text::split_lines(content)) {
    ++line_number;
    // The length limit applies to the raw line, before trimming.
    if (line.size() > kMaxDictionaryLineBytes)
      throw base::make_error("dictionary {} line {}: {} bytes in one line, at most {} allowed", source, line_number,
                             line.size(), kMaxDictionaryLineBytes);
    line = trim_white(line);
    // A line that is non-empty after trimming has at least one field, so fields[0] exists.
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    split_white(line, fields);
    std::string key = normalize_word(strip_variant_suffix(fields[0]));
    if (key.empty()) continue;

    const std::size_t n = fields.size() - 1;
    std::size_t k = 0;
    while (k < std::min<std::size_t>(n, 4) && is_numeric_column(fields[1 + k])) ++k;
    // Counts up to four leading numeric fields; with exactly three, only two become probabilities.
    if (k == 3) k = 2;  // the third number is then read as the first phone
    while (k > 0 && k >= n) --k;
    if (k >= n) continue;  // only the word: no phones
    if (n - k > kMaxPronunciationPhones)
      throw base::make_error("dictionary {} line {}: {} phones in one pronunciation, at most {} allowed", source,
                             line_number, n - k, kMaxPronunciationPhones);

    phones.assign(fields.begin() + static_cast<std::ptrdiff_t>(1 + k), fields.end());
    pronunciation_key(key, phones, seen_key);
    // The key uses the normalised word, so "HELLO" and "hello(2)" with the same phones share one
    // entry.
    if (!seen.insert(seen_key).second) continue;  // the first occurrence wins, numbers too

    Pronunciation pron;
    // Columns fill these slots in order, so k columns set the first k probabilities and leave the
    // rest empty.
    std::optional<float>* slots[] = {&pron.pron_prob, &pron.silence_after_prob, &pron.silence_before_correction,
                                     &pron.non_silence_before_correction};
    for (std::size_t c = 0; c < k; ++c) *slots[c] = parse_f32(fields[1 + c]);
    pron.phones.assign(phones.begin(), phones.end());
    dict.entries_[std::move(key)].push_back(std::move(pron));
  }
  // A file of only blank lines, comments and skipped lines reaches this error too.
  if (dict.entries_.empty()) throw base::make_error("dictionary {} contained no entries", source);
  return dict;
}

Dictionary Dictionary::read(const std::filesystem::path& path) {
  const std::string display = base::display(path);
  const std::string content =
      base::with_context(fmt::format("reading dictionary {}", display), [&] { return read_text_file(path); });
  return parse(content, display);
}

const std::vector<Pronunciation>* Dictionary::find(std::string_view word) const {
  // A std::string is built for the lookup because the map's key type is std::string.
  const auto it = entries_.find(std::string(word));
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace lumra::io
