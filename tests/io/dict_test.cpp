/*
 * Tests the dictionary reader. It covers word normalisation, stripping of "(n)" variant suffixes
 * and detection of numeric columns. Single lines are parsed into pronunciations with up to four
 * optional numbers, and pronunciations are merged under one normalised key, where the first
 * duplicate wins. Files are read by their byte-order mark, any line end splits lines, and absurd
 * lines are refused with numbered errors. Dictionary::parse takes text plus a name used only in
 * error messages, and Dictionary::read takes a path and adds file errors. Failures arrive as
 * base::Error messages, which error_of captures for string comparison.
 */
#include "io/dict.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/text.h"
#include "test_util.h"

namespace lumra::test {

using namespace lumra::io;

namespace {

namespace fs = std::filesystem;

TEST(Dictionary, NormalizeWord) {
  // Each pair is a raw token and its expected key. Punctuation is trimmed from both ends while
  // inner apostrophes and dots stay, and hyphens and underscores are not trimmed at all. An
  // apostrophe at an end survives ("'em"), yet a token of apostrophes alone becomes empty.
  // Lower-casing is full Unicode lower-casing, so the one-code-point "İ" becomes two code points.
  const std::pair<const char*, const char*> table[] = {
      {"Hello,", "hello"},
      {"¿Qué?", "qué"},
      {"«Ça»", "ça"},
      {"don't", "don't"},
      {"'em", "'em"},
      {"'", ""},
      {"’‘'", ""},
      {"...", ""},
      {"50%", "50"},
      {"--", "--"},
      {"_x_", "_x_"},
      {"(a.b)", "a.b"},
      {"ΟΔΟΣ", "οδος"},  // full lower-casing with the final-sigma rule
      {"İ", "i̇"},
      {"。「日本」、", "日本"},
      {"", ""},
  };
  // Streaming the token into the expectation names the failing input, since a table loop otherwise
  // reports only the shared line.
  for (const auto& [token, normalised] : table) EXPECT_EQ(normalize_word(token), normalised) << token;
  // 67 code points, two of them repeated, in 150 bytes.
  EXPECT_EQ(kWordPunctuation.size(), 150u);
  // Checking both the byte count and the code point count makes any added or removed punctuation
  // character fail one of the two checks, whatever its encoded width.
  EXPECT_EQ(base::text::to_u32(kWordPunctuation).size(), 67u);
}

TEST(Dictionary, VariantSuffixAndNumericColumns) {
  // Only one final group of parentheses holding at least one digit, with nothing after it, is
  // removed. Empty or non-digit groups and trailing text stay, only the last of two groups goes,
  // and "(1)" alone leaves an empty word.
  const std::pair<const char*, const char*> variants[] = {
      {"HELLO(2)", "HELLO"},
      {"HELLO(12)", "HELLO"},
      {"HELLO()", "HELLO()"},
      {"HELLO(a)", "HELLO(a)"},
      {"HELLO(2)x", "HELLO(2)x"},
      {"(1)", ""},
      {"a(1)(2)", "a(1)"},
      {"(", "("},
      {")", ")"},
  };
  for (const auto& [word, stripped] : variants) EXPECT_EQ(strip_variant_suffix(word), stripped) << word;
  // A numeric column is digits, one dot, then digits. Signs, exponents, a missing side of the dot
  // and plain integers do not count, so "1" on a line is taken as a phone.
  for (const char* yes : {"1.0", "0.25", "12.5"}) EXPECT_TRUE(is_numeric_column(yes)) << yes;
  for (const char* no : {"1", ".5", "1.", "-0.5", "1e-3", "1.2.3", "", "."}) EXPECT_FALSE(is_numeric_column(no)) << no;
}

// Expected result for one dictionary line. key is the normalised lookup word, and phones is
// compared to the single Pronunciation the line yields.
struct Row {
  const char* line;
  const char* key;  // nullptr: the line is skipped
  // Four slots for every keyed row, compared in order with pron_prob, silence_after_prob,
  // silence_before_correction and non_silence_before_correction.
  std::vector<std::optional<float>> numbers;
  std::vector<std::string> phones;
};

TEST(Dictionary, LineExamples) {
  const std::optional<float> none;
  // As the rows show, one, two or four leading numbers before phones fill the fields, but three
  // before phones leave the third as a phone. An all-number tail gives up its last value as the
  // phone, so "a 1.0" has no numbers. Tabs and U+00A0 also separate columns. Comment lines, lines
  // without phones and keys that normalise to empty are skipped.
  const Row rows[] = {
      {"HELLO HH AH0 L OW1", "hello", {none, none, none, none}, {"HH", "AH0", "L", "OW1"}},
      {"hello(2) HH EH0 L OW1", "hello", {none, none, none, none}, {"HH", "EH0", "L", "OW1"}},
      {"the 0.8 DH AH0", "the", {0.8f, none, none, none}, {"DH", "AH0"}},
      {"the 0.8 0.1 DH AH0", "the", {0.8f, 0.1f, none, none}, {"DH", "AH0"}},
      {"the 0.8 0.1 1.2 DH AH0", "the", {0.8f, 0.1f, none, none}, {"1.2", "DH", "AH0"}},
      {"the 0.8 0.1 1.2 0.9 DH AH0", "the", {0.8f, 0.1f, 1.2f, 0.9f}, {"DH", "AH0"}},
      {"the 0.8 0.1 1.2 0.9", "the", {0.8f, 0.1f, 1.2f, none}, {"0.9"}},
      {"a 1.0", "a", {none, none, none, none}, {"1.0"}},
      {"a 1 AH0", "a", {none, none, none, none}, {"1", "AH0"}},
      {"  Word\t\tw  ER\u00A0d  ", "word", {none, none, none, none}, {"w", "ER", "d"}},
      {"x y.Z,", "x", {none, none, none, none}, {"y.Z,"}},  // phones keep case and punctuation
      {"# comment", nullptr, {}, {}},
      {"; comment", nullptr, {}, {}},
      {"word", nullptr, {}, {}},
      {", AH", nullptr, {}, {}},
      {"", nullptr, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    // A skipped line leaves nothing, and parsing nothing is an error that names the source passed
    // to parse.
    if (!row.key) {
      EXPECT_EQ(error_of([&] { Dictionary::parse(row.line, "d.txt"); }), "dictionary d.txt contained no entries");
      continue;
    }
    const Dictionary d = Dictionary::parse(row.line, "d.txt");
    // Exactly one key and one pronunciation, so the fields checked below can only come from this
    // line.
    ASSERT_EQ(d.size(), 1u);
    const auto* prons = d.find(row.key);
    ASSERT_NE(prons, nullptr);
    ASSERT_EQ(prons->size(), 1u);
    const Pronunciation& p = prons->front();
    EXPECT_EQ(p.phones, row.phones);
    EXPECT_EQ(p.pron_prob, row.numbers[0]);
    EXPECT_EQ(p.silence_after_prob, row.numbers[1]);
    EXPECT_EQ(p.silence_before_correction, row.numbers[2]);
    EXPECT_EQ(p.non_silence_before_correction, row.numbers[3]);
  }
}

TEST(Dictionary, MergesVariantsAndKeepsFirstDuplicate) {
  // CRLF ends, the "(2)" variant and the key "Hello," all fold into "hello". The third line
  // repeats the first line's phones and is dropped, so p[0] keeps no pron_prob. The extra UH makes
  // "Hello," a distinct third pronunciation that carries its 0.2.
  const Dictionary d = Dictionary::parse(
      "HELLO HH AH L OW\r\n"
      "hello(2) HH EH L OW\r\n"
      "hello 0.5 HH AH L OW\n"  // same phones: the first occurrence wins, numbers too
      "Hello, 0.2 HH AH L OW UH\n"
      "\n# note\n",
      "d");
  ASSERT_EQ(d.size(), 1u);
  const auto& p = *d.find("hello");
  // Three pronunciations, not four, proves the repeat was recognised across different spellings of
  // the key.
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].phones, (std::vector<std::string>{"HH", "AH", "L", "OW"}));
  EXPECT_FALSE(p[0].pron_prob);
  EXPECT_EQ(p[1].phones, (std::vector<std::string>{"HH", "EH", "L", "OW"}));
  EXPECT_EQ(p[2].pron_prob, 0.2f);
  EXPECT_EQ(d.find("HELLO"), nullptr);  // lookups are by the normalised word
}

TEST(Dictionary, ReadsFilesByByteOrderMark) {
  TempDir dir;
  // Both words need lower-casing of non-ASCII letters, so a decoding slip in either UTF-16 byte
  // order would change the keys.
  const std::string text = "ÉTÉ EH T EH\nnaïve N AY IY V\n";
  write_bytes(dir / "utf8.dict", text);
  write_bytes(dir / "utf16le.dict", utf16_with_bom(text, true));
  write_bytes(dir / "utf16be.dict", utf16_with_bom(text, false));
  // A byte that is not valid UTF-8 in an unmarked file.
  write_bytes(dir / "bad.dict", "caf\xE9 K AE F\n");
  for (const char* name : {"utf8.dict", "utf16le.dict", "utf16be.dict"}) {
    const Dictionary d = Dictionary::read(dir / name);
    EXPECT_EQ(d.size(), 2u) << name;
    ASSERT_NE(d.find("été"), nullptr) << name;
    EXPECT_EQ(d.find("naïve")->front().phones, (std::vector<std::string>{"N", "AY", "IY", "V"}));
  }
  // Malformed bytes become U+FFFD rather than an error.
  EXPECT_NE(Dictionary::read(dir / "bad.dict").find("caf\uFFFD"), nullptr);

  // Only comment and blank lines means no entries, reported with the full path as the source name.
  write_bytes(dir / "comments.dict", "# only\n\n; comments\n");
  EXPECT_EQ(error_of([&] { Dictionary::read(dir / "comments.dict"); }),
            "dictionary " + (dir / "comments.dict").string() + " contained no entries");
  const fs::path missing = dir / "missing.dict";
  // A missing file is wrapped twice: the outer "reading dictionary" prefix and the inner file
  // error, which carries the system's error text and code.
  EXPECT_EQ(error_of([&] { Dictionary::read(missing); }), "reading dictionary " + missing.string() + ": reading " +
                                                              missing.string() +
                                                              ": No such file or directory (os error 2)");
}

TEST(Dictionary, AnyLineEndEndsALine) {
  // Carriage returns alone (old Mac files), line feeds, and both, mixed in one file.
  const Dictionary d = Dictionary::parse("a AH\rbee B IY\r\nsee S IY\n\rdee D IY", "d");
  // Four keys show that a lone "\r", "\r\n" and "\n\r" each end a line. The blank line between
  // "\n" and "\r" is skipped like any empty line.
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d.find("a")->front().phones, (std::vector<std::string>{"AH"}));
  EXPECT_EQ(d.find("bee")->front().phones, (std::vector<std::string>{"B", "IY"}));
  EXPECT_EQ(d.find("dee")->front().phones, (std::vector<std::string>{"D", "IY"}));

