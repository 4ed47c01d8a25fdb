/*
 * Tests the TextGrid writer and reader. The writer is checked against byte-exact long-form text,
 * its number formatting and the way it writes to paths. The reader is checked through round trips
 * of written documents, a table of long- and short-form files, Latin-1 input, damaged input and
 * the parse_number and unquote helpers. Praat is checked both ways: by reading fixture files it
 * saved, and, when it is on PATH, by having it save files and read ours. Documents compare with
 * operator==, and read adds "parsing TextGrid {path}: " or "reading TextGrid {path}: " to inner
 * errors.
 */
#include "io/textgrid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <sstream>

#include "../support/paths.h"
#include "base/text.h"
#include "test_util.h"

namespace lumra::test {
namespace {

using namespace lumra::io;

namespace fs = std::filesystem;

// Builds a document with a single tier, both spanning 0 to xmax.
TextGrid one_tier(double xmax, std::vector<Interval> intervals, std::string name = "words") {
  return TextGrid{0, xmax, {Tier{std::move(name), 0, xmax, std::move(intervals)}}};
}

// The documents the writer tests produce; the Praat check opens all of them.
std::vector<std::pair<std::string, TextGrid>> sample_documents() {
  std::vector<std::pair<std::string, TextGrid>> docs;
  // The five documents cover one plain interval, no tiers, a tier without intervals and a two-tier
  // document that stresses quoting and number output.
  docs.emplace_back("example", one_tier(1.5, {{0, 1.5, ""}}));
  docs.emplace_back("no_tiers", TextGrid{0, 2, {}});
  docs.emplace_back("empty_tier", one_tier(1, {}));
  TextGrid rich;
  rich.xmin = 0;
  rich.xmax = 2.37;
  // The tier name and labels need quote doubling, hold a newline and non-ASCII text. The times
  // include 0.00005, which the writer prints as "5.0e-05", and 0.1 + 0.2, which needs 17 digits.
  rich.tiers.push_back(Tier{"words \"w\"",
                            0,
                            2.37,
                            {{0, 0.00005, ""},
                             {0.00005, 0.1 + 0.2, "say \"hi\""},
                             {0.1 + 0.2, 1.23, "two\nlines"},
                             {1.23, 2.37, "ʃœ, naïve"}}});
  rich.tiers.push_back(Tier{"phones", 0, 2.37, {{0, 0.01, "sil"}, {0.01, 0.02, "HH"}, {0.02, 2.37, ""}}});
  docs.emplace_back("rich", rich);
  return docs;
}

TEST(TextGridWriter, LongFormExampleByteForByte) {
  // Every key-value line ends in a space before the newline, while the "item [n]:" and "intervals
  // [n]:" headers do not. Each nesting level indents four more spaces.
  const std::string expected =
      "File type = \"ooTextFile\"\n"
      "Object class = \"TextGrid\"\n"
      "\n"
      "xmin = 0 \n"
      "xmax = 1.5 \n"
      "tiers? <exists> \n"
      "size = 1 \n"
      "item []: \n"
      "    item [1]:\n"
      "        class = \"IntervalTier\" \n"
      "        name = \"words\" \n"
      "        xmin = 0 \n"
      "        xmax = 1.5 \n"
      "        intervals: size = 1 \n"
      "        intervals [1]:\n"
      "            xmin = 0 \n"
      "            xmax = 1.5 \n"
      "            text = \"\" \n";
  EXPECT_EQ(write_textgrid_text(one_tier(1.5, {{0, 1.5, ""}})), expected);

  // No tiers: the first eight lines with a size of 0.
  const std::string head = expected.substr(0, expected.find("    item [1]"));
  // head stops before the first tier, and the first "size = 1" in it is the document's own count,
  // since no "intervals: size" comes before it.
  std::string no_tiers = head;
  // 8 is the length of "size = 1", so only the count digit changes.
  no_tiers.replace(no_tiers.find("size = 1"), 8, "size = 0");
  EXPECT_EQ(write_textgrid_text(TextGrid{0, 1.5, {}}), no_tiers);

  // A tier without intervals ends with its size line; quotes are doubled in names and texts.
  const std::string empty = write_textgrid_text(one_tier(1.5, {}, "a\"b"));
  // Quotes in a tier name are doubled and the tier ends right after its size line.
  EXPECT_TRUE(
      empty.ends_with("        name = \"a\"\"b\" \n        xmin = 0 \n        xmax = 1.5 \n"
                      "        intervals: size = 0 \n"))
      << empty;
  // Only quotes are doubled; newlines and tabs pass through untouched.
  EXPECT_EQ(escape_textgrid_text("say \"hi\"\n\tok"), "say \"\"hi\"\"\n\tok");
}

TEST(TextGridWriter, NumberFormats) {
  // Whole values print without decimals and -0 prints as 0. Other values use the shortest digits
  // that round-trip, so 0.1 + 0.2 needs 17. Below 0.0001 the form switches to an exponent with at
  // least one decimal and two exponent digits. Non-finite values print as inf, -inf and NaN.
  // 2.9999999999999996 and 1e14 + 0.25 both print as integers.
  const std::pair<double, const char*> table[] = {
      {0, "0"},
      {-0.0, "0"},
      {3, "3"},
      {-2, "-2"},
      {2.9999999999999996, "3"},
      {2.5, "2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1234.5678, "1234.5678"},
      {0.0001, "0.0001"},
      {0.00005, "5.0e-05"},
      {-3.5e-5, "-3.5e-05"},
      {1.25e-7, "1.25e-07"},
      {1e-100, "1.0e-100"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {1e14 + 0.25, "100000000000000"},
      {0.01, "0.01"},
      {0.02, "0.02"},
      {1.23, "1.23"},
      {2, "2"},
      {1e300, "9223372036854775807"},  // integral values saturate at the 64-bit range
      {-1e300, "-9223372036854775808"},
  };
  for (const auto& [x, text] : table) EXPECT_EQ(format_textgrid_number(x), text) << x;
}

TEST(TextGridWriter, WritesToPathReplacingAndCreatingParents) {
  TempDir dir;
  const TextGrid doc = one_tier(1.5, {{0, 1.5, "x"}});
  // Neither a nor b exists yet, so the write must create both folders.
  const fs::path path = dir / "a/b/c.TextGrid";
  doc.write(path);
  EXPECT_EQ(read_bytes(path), write_textgrid_text(doc));
  const TextGrid other = one_tier(2, {{0, 2, "y"}});
  // A second write to the same path must replace the first file's bytes entirely.
  other.write(path);
  EXPECT_EQ(read_bytes(path), write_textgrid_text(other));

  // A bare file name goes into the current folder.
  const fs::path cwd = fs::current_path();
  // The working folder is changed only around the write and restored before checking, so later
  // tests see the old one.
  fs::current_path(dir.path());
  doc.write("bare.TextGrid");
  fs::current_path(cwd);
  EXPECT_EQ(read_bytes(dir / "bare.TextGrid"), write_textgrid_text(doc));

  // Failures name what was being done.
  write_bytes(dir / "file", "x");
  EXPECT_EQ(error_of([&] { doc.write(dir / "file/sub/x.TextGrid"); }).find("creating " + (dir / "file/sub").string()),
            0u);
  fs::create_directories(dir / "taken.TextGrid");
  EXPECT_EQ(error_of([&] {
              doc.write(dir / "taken.TextGrid");
            }).find("writing TextGrid " + (dir / "taken.TextGrid").string()),
            0u);
}

TEST(TextGridReader, ReadsBackWhatTheWriterWrites) {
  TempDir dir;
  for (const auto& [name, doc] : sample_documents()) {
    const fs::path path = dir / (name + ".TextGrid");
    // Every sample document written to disk must read back equal, including the tier without
    // intervals and the document without tiers.
    doc.write(path);
    EXPECT_EQ(TextGrid::read(path), doc) << name;
  }
  // A value the writer rounds to an integer reads back rounded.
  const TextGrid near = one_tier(2.9999999999999996, {{0, 2.9999999999999996, "a"}});
  // The writer prints 2.9999999999999996 as "3", so the parse equals the rounded document, not the
  // original.
  EXPECT_EQ(TextGrid::parse(write_textgrid_text(near)), one_tier(3, {{0, 3, "a"}}));
}

// ---------------------------------------------------------------- reader table

const char* const kLong =
    "File type = \"ooTextFile\"\n"
    "Object class = \"TextGrid\"\n"
    "\n"
    "xmin = 0 \n"
    "xmax = 2 \n"
    "tiers? <exists> \n"
    "size = 2 \n"
    "item []: \n"
    "    item [1]:\n"
    "        class = \"IntervalTier\" \n"
    "        name = \"words\" \n"
    "        xmin = 0 \n"
    "        xmax = 2 \n"
    "        intervals: size = 2 \n"
    "        intervals [1]:\n"
    "            xmin = 0 \n"
    "            xmax = 0.5 \n"
    "            text = \"\" \n"
    "        intervals [2]:\n"
    "            xmin = 0.5 \n"
    "            xmax = 2 \n"
    "            text = \"héllo\" \n"
    "    item [2]:\n"
    "        class = \"IntervalTier\" \n"
    "        name = \"phones\" \n"
    "        xmin = 0 \n"
    "        xmax = 2 \n"
    "        intervals: size = 1 \n"
    "        intervals [1]:\n"
    "            xmin = 0 \n"
    "            xmax = 2 \n"
    "            text = \"HH\" \n";

// The short form holds the same values as kLong in the same order, without keys, item headers or
// trailing spaces.
const char* const kShort =
    "File type = \"ooTextFile\"\n"
    "Object class = \"TextGrid\"\n"
    "\n"
    "0\n"
    "2\n"
    "<exists>\n"
    "2\n"
    "\"IntervalTier\"\n"
    "\"words\"\n"
    "0\n"
    "2\n"
    "2\n"
    "0\n"
    "0.5\n"
    "\"\"\n"
    "0.5\n"
    "2\n"
    "\"héllo\"\n"
    "\"IntervalTier\"\n"
    "\"phones\"\n"
    "0\n"
    "2\n"
    "1\n"
    "0\n"
    "2\n"
    "\"HH\"\n";

TextGrid two_tier_doc() {
  // What both kLong and kShort must decode to.
  return TextGrid{0, 2, {Tier{"words", 0, 2, {{0, 0.5, ""}, {0.5, 2, "héllo"}}}, Tier{"phones", 0, 2, {{0, 2, "HH"}}}}};
}

std::string crlf(std::string_view s) {
  // Puts "\r" before every "\n", including those inside quoted text, to produce Windows line ends.
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string replace(std::string s, std::string_view from, std::string_view to) {
  const auto at = s.find(from);
  // A pattern that is not found fails the test, so a case never silently runs on unchanged text.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

std::string long_with_interval_text(std::string_view text_line) {
  // Replaces the whole text line of the second words interval.
  return replace(kLong, "            text = \"héllo\" \n", text_line);
}

// One reader input and its outcome: the expected document, or the inner message when reading must
// fail.
struct ReaderCase {
  std::string name;
  std::string bytes;
  std::optional<TextGrid> expected;
  std::string error;  // inner message when `expected` is absent
};

std::vector<ReaderCase> reader_cases() {
  const TextGrid doc = two_tier_doc();
  auto with_text = [&](std::string text) {
    TextGrid d = doc;
    d.tiers[0].intervals[1].text = std::move(text);
    return d;
  };
  std::vector<ReaderCase> c;
  c.push_back({"long", kLong, doc, ""});
  // A UTF-8 byte-order mark is skipped, and so is a second one right after it.
  c.push_back({"long utf-8 bom", "\xEF\xBB\xBF" + std::string(kLong), doc, ""});
  c.push_back({"long stray feff after bom", "\xEF\xBB\xBF\xEF\xBB\xBF" + std::string(kLong), doc, ""});
  // UTF-16 in either byte order with a mark, with CRLF ends in the little-endian cases, must give
  // the same document.
  c.push_back({"long utf-16le bom crlf", utf16_with_bom(crlf(kLong), true), doc, ""});
  c.push_back({"long utf-16be bom", utf16_with_bom(kLong, false), doc, ""});
  c.push_back({"short", kShort, doc, ""});
  c.push_back({"short utf-16le bom crlf", utf16_with_bom(crlf(kShort), true), doc, ""});
  c.push_back({"short utf-16be bom", utf16_with_bom(kShort, false), doc, ""});
  // The short form may leave out the "<exists>" line.
  c.push_back({"short without exists line", replace(kShort, "<exists>\n", ""), doc, ""});
  // Short-form numbers may be quoted and padded with blanks, both for the document times and for
  // interval times.
  c.push_back({"short quoted numbers",
               replace(replace(kShort, "0\n2\n<exists>", "\"0\"\n \"2\" \n<exists>"), "0.5\n2\n", "\"0.5\"\n\"2\"\n"),
               doc, ""});
  // The older "ooTextFile short" header also reads as the short form.
  c.push_back({"short old header", replace(kShort, "\"ooTextFile\"", "\"ooTextFile short\""), doc, ""});
  // Quoted short-form text may span lines, keeps its inner leading blanks and undoubles its
  // quotes.
  c.push_back({"short multi-line text", replace(kShort, "\"héllo\"\n", "\"two\n  lines \"\"q\"\"\"\n"),
               with_text("two\n  lines \"q\""), ""});

  // The first declares two tiers but only one follows; in the second the last
  // tier stops after four header lines.
  const std::string one_tier_short = kShort;
  // first_only ends just before the phones tier, so it declares two tiers but holds one. The next
  // case adds only the phones tier's class, name, xmin and xmax, which the reader drops along with
  // the missing tier.
  const std::string first_only = one_tier_short.substr(0, one_tier_short.find("\"IntervalTier\"\n\"phones\""));
  TextGrid words_only = doc;
  words_only.tiers.pop_back();
  c.push_back({"short truncated tiers", first_only, words_only, ""});
  c.push_back({"short truncated tier header", first_only + "\"IntervalTier\"\n\"phones\"\n0\n2\n", words_only, ""});
  // Fewer intervals than declared: the tier keeps those present.
  TextGrid short_tier = words_only;
  short_tier.tiers[0].intervals.pop_back();
  // The cut falls at the second interval's "0.5\n2\n", the first place that sequence occurs, so
  // one interval of the declared two remains.
  c.push_back({"short truncated intervals", first_only.substr(0, first_only.find("0.5\n2\n")), short_tier, ""});
  // Counts too large for the positions that follow stop the reading instead of overflowing.
  c.push_back({"short huge entry count", replace(first_only, "0\n2\n2\n0\n", "0\n2\n18446744073709551615\n0\n"),
               words_only, ""});
  // A leading plus sign is accepted on a count.
  c.push_back(
      {"short huge tier count", replace(kShort, "<exists>\n2\n", "<exists>\n+18446744073709551615\n"), doc, ""});

  // Point tiers are dropped in both forms, the other tiers keep their order.
  const std::string point_short =
      replace(kShort, "\"IntervalTier\"\n\"words\"",
              "\"TextTier\"\n\"bell\"\n0\n2\n2\n0.5\n\"a\"\n1\n\"b\"\n\"IntervalTier\"\n\"words\"");
  // In the short form a point tier lists its class, name, xmin, xmax and count, then a time and a
  // mark per point. The tier count rises to 3 so that the point tier is one of the declared tiers.
  c.push_back({"short point tier", replace(point_short, "<exists>\n2\n", "<exists>\n3\n"), doc, ""});
  // The document's size line still says 2 while three items follow, and both interval tiers are
  // still read around the point tier.
  const std::string point_long = replace(
      kLong, "    item [2]:",
      "    item [2]:\n        class = \"TextTier\" \n        name = \"bell\" \n        xmin = 0 \n        xmax = 2 \n"
      "        points: size = 1 \n        points [1]:\n            number = 1 \n            mark = \"x\" \n"
      "    item [3]:");
  c.push_back({"long point tier", point_long, doc, ""});
  // size = 0 with nothing after the "item []:" line gives a document with no tiers.
  c.push_back({"long no tiers",
               "File type = \"ooTextFile\"\nObject class = \"TextGrid\"\n\nxmin = 0 \nxmax = 2 \ntiers? <exists> \n"
               "size = 0 \nitem []: \n",
               TextGrid{0, 2, {}}, ""});

  // Quoted texts of the long form.
  c.push_back({"long multi-line text", long_with_interval_text("            text = \"two\n  lines\" \n"),
               with_text("two\n  lines"), ""});
  c.push_back({"long doubled quotes", long_with_interval_text("            text = \"say \"\"hi\"\"\" \n"),
               with_text("say \"hi\""), ""});
  // Blanks just inside the quotes are trimmed from the label.
  c.push_back(
      {"long blanks inside quotes", long_with_interval_text("            text = \" a \" \n"), with_text("a"), ""});
  // An unquoted long-form text is taken as the bare words with blanks trimmed.
  c.push_back(
      {"long unquoted text", long_with_interval_text("            text = bare words \n"), with_text("bare words"), ""});
  // Bracketed interval numbers are not checked; position alone decides order.
  c.push_back({"long interval numbers ignored", replace(kLong, "intervals [2]", "intervals [7]"), doc, ""});
  // Only the header decides the form, and quoted text never splits a tier.
  c.push_back({"long mentioning the short form", long_with_interval_text("            text = \"ooTextFile short\" \n"),
               with_text("ooTextFile short"), ""});
  // A quoted label holding a newline and a whole item header stays one label and starts no tier.
  c.push_back({"long label holding a tier header",
               long_with_interval_text("            text = \"a\n    item [2]:\n        xmin = 9\" \n"),
               with_text("a\n    item [2]:\n        xmin = 9"), ""});

  // Errors.
  c.push_back(
      {"short truncated", "File type = \"ooTextFile\"\n0\n2\n<exists>\n", std::nullopt, "short TextGrid is truncated"});
  // The bare quoted class line is read where a number is expected. Its quotes are escaped in the
  // message.
  c.push_back({"short bare class line", "File type = \"ooTextFile short\"\n\"TextGrid\"\n0\n2\n<exists>\n0\n",
               std::nullopt, "expected a number, got \"\\\"TextGrid\\\"\""});
  // Counts must be plain unsigned integers. The message names which count failed, so "2x" and "-2"
  // are both refused.
  c.push_back({"short bad tier count", replace(kShort, "<exists>\n2\n", "<exists>\n2x\n"), std::nullopt,
               "expected tier count, got \"2x\""});
  c.push_back({"short bad entry count", replace(kShort, "0\n2\n2\n0\n", "0\n2\n-2\n0\n"), std::nullopt,
               "expected entry count, got \"-2\""});
  c.push_back(
      {"short bad number", replace(kShort, "0.5\n2\n", "0.5\n2s\n"), std::nullopt, "expected a number, got \"2s\""});
  // A text left open at the end of the input has no closing quote to find.
  c.push_back({"short unterminated text", replace(kShort, "\"HH\"\n", "\"HH\n"), std::nullopt,
               "unterminated text field in TextGrid"});
  // A text left open runs to the next quote, which does not end its line.
  c.push_back({"short unterminated text before a tier", replace(kShort, "\"héllo\"\n", "\"héllo\n"), std::nullopt,
               "unterminated text field in TextGrid"});
  // In the long form the document, each tier and each interval must have both times, and each
  // interval a text. The messages name the level that lacks one.
  c.push_back({"long missing xmin", "item [\nxmax = 2\n", std::nullopt, "missing xmin"});
  c.push_back({"long missing xmax", "item [\nxmin = 0\n", std::nullopt, "missing xmax"});
  c.push_back({"tier missing xmin", "xmin = 0\nxmax = 2\nitem [1]:\nclass = \"IntervalTier\"\nname = \"a\"\n",
               std::nullopt, "tier missing xmin"});
  c.push_back({"tier missing xmax", "xmin = 0\nxmax = 2\nitem [1]:\nclass = \"IntervalTier\"\nxmin = 0\n", std::nullopt,
               "tier missing xmax"});
  c.push_back({"interval missing xmin",
               "xmin = 0\nxmax = 2\nitem [1]:\nclass = \"IntervalTier\"\nxmin = 0\nxmax = 2\n"
               "intervals [1]:\ntext = \"\"\n",
               std::nullopt, "interval missing xmin"});
  c.push_back({"interval missing xmax",
               "xmin = 0\nxmax = 2\nitem [1]:\nclass = \"IntervalTier\"\nxmin = 0\nxmax = 2\n"
               "intervals [1]:\nxmin = 0\ntext = \"\"\n",
               std::nullopt, "interval missing xmax"});
  c.push_back({"interval missing text",
               "xmin = 0\nxmax = 2\nitem [1]:\nclass = \"IntervalTier\"\nxmin = 0\nxmax = 2\n"
               "intervals [1]:\nxmin = 0\nxmax = 1\n",
               std::nullopt, "missing text"});
  // The doubled quote inside is an escaped quote and not a closing one, so the text never ends.
  c.push_back({"long unterminated text", long_with_interval_text("            text = \"never \"\"closed\n"),
               std::nullopt, "unterminated text field in TextGrid"});
  c.push_back({"long bad interval number", replace(kLong, "xmax = 0.5 ", "xmax = half "), std::nullopt,
               "expected a number, got \"half\""});
  return c;
}

// Labels and names that look like the file's own structure read back as written.
TEST(TextGridReader, AwkwardLabelsReadBackAsWritten) {
  // Strings that imitate quotes, keys, item and interval headers, the short-form header,
  // multi-line layout and non-ASCII text.
  const std::vector<std::string> awkward = {
      "\"",
      "\"\"",
      "say \"hi\"",
      "\"quoted\"",
      "ends with a quote\"\nand\"\nstarts with one",
      "two\nlines",
      "a\n    item [2]:\n        class = \"IntervalTier\" \nb",
      "x\n        intervals [9]:\n            xmin = 5 \n            text = \"y\"",
      "ooTextFile short",
      "File type = \"ooTextFile short\"",
      "xmin = 3",
      "text = \"",
      "=",
      "ʃœ, naïve, 日本語, 🎙",
      "tab\there",
      "\"\n\"\n\"",
  };
  for (std::size_t k = 0; k < awkward.size(); ++k) {
    SCOPED_TRACE(awkward[k]);
    TextGrid doc{0, 3, {}};
    // Each string is both a tier name and the first label, next to an empty label and "last".
    doc.tiers.push_back(Tier{awkward[k], 0, 3, {{0, 1, awkward[k]}, {1, 2, ""}, {2, 3, "last"}}});
    // The phones tier carries the next string, wrapping at the end, so every string also appears
    // after another one.
    doc.tiers.push_back(Tier{"phones", 0, 3, {{0, 1.5, awkward[(k + 1) % awkward.size()]}, {1.5, 3, "b"}}});
    // Catching base::Error turns a parse failure into a test failure with its message, and the
    // loop goes on to the other strings.
    try {
      EXPECT_EQ(TextGrid::parse(write_textgrid_text(doc)), doc);
    } catch (const base::Error& e) {
      ADD_FAILURE() << e.message();
    }
  }
  // All of them in one document.
  TextGrid all{0, static_cast<double>(awkward.size()), {}};
  // Every awkward label follows the others in one tier, one second each.
  all.tiers.push_back(Tier{"words", all.xmin, all.xmax, {}});
  for (std::size_t k = 0; k < awkward.size(); ++k)
    all.tiers[0].intervals.push_back(Interval{double(k), double(k + 1), awkward[k]});
  // The copy renamed "item [3]:" puts a header look-alike in a tier name as well.
  all.tiers.push_back(all.tiers[0]);
  all.tiers[1].name = "item [3]:";
  EXPECT_EQ(TextGrid::parse(write_textgrid_text(all)), all);
}

// Praat writes ISO Latin-1 when asked to: unmarked text that is not UTF-8.
TEST(TextGridReader, Latin1WithoutByteOrderMark) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    std::string label;
  };
  // The second words label becomes single-byte text that is not valid UTF-8 and has no mark. Each
  // byte must read as the Latin-1 character given in the expected label.
  const std::string latin1_long = replace(kLong, "h\xC3\xA9llo", "h\xE9llo \xC4\xF6\xDF\xA0\xFF");
  const std::string latin1_short = replace(kShort, "h\xC3\xA9llo", "h\xE9llo \xC4\xF6\xDF\xA0\xFF");
  for (const Case& c : {Case{"long", latin1_long, "héllo Äöß\u00A0ÿ"}, Case{"short", latin1_short, "héllo Äöß\u00A0ÿ"},
                        Case{"utf-8 stays utf-8", kLong, "héllo"}}) {
    SCOPED_TRACE(c.name);
    // Guards that the replacement happened and the label area is still present.
    ASSERT_NE(c.bytes.find("llo"), std::string::npos);
    const fs::path path = dir / "latin1.TextGrid";
    write_bytes(path, c.bytes);
    const TextGrid doc = TextGrid::read(path);
    ASSERT_EQ(doc.tiers.size(), 2u);
    EXPECT_EQ(doc.tiers[0].intervals[1].text, c.label);
  }
}

TEST(TextGridReader, Cases) {
  TempDir dir;
  int k = 0;
  for (const ReaderCase& c : reader_cases()) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file, so a failed write cannot leave an earlier case's bytes in
    // place.
    const fs::path path = dir / ("case" + std::to_string(k++) + ".TextGrid");
    write_bytes(path, c.bytes);
    if (c.expected) {
      try {
        EXPECT_EQ(TextGrid::read(path), *c.expected);
      } catch (const base::Error& e) {
        ADD_FAILURE() << e.message();
      }
    } else {
      // Failing cases must carry the "parsing TextGrid {path}: " prefix in front of the inner
      // message.
      EXPECT_EQ(error_of([&] { TextGrid::read(path); }), "parsing TextGrid " + path.string() + ": " + c.error);
    }
  }
  const fs::path missing = dir / "missing.TextGrid";
  // An open failure uses the "reading" prefix and the system's error text instead of "parsing".
  EXPECT_EQ(error_of([&] { TextGrid::read(missing); }),
            "reading TextGrid " + missing.string() + ": No such file or directory (os error 2)");
}

TEST(TextGridReader, DamagedFilesGiveErrorsNotCrashes) {
  // Every prefix of both forms, and single-byte damage at every position.
  int parsed = 0, failed = 0;
  // For every prefix length of both forms there are three variants: the plain prefix, a quote at
  // its midpoint and a newline inserted at its midpoint. The full text is left undamaged. Any
  // exception other than base::Error, or a crash, ends the test.
  for (const std::string& source : {std::string(kLong), std::string(kShort)}) {
    for (std::size_t n = 0; n <= source.size(); ++n) {
      for (int damage = 0; damage < 3; ++damage) {
        std::string text = source.substr(0, n);
        if (damage == 1 && n < source.size()) text[n / 2] = '"';
        if (damage == 2 && n < source.size()) text.insert(n / 2, "\n");
        try {
          TextGrid::parse(text);
          ++parsed;
        } catch (const base::Error&) {
          ++failed;
        }
      }
    }
  }
  // Requiring both outcomes shows the loop really reaches both the accepting and the refusing
  // paths.
  EXPECT_GT(parsed, 0);
  EXPECT_GT(failed, 0);
}

TEST(TextGridReader, NumbersAndQuoting) {
  using namespace textgrid_detail;
  // Blanks and quotes around a number are dropped, signs and a leading dot are accepted and the
  // exponent may be upper case. Infinity and NaN spellings parse, overflow gives infinity and
  // underflow gives zero.
  EXPECT_EQ(parse_number(" \"1.5\" "), 1.5);
  EXPECT_EQ(parse_number("-2e3"), -2000);
  EXPECT_EQ(parse_number("+.5"), 0.5);
  EXPECT_EQ(parse_number("1E-2"), 0.01);
  EXPECT_EQ(parse_number("Infinity"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_number("-inf"), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(parse_number("NaN")));
  EXPECT_EQ(parse_number("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_number("1e-400"), 0.0);
  // Empty or quoted-empty text, hex, comma decimals, a double sign, NaN with a payload and a lone
  // dot or exponent are refused. The message quotes the input with control characters escaped.
  for (const char* bad : {"", "\"\"", "0x10", "1e", "1,5", "--1", "nan(1)", "."}) {
    EXPECT_EQ(error_of([&] { parse_number(bad); }),
              "expected a number, got " + base::text::quoted(bad, base::text::QuoteEscapes::Controls))
        << bad;
  }
  EXPECT_EQ(error_of([&] { parse_number("a\"b\\c\nd\te\x01"); }),
            "expected a number, got \"a\\\"b\\\\c\\nd\\te\\u{1}\"");
  // unquote trims blanks outside and just inside the quotes and undoubles inner quotes. A lone
  // quote and unquoted text come back unchanged.
  EXPECT_EQ(unquote("  \" a \"\"b\"\" \"  "), "a \"b\"");
  EXPECT_EQ(unquote("\""), "\"");
  EXPECT_EQ(unquote("plain"), "plain");
}

// ---------------------------------------------------------------- Praat

const fs::path kPraatFixtures = fs::path(fixtures_dir()) / "praat";

// The document that tests/fixtures/praat/make_textgrids.praat saves (point tier dropped).
TextGrid praat_document(bool non_ascii) {
  // Only the last phones label depends on non_ascii, so one function serves both the ASCII and the
  // non-ASCII fixtures.
  return TextGrid{
      0,
      2.5,
      {Tier{"words", 0, 2.5, {{0, 0.5, ""}, {0.5, 1.25, "say \"hi\""}, {1.25, 2.5, "two\nlines"}}},
       Tier{"phones", 0, 2.5, {{0, 0.3, "HH"}, {0.3, 1.0000001, "AY"}, {1.0000001, 2.5, non_ascii ? "ʃœ" : ""}}}}};
}

void expect_praat_files(const fs::path& dir) {
  for (const char* name : {"ascii_long", "ascii_short", "utf8_long", "utf8_short", "utf16_long", "utf16_short"}) {
    SCOPED_TRACE(name);
    // The name's first five characters decide which variant of the document is expected.
    const bool non_ascii = std::string_view(name).substr(0, 5) != "ascii";
    try {
      // Each fixture must read back as the expected document, and a read error is reported with
      // its message before the loop continues.
      EXPECT_EQ(TextGrid::read(dir / (std::string(name) + ".TextGrid")), praat_document(non_ascii));
    } catch (const base::Error& e) {
      ADD_FAILURE() << e.message();
    }
  }
}

TEST(TextGridPraat, ReadsFilesPraatSaved) {
  // Saved once by make_textgrids.praat; the UTF-16 ones are big-endian with a mark.
  EXPECT_EQ(read_bytes(kPraatFixtures / "utf16_long.TextGrid").substr(0, 2), "\xFE\xFF");
  expect_praat_files(kPraatFixtures);
}

std::optional<fs::path> find_praat() {
  const char* path = std::getenv("PATH");
  // An unset PATH is treated as empty, so no folder is searched.
  std::stringstream dirs(path ? path : "");
  for (std::string d; std::getline(dirs, d, ':');) {
    const fs::path p = fs::path(d) / "praat";
    // Empty PATH entries are skipped rather than taken as the current folder, and the first
    // executable praat wins.
    if (!d.empty() && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

std::string run_praat(const fs::path& praat, const fs::path& script, const fs::path& arg) {
  // Paths are single-quoted for the shell, and stderr is merged so Praat's complaints land in the
  // compared output.
  const std::string cmd = "'" + praat.string() + "' --run '" + script.string() + "' '" + arg.string() + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  // A failed popen returns text that never matches the expected output, so the comparison fails
  // instead of crashing.
  if (!pipe) return "popen failed";
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  return out;
}

TEST(TextGridPraat, PraatSavesWhatWeRead) {
  const auto praat = find_praat();
  if (!praat) GTEST_SKIP() << "praat is not installed";
  TempDir dir;
  // Praat runs the same script that made the fixtures, writing into the temporary folder; the
  // reader must match what it saves now.
  run_praat(*praat, kPraatFixtures / "make_textgrids.praat", dir.path());
  expect_praat_files(dir.path());
}

TEST(TextGridPraat, PraatReadsWhatWeWrite) {
  const auto praat = find_praat();
  if (!praat) GTEST_SKIP() << "praat is not installed";
  TempDir dir;
  std::string expected;
  std::map<std::string, const TextGrid*> by_file;  // Praat lists files in name order
  const auto docs = sample_documents();
  for (const auto& [name, doc] : docs) {
    doc.write(dir / (name + ".TextGrid"));
    by_file[name + ".TextGrid"] = &doc;
  }
  // Builds the expected script output: a file count, then per file its tier count and name, then
  // per tier its interval count, first label length and name.
  expected = "files " + std::to_string(by_file.size()) + "\n";
  for (const auto& [file, doc] : by_file) {
    expected += "file " + std::to_string(doc->tiers.size()) + " " + file + "\n";
    for (const Tier& t : doc->tiers) {
      // Praat gives a tier without intervals one empty interval.
      const std::size_t n = std::max<std::size_t>(t.intervals.size(), 1);
      // The first label's length is counted in code points; a tier without intervals reports 0.
      const std::size_t first_len = t.intervals.empty() ? 0 : base::text::to_u32(t.intervals[0].text).size();
      expected += "tier " + std::to_string(n) + " " + std::to_string(first_len) + " " + t.name + "\n";
    }
  }
  EXPECT_EQ(run_praat(*praat, kPraatFixtures / "check_textgrids.praat", dir.path()), expected);
}

}  // namespace
}  // namespace lumra::test
