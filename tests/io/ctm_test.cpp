/*
 * Tests the CTM writer. format_ctm_line turns a frame interval into a five-field line. Start and
 * duration are given in seconds to two decimals, and characters that would split a field are
 * percent-escaped. ctm_word_path derives the word file's name from the phone file's. write_ctm
 * maps phone ids through a symbol list, creates parent folders, and writes the phone file and then
 * the word file, including for an empty run.
 */
#include "io/ctm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "support/temp_dir.h"

namespace lumra::test {

using namespace lumra::io;

namespace {

namespace fs = std::filesystem;

// Splits on white space as a CTM reader would, to count fields.
std::vector<std::string> split_ws(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

TEST(Ctm, LineFormatAndRounding) {
  // The documented example: frames [37, 52) at an f32 shift of 0.01.
  EXPECT_EQ(format_ctm_line("utt1", 37, 52, 0.01f, "AH"), "utt1 1 0.37 0.15 AH\n");
  struct Case {
    std::uint32_t start, end;
    float shift;
    const char* want;
  };
  // With a shift of 0.125, 1 × 0.125 is an exact tie and rounds to 0.12, 0.375 rounds to 0.38, and
  // 0.625 rounds to 0.62.
  const Case cases[] = {
      {1, 2, 0.125f, "u 1 0.12 0.12 x\n"},  // exact ties go to even
      {3, 5, 0.125f, "u 1 0.38 0.25 x\n"},  // 0.375 -> 0.38
      {5, 6, 0.125f, "u 1 0.62 0.12 x\n"},  // 0.625 -> 0.62
      {0, 0, 0.01f, "u 1 0.00 0.00 x\n"},
      {100, 350, 0.01f, "u 1 1.00 2.50 x\n"},
      // The f32 shift is widened without rounding: 0.015 at f32 lies below the tie.
      {1, 2, 0.015f, "u 1 0.01 0.01 x\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_ctm_line("u", c.start, c.end, c.shift, "x"), c.want) << c.start << " " << c.shift;
  }
}

TEST(Ctm, FieldsAlwaysSplitIntoFive) {
  struct Case {
    const char* id;
    const char* label;
    const char* want;
  };
  // Spaces, '%', tabs, newlines and Unicode spaces become percent-escaped UTF-8 bytes. An empty
  // field becomes "-", so a literal "-" label is escaped as %2D to stay distinct.
  const Case cases[] = {
      {"utt1", "AH T", "utt1 1 0.00 0.01 AH%20T\n"},
      {"spk a/utt 1", "x", "spk%20a/utt%201 1 0.00 0.01 x\n"},
      {"u", "50%", "u 1 0.00 0.01 50%25\n"},
      {"u", "a\tb\nc", "u 1 0.00 0.01 a%09b%0Ac\n"},
      {"u", "a\u00a0b\u3000c", "u 1 0.00 0.01 a%C2%A0b%E3%80%80c\n"},  // Unicode white space
      {"u", "", "u 1 0.00 0.01 -\n"},
      {"", "-", "- 1 0.00 0.01 %2D\n"},
      {"u", "\u00e9t\u00e9", "u 1 0.00 0.01 \u00e9t\u00e9\n"},  // other text unchanged
  };
  for (const Case& c : cases) {
    const std::string line = format_ctm_line(c.id, 0, 1, 0.01f, c.label);
    EXPECT_EQ(line, c.want);
    // Whatever the id and label, a line always has exactly five fields.
    EXPECT_EQ(split_ws(line).size(), 5u) << line;
  }
}

TEST(Ctm, WordPathNaming) {
  // ".words" goes before the last extension, and a name with none gets ".words.ctm", as do
  // dotfiles and a trailing dot. ".." falls back to alignment.words.ctm.
  const std::pair<const char*, const char*> cases[] = {
      {"out/alignment.ctm", "out/alignment.words.ctm"},
      {"out/result", "out/result.words.ctm"},
      {"run.phones.txt", "run.phones.words.txt"},
      {"out/.hidden", "out/.hidden.words.ctm"},
      {"out/x.", "out/x.words.ctm"},
      {"out/..", "out/alignment.words.ctm"},
      {"/abs/dir/a.b.ctm", "/abs/dir/a.b.words.ctm"},
  };
  for (const auto& [phone, word] : cases) EXPECT_EQ(ctm_word_path(phone), fs::path(word)) << phone;
}

TEST(Ctm, WritesBothFilesForAllUtterances) {
  TempDir dir;
  // Phone ids index this list. The _B, _E and _S suffixes are removed, so T_E prints T, and "_S"
  // becomes empty and prints "-". AH_BE prints unchanged.
  const std::vector<std::string> symbols = {"<eps>", "sil", "AH_B", "T_E", "N_S", "_S", "AH_BE"};
  io::UtteranceIntervals a;
  a.id = "utt1";
  a.frame_shift = 0.01f;
  // Each phone is an id with start and end frames, so {2, 37, 52} prints AH at 0.37 for 0.15.
  a.phones = {{1, 0, 37}, {2, 37, 52}, {3, 52, 60}, {1, 60, 70}};
  // The first field indexes the utterance's words, and its last two fields are the start and end
  // frames.
  a.words = {{0, 0, 37, 60}, {5, 0, 60, 70}};  // the second is outside the transcript
  io::UtteranceIntervals b;
  b.id = "utt2";
  b.frame_shift = 0.01f;
  b.phones = {{4, 0, 10}, {5, 10, 11}, {6, 11, 20}};
  b.words = {{0, 0, 0, 10}, {1, 0, 10, 11}, {2, 0, 11, 20}};
  const std::vector<std::string> words_a = {"at"};
  // Word 1 is empty, so the word file skips 0.10–0.11.
  const std::vector<std::string> words_b = {"n", "", "x"};  // an empty word has no line
  const std::vector<CtmUtterance> utts = {{a, words_a}, {b, words_b}};

  // deep/out does not exist yet, so write_ctm must create it.
  const fs::path phone_path = dir.path() / "deep" / "out" / "alignment.ctm";
  write_ctm(phone_path, utts, symbols);
  EXPECT_EQ(base::read_file(phone_path),
            "utt1 1 0.00 0.37 sil\n"
            "utt1 1 0.37 0.15 AH\n"
            "utt1 1 0.52 0.08 T\n"
            "utt1 1 0.60 0.10 sil\n"
            "utt2 1 0.00 0.10 N\n"
            "utt2 1 0.10 0.01 -\n"
            "utt2 1 0.11 0.09 AH_BE\n");
  EXPECT_EQ(base::read_file(dir.path() / "deep" / "out" / "alignment.words.ctm"),
            "utt1 1 0.37 0.23 at\n"
            "utt2 1 0.00 0.10 n\n"
            "utt2 1 0.11 0.09 x\n");
}

TEST(Ctm, EmptyRunWritesTwoEmptyFiles) {
  TempDir dir;
  const fs::path phone_path = dir.path() / "result";
  // An empty run still creates both files, each empty.
  write_ctm(phone_path, {}, std::vector<std::string>{"<eps>"});
  EXPECT_EQ(base::read_file(phone_path), "");
  EXPECT_EQ(base::read_file(dir.path() / "result.words.ctm"), "");
}

TEST(Ctm, Errors) {
  TempDir dir;
  // The parent cannot be created: a file stands where a folder is needed.
  base::write_file_atomic(dir.path() / "file", "x");
  try {
    write_ctm(dir.path() / "file" / "sub" / "a.ctm", {}, std::vector<std::string>{"<eps>"});
    FAIL() << "expected an error";
  } catch (const base::Error& e) {
    // The first entry of the error chain names the folder that could not be created.
    EXPECT_EQ(e.chain().front(), "creating " + (dir.path() / "file" / "sub").string());
  }
  // The word file cannot be written (a folder has its name): the phone file stays.
  fs::create_directories(dir.path() / "a.words.ctm");
  try {
    write_ctm(dir.path() / "a.ctm", {}, std::vector<std::string>{"<eps>"});
    FAIL() << "expected an error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.chain().front(), "writing " + (dir.path() / "a.words.ctm").string());
  }
  // The phone file is written before the word file and is kept when the word file fails.
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "a.ctm"));
  // A phone id outside the symbols is a broken invariant.
  io::UtteranceIntervals u;
  u.id = "u";
  u.frame_shift = 0.01f;
  u.phones = {{3, 0, 1}};
  const std::vector<CtmUtterance> utts = {{u, {}}};
  try {
    write_ctm(dir.path() / "b.ctm", utts, std::vector<std::string>{"<eps>", "sil"});
    FAIL() << "expected a fatal error";
  } catch (const base::Fatal& e) {
    // An out-of-range phone id raises Fatal, not Error, and b.ctm is never created.
    EXPECT_STREQ(e.what(), "index out of bounds: the len is 2 but the index is 3");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "b.ctm"));
}

}  // namespace
}  // namespace lumra::test