  // split_lines treats "\r\n" as one end but "\n\r" as two. It adds no empty line after a final
  // line end and returns no lines for empty text.
  const std::pair<std::string, std::vector<std::string_view>> lines[] = {
      {"", {}}, {"a", {"a"}}, {"a\r", {"a"}}, {"a\r\n\r\nb", {"a", "", "b"}}, {"a\n\rb\r\r", {"a", "", "b", ""}},
  };
  for (const auto& [text, expected] : lines) EXPECT_EQ(base::text::split_lines(text), expected);
}

TEST(Dictionary, ManyPronunciationsOfOneWord) {
  // Each new pronunciation used to be compared with every earlier one of its
  // word: 100,000 took most of a minute.
  constexpr int kProns = 100'000;
  // Every tenth step adds a "W(2)" line with phones P{i/2}, added earlier at step i/2 or, for i =
  // 0, just before. That makes 10,000 repeats among 110,001 lines, and none may add a
  // pronunciation.
  std::string text;
  for (int i = 0; i < kProns; ++i) {
    text += fmt::format("w P{} Q\n", i);
    if (i % 10 == 0) text += fmt::format("W(2) 0.5 P{} Q\n", i / 2);  // a repeat: ignored
  }
  text += "v P0 Q\n";  // the same phones under another word are not a repeat
  const Dictionary d = Dictionary::parse(text, "d");
  const auto& prons = *d.find("w");
  ASSERT_EQ(prons.size(), std::size_t{kProns});
  // Checks at the first, early, middle and last positions show that insertion order is kept.
  // prons[0] has no pron_prob, so the 0.5 repeat of P0 changed nothing.
  for (int i : {0, 1, 4999, kProns - 1})
    EXPECT_EQ(prons[static_cast<std::size_t>(i)].phones, (std::vector<std::string>{fmt::format("P{}", i), "Q"}));
  EXPECT_FALSE(prons[0].pron_prob);
  // "v" exists, so repeat detection is per word and did not swallow the last line.
  ASSERT_NE(d.find("v"), nullptr);
}

