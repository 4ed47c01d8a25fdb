// Pronunciation dictionaries in the MFA / CMUdict text style: one pronunciation
// per line, the word (optionally with a variant number such as "HELLO(2)"), up to
// four numeric probability columns, then the phones. "#" and ";" start comments.
//
// Dictionary words and transcript tokens are matched after `normalize_word`.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumra::io {

// Bounds on one dictionary line, far above any real entry (a word has a few
// dozen phones at most) but low enough that a damaged file, such as one whose
// line ends were lost, fails at once instead of building huge graphs.
inline constexpr std::size_t kMaxDictionaryLineBytes = 64 * 1024;
inline constexpr std::size_t kMaxPronunciationPhones = 1000;

struct Pronunciation {
  std::vector<std::string> phones;  // at least one, as written
  std::optional<float> pron_prob;
  std::optional<float> silence_after_prob;
  std::optional<float> silence_before_correction;
  std::optional<float> non_silence_before_correction;

  bool operator==(const Pronunciation&) const = default;
};

class Dictionary {
 public:
  using Map = std::unordered_map<std::string, std::vector<Pronunciation>>;

  // Reads a dictionary file. Lines end at LF, CR or CR LF. Errors: "reading
  // dictionary {path}" over "reading {path}" over the I/O error; "dictionary
  // {path} contained no entries"; "dictionary {path} line {n}: ..." for a line
  // beyond kMaxDictionaryLineBytes or kMaxPronunciationPhones.
  static Dictionary read(const std::filesystem::path& path);

  // Parses decoded text; `source` names the file in the empty-dictionary error.
  static Dictionary parse(std::string_view text, std::string_view source);

  // The pronunciations of a normalised word, in file order, or nullptr.
  const std::vector<Pronunciation>* find(std::string_view word) const;
  // All (normalised word, pronunciations) entries; iteration order is unspecified.
  const Map& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

 private:
  Map entries_;
};

// The characters trimmed from both ends of a word (67 code points, 150 bytes of UTF-8).
extern const std::string_view kWordPunctuation;
// The apostrophes: a word made only of them normalises to nothing.
extern const std::u32string_view kApostrophes;

// Reads a text file people supply and decodes it by its byte-order mark (UTF-8,
// UTF-16LE or UTF-16BE; else UTF-8), malformed sequences becoming U+FFFD. Line
// ends are kept. A read failure carries the context "reading {path}".
std::string read_text_file(const std::filesystem::path& path);

// Full Unicode lower-casing, then the punctuation of `kWordPunctuation` trimmed
// from both ends; empty when nothing or only apostrophes remain.
std::string normalize_word(std::string_view token);

// "HELLO(2)" -> "HELLO"; "HELLO()", "HELLO(a)", "HELLO(2)x" unchanged.
std::string_view strip_variant_suffix(std::string_view word);

// One or more ASCII digits, a point, one or more ASCII digits ("0.25").
bool is_numeric_column(std::string_view field);

}  // namespace lumra::io