TEST(Dictionary, RefusesAbsurdLines) {
  TempDir dir;
  // at_limit carries exactly kMaxPronunciationPhones phones. over_limit reuses them after "big
  // 0.5" and adds one. The reported count of the limit plus one shows the 0.5 column is not
  // counted as a phone.
  std::string at_limit = "ok", over_limit = "big 0.5";
  for (std::size_t i = 0; i < kMaxPronunciationPhones; ++i) at_limit += " A";
  over_limit += at_limit.substr(2) + " A";
  // The whole line counts, comments too.
  const std::string long_line = "# " + std::string(kMaxDictionaryLineBytes, 'x');
  const struct {
    std::string text;
    std::string error;  // after "dictionary {path} "
  } cases[] = {
      {"a AH\n" + at_limit + "\n", ""},
      {"a AH\r" + over_limit + "\n", fmt::format("line 2: {} phones in one pronunciation, at most {} allowed",
                                                 kMaxPronunciationPhones + 1, kMaxPronunciationPhones)},
      {"a AH\r\n\r\n" + long_line + "\nb B\n",
       fmt::format("line 3: {} bytes in one line, at most {} allowed", long_line.size(), kMaxDictionaryLineBytes)},
  };
  for (const auto& c : cases) {
    const fs::path path = dir / "big.dict";
    write_bytes(path, c.text);
    // An empty error marks the case that must load, with all kMaxPronunciationPhones phones kept.
    if (c.error.empty()) {
      EXPECT_EQ(Dictionary::read(path).find("ok")->front().phones.size(), kMaxPronunciationPhones);
      continue;
    }
    // Reading adds "dictionary {path} " before the line-numbered message.
    EXPECT_EQ(error_of([&] { Dictionary::read(path); }), "dictionary " + path.string() + " " + c.error);
  }
}

// Debian's pocketsphinx-en-us ships the CMU dictionary: 134,723 lines, lower
// case, no stress marks, variants written "word(2)".
const fs::path kCmuDict = "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict";

TEST(Dictionary, ReadsTheFullCmuDictionary) {
  // The counts below belong to one particular file, so absence or a different line count skips the
  // test rather than failing it.
  if (!fs::exists(kCmuDict)) GTEST_SKIP() << "pocketsphinx-en-us is not installed";
  std::ifstream f(kCmuDict);
  std::size_t lines = 0;
  for (std::string line; std::getline(f, line);) ++lines;
  if (lines != 134723) GTEST_SKIP() << "another version of the dictionary (" << lines << " lines)";

  const Dictionary d = Dictionary::read(kCmuDict);
  // Counted independently: words after normalisation ("a." joins "a") and
  // distinct pronunciations.
  EXPECT_EQ(d.size(), 125899u);
  // prons sums the pronunciations over all keys, and most is the largest number held by one key.
  std::size_t prons = 0, most = 0;
  for (const auto& [word, p] : d.entries()) {
    prons += p.size();
    most = std::max(most, p.size());
  }
  EXPECT_EQ(prons, 134678u);
  EXPECT_EQ(most, 4u);
  using P = std::vector<std::string>;
  // Collects a word's phone lists in stored order, or none for an absent word, so a missing key
  // compares as an empty list.
  const auto phones = [&](const char* w) {
    std::vector<P> out;
    if (const auto* p = d.find(w))
      for (const auto& x : *p) out.push_back(x.phones);
    return out;
  };
  EXPECT_EQ(phones("a"), (std::vector<P>{{"AH"}, {"EY"}}));
  EXPECT_EQ(phones("hello"), (std::vector<P>{{"HH", "AH", "L", "OW"}, {"HH", "EH", "L", "OW"}}));
  EXPECT_EQ(phones("'bout"), (std::vector<P>{{"B", "AW", "T"}}));
  EXPECT_EQ(phones("a.d"), (std::vector<P>{{"EY", "D", "IY"}}));
  EXPECT_EQ(phones("accountants'"), (std::vector<P>{{"AH", "K", "AW", "N", "T", "AH", "N", "T", "S"}}));
  EXPECT_EQ(phones("abkhazian").size(), 4u);
  // Variant suffixes and trailing dots never survive as keys; their pronunciations live under the
  // stripped word.
  EXPECT_FALSE(d.find("a(2)"));
  EXPECT_FALSE(d.find("a."));
}

}  // namespace
}  // namespace lumra::test
