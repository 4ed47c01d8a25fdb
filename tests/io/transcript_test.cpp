/*
 * Exercises the path from transcript to corpus. `read_transcript` reads a file as TextGrid or
 * plain text by its extension. `CorpusBuilder` objects from `Lexicon::build` split each transcript
 * into words with per-word pronunciation alternatives, and `finish` turns them into a `Corpus`.
 * `check_model_phones` moves a corpus onto a model's symbol table. `Corpus::from_items` chains
 * these steps for (audio, speaker, transcript) items. Tests build their inputs in memory or in a
 * `TempDir` and compare exact strings, ids and error messages.
 */
#include "io/transcript.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "io/corpus.h"
#include "io/lexicon.h"
#include "io/textgrid.h"
#include "test_util.h"

namespace lumra::test {

using namespace lumra::io;

namespace {

using base::log::CaptureLog;
using base::log::Level;
namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// Per word, the phone names of its pronunciations joined by spaces.
std::vector<Names> pron_names(const Corpus& c, const Utterance& u) {
  // One entry per word, each holding one string per alternative in stored order, so a comparison
  // checks word count, alternative count and order together.
  std::vector<Names> out;
  for (const auto& alternatives : u.prons) {
    Names names;
    for (const WordPronunciation& wp : alternatives) {
      std::string s;
      // The separator goes in only after the first phone, so there is no leading space. Ids go
      // through the corpus's own table, so names follow whichever table the corpus holds at that
      // point.
      for (std::uint32_t id : wp.phones) s += (s.empty() ? "" : " ") + c.phones.symbol(id);
      names.push_back(s);
    }
    out.push_back(names);
  }
  return out;
}

// The extension match ignores case, since `.TextGrid` and `.TEXTGRID` both parse. Only tier
// "words" is used: its empty interval is dropped, " hello " is trimmed, and the kept labels are
// joined by one space.
TEST(Transcript, ReadsTextAndTheFirstTextGridTier) {
  TempDir dir;
  TextGrid doc{
      0, 3, {Tier{"words", 0, 3, {{0, 1, ""}, {1, 2, " hello "}, {2, 3, "world"}}}, Tier{"x", 0, 3, {{0, 3, "no"}}}}};
  doc.write(dir / "a.TextGrid");
  doc.write(dir / "b.TEXTGRID");
  EXPECT_EQ(read_transcript(dir / "a.TextGrid"), "hello world");
  EXPECT_EQ(read_transcript(dir / "b.TEXTGRID"), "hello world");
  // A TextGrid with zero tiers is an error naming the path, not an empty transcript.
  TextGrid{0, 1, {}}.write(dir / "empty.textgrid");
  EXPECT_EQ(error_of([&] { read_transcript(dir / "empty.textgrid"); }),
            "TextGrid " + (dir / "empty.textgrid").string() + " has no tiers");
  // Plain text loses its leading UTF-8 byte-order mark but keeps CRLF and the trailing newline
  // exactly.
  write_bytes(dir / "c.lab", "\xEF\xBB\xBFline one\r\nline two\n");
  EXPECT_EQ(read_transcript(dir / "c.lab"), "line one\r\nline two\n");
  // A name whose only dot leads has no extension: read as text.
  write_bytes(dir / ".textgrid", "plain");
  EXPECT_EQ(read_transcript(dir / ".textgrid"), "plain");
  // A missing file's error carries the path plus the OS error text and code.
  EXPECT_EQ(error_of([&] { read_transcript(dir / "none.txt"); }),
            "reading " + (dir / "none.txt").string() + ": No such file or directory (os error 2)");
}

TEST(Transcript, WordsWithADictionary) {
  CorpusOptions options;
  const Dictionary dict = Dictionary::parse("hello 0.9 HH AH L OW\nhello HH EH L OW\n", "d");
  CorpusBuilder b = Lexicon::build(options, &dict);
  // The leading spaces and trailing newline are trimmed from `u.text` below. Words keep their
  // punctuation and case.
  b.add_utterance("u1", "spk", "a.wav", "  Hello, zyx! -- ZYX\n");
  const Corpus c = std::move(b).finish();
  ASSERT_EQ(c.utterances.size(), 1u);
  const Utterance& u = c.utterances[0];
  EXPECT_EQ(u.id, "u1");
  EXPECT_EQ(u.speaker, "spk");
  EXPECT_EQ(u.text, "Hello, zyx! -- ZYX");
  // "--" keeps its dashes (not punctuation) and is an OOV word like any other.
  EXPECT_EQ(u.words, (Names{"Hello,", "zyx!", "--", "ZYX"}));
  // Dictionary phones get position suffixes (`_B`, `_I`, `_E`), while each OOV word gets a lone
  // unsuffixed spn.
  EXPECT_EQ(pron_names(c, u),
            (std::vector<Names>{{"HH_B AH_I L_I OW_E", "HH_B EH_I L_I OW_E"}, {"spn"}, {"spn"}, {"spn"}}));
  // The first dictionary line gave 0.9; the second line and OOV entries have no probability at
  // all, which is what `EXPECT_FALSE` checks.
  EXPECT_EQ(u.prons[0][0].pron_prob, 0.9f);
  EXPECT_FALSE(u.prons[0][1].pron_prob);
  EXPECT_FALSE(u.prons[1][0].pron_prob);
  // OOV counts use a normalised key: "zyx!" and "ZYX" both count under "zyx", giving 2. "--"
  // counts as itself.
  EXPECT_EQ(c.oov_counts, (std::map<std::string, std::uint64_t>{{"--", 1}, {"zyx", 2}}));
  EXPECT_EQ(c.speakers, Names{"spk"});
}

TEST(Transcript, SkippedTranscriptsWarnAndLeaveNoTrace) {
  CorpusOptions options;
  const Dictionary dict = Dictionary::parse("a AH\n", "d");
  CaptureLog log;
  CorpusBuilder b = Lexicon::build(options, &dict);
  // Whitespace only: warned as empty. The next transcript has only punctuation, so it warns that
  // no usable words remain.
  b.add_utterance("u1", "s1", "one.wav", " \t\n ");
  b.add_utterance("u2", "s2", "two.wav", "... ¿? '");
  CorpusBuilder nodict = Lexicon::build(options, nullptr);
  // Without a dictionary, separators and blank lines alone also count as an empty transcript.
  nodict.add_utterance("u3", "s3", "three.wav", "\n | \n");
  EXPECT_TRUE(log.contains("empty transcript for one.wav", Level::Warn));
  EXPECT_TRUE(log.contains("transcript for two.wav had no usable words", Level::Warn));
  EXPECT_TRUE(log.contains("empty transcript for three.wav", Level::Warn));
  // Warnings are logged under this target, which log filters can select.
  EXPECT_EQ(log.find("empty transcript for one.wav")[0].target, "lumra_io::corpus");
  EXPECT_TRUE(b.utterances().empty());
  EXPECT_TRUE(b.speakers().empty());
  EXPECT_TRUE(b.oov_counts().empty());
  EXPECT_TRUE(nodict.utterances().empty());
}

// Without a dictionary a transcript is phones. Words are split by "|", line breaks, double spaces
// or tabs, and single spaces separate phones within a word. Existing suffixes are replaced by
// position, sil stays bare, spn loses its suffix, and a one-phone word takes `_S`.
TEST(Transcript, PhoneTranscriptionsWithoutADictionary) {
  struct Case {
    const char* text;
    Names words;
    std::vector<Names> phones;
  };
  const Case cases[] = {
      {"a b c", {"a", "b", "c"}, {{"a_S"}, {"b_S"}, {"c_S"}}},
      {"a b | c", {"a b", "c"}, {{"a_B b_E"}, {"c_S"}}},
      {"a b\nc d", {"a b", "c d"}, {{"a_B b_E"}, {"c_B d_E"}}},
      {"a b\r\nc d\r\n", {"a b", "c d"}, {{"a_B b_E"}, {"c_B d_E"}}},
      {"a b\rc d\r", {"a b", "c d"}, {{"a_B b_E"}, {"c_B d_E"}}},  // carriage returns alone end lines too
      {"a b  c d", {"a b", "c d"}, {{"a_B b_E"}, {"c_B d_E"}}},
      {"a b\tc d", {"a b", "c d"}, {{"a_B b_E"}, {"c_B d_E"}}},
      {"a b c\n| d |", {"a b c", "d"}, {{"a_B b_I c_E"}, {"d_S"}}},
      {"sil a b sil", {"sil", "a", "b", "sil"}, {{"sil"}, {"a_S"}, {"b_S"}, {"sil"}}},
      {"AA_B B_S\nspn_I", {"AA_B B_S", "spn_I"}, {{"AA_B B_E"}, {"spn"}}},
      {"x\n\n", {"x"}, {{"x_S"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    CorpusOptions options;
    CorpusBuilder b = Lexicon::build(options, nullptr);
    b.add_utterance("u", "s", "a.wav", tc.text);
    const Corpus c = std::move(b).finish();
    ASSERT_EQ(c.utterances.size(), 1u);
    EXPECT_EQ(c.utterances[0].words, tc.words);
    EXPECT_EQ(pron_names(c, c.utterances[0]), tc.phones);
    // Phone transcriptions never produce OOVs.
    EXPECT_TRUE(c.oov_counts.empty());
  }
  // Without position dependence names are the bare phones; the table grows in order of use.
  CorpusOptions flat;
  flat.position_dependent = false;
  CorpusBuilder b = Lexicon::build(flat, nullptr);
  b.add_utterance("u", "s", "a.wav", "k_B a_E | t");
  b.add_utterance("v", "s", "b.wav", "a x");
  // The table starts with `<eps>`, sil, spn, then adds phones by first use. "k_B" is stored as k,
  // and the repeated a is not added twice.
  EXPECT_EQ(b.phones().symbols(), (Names{"<eps>", "sil", "spn", "k", "a", "t", "x"}));
  EXPECT_EQ(b.speakers(), Names{"s"});
}

TEST(Transcript, CheckModelPhones) {
  CorpusOptions options;
  const Dictionary dict = Dictionary::parse("a AA\n", "d");
  CorpusBuilder b = Lexicon::build(options, &dict);
  b.add_utterance("u", "s", "a.wav", "a zz");
  const Corpus before = std::move(b).finish();
  // One dictionary phone adds all four position variants, in the order B, E, I, S, even though
  // only AA_S is used.
  ASSERT_EQ(before.phones.symbols(), (Names{"<eps>", "sil", "spn", "AA_B", "AA_E", "AA_I", "AA_S"}));

  base::SymbolTable lacking;
  for (const char* s : {"<eps>", "sil", "AA_E", "AA_I", "AA_S"}) lacking.add(s);
  Corpus c = before;
  // Missing names are listed in sorted order. spn is missing too, because the table lacks it.
  EXPECT_EQ(error_of([&] { check_model_phones(c, lacking); }),
            "phones missing from the model's symbol table: AA_B, spn");
  // A failed check leaves the corpus untouched.
  EXPECT_EQ(c, before);

  base::SymbolTable model;
  for (const char* s : {"<eps>", "AA_S", "x", "AA_I", "spn", "AA_B", "sil", "AA_E", "y", "z"}) model.add(s);
  check_model_phones(c, model);
  // On success the corpus takes the model's table, and stored ids are remapped into it. sil is at
  // 6 and spn at 4 in the model's order.
  EXPECT_EQ(c.phones, model);
  EXPECT_EQ(c.silence_phones, (std::vector<std::uint32_t>{6, 4}));
  EXPECT_EQ(c.utterances[0].prons[0][0].phones, std::vector<std::uint32_t>{1});  // AA_S
  EXPECT_EQ(c.utterances[0].prons[1][0].phones, std::vector<std::uint32_t>{4});  // spn

  // A model of another phone set: the message names a few and counts the rest
  // rather than listing thousands of phones on one line.
  std::string words;
  // 3000 words with distinct phones P0 to P2999. With spn, 3001 names are missing from `lacking`.
  // Byte order puts uppercase P before spn, so five P names are shown and 3001 - 5 = 2996 are
  // counted.
  for (int i = 0; i < 3000; ++i) words += fmt::format("w{} P{}\n", i, i);
  const Dictionary big = Dictionary::parse(words, "d");
  CorpusOptions flat;
  flat.position_dependent = false;
  Corpus many = Lexicon::build(flat, &big).finish();
  EXPECT_EQ(error_of([&] { check_model_phones(many, lacking); }),
            "phones missing from the model's symbol table: P0, P1, P10, P100, P1000, ... and 2996 more");
}

TEST(Transcript, CorpusFromItems) {
  TempDir dir;
  // Restores the working directory on scope exit, including after a failed `ASSERT`, so later
  // tests are unaffected.
  struct Cwd {
    fs::path saved = fs::current_path();
    ~Cwd() { fs::current_path(saved); }
  } cwd;
  // Relative transcript names below resolve inside the temp dir.
  fs::current_path(dir.path());
  TextGrid{0, 1, {Tier{"w", 0, 1, {{0, 1, "b c"}}}}}.write("x.TextGrid");
  // A file literally named "d\n" exists, so the third item shows that a line feed makes the
  // transcript text anyway.
  write_bytes("d\n", "not read");
  fs::create_directories("sub");
  base::SymbolTable model;
  // No dictionary is set in `options`, so transcripts are phones and each one-phone word needs its
  // `_S` entry here.
  for (const char* s : {"<eps>", "sil", "spn", "a_S", "b_S", "c_S", "d_S", "sub_S", "z_S"}) model.add(s);
  CorpusOptions options;
  const std::vector<CorpusItem> items = {
      {"a/x.wav", "s1", "a d"},         // text
      {"b/x.wav", "s2", "x.TextGrid"},  // an existing file: read as a transcript
      {"c/y.flac", "s1", "d\n"},        // a line feed makes it text, although the file exists
      {"d/", "s3", "a"},                // no such file: text
      {"e/f/", "s3", "sub"},            // a folder: text
      {"utt000005", "s3", "z"},
  };
  const Corpus c = Corpus::from_items(items, options, model);
  ASSERT_EQ(c.utterances.size(), 6u);
  Names ids, words;
  for (const Utterance& u : c.utterances) {
    ids.push_back(u.id);
    std::string w;
    for (const auto& x : u.words) w += (w.empty() ? "" : "|") + x;
    words.push_back(w);
  }
  // Two items named x.wav in different folders share the id x.
  EXPECT_EQ(ids, (Names{"x", "x", "y", "d", "f", "utt000005"}));
  EXPECT_EQ(words, (Names{"a|d", "b|c", "d", "a", "sub", "z"}));
  EXPECT_EQ(c.utterances[1].audio_path, "b/x.wav");
  // Each speaker appears once, although s1 and s3 come up twice.
  EXPECT_EQ(c.speakers, (Names{"s1", "s2", "s3"}));
  EXPECT_EQ(c.phones, model);

  // Items without usable words are left out; the phone check fails the whole call.
  EXPECT_EQ(Corpus::from_items({{"a.wav", "s", " "}, {"b.wav", "s", "a"}}, options, model).utterances.size(), 1u);
  base::SymbolTable small;
  for (const char* s : {"<eps>", "sil", "spn"}) small.add(s);
  EXPECT_EQ(error_of([&] {
              Corpus::from_items({{"a.wav", "s", "q"}}, options, small);
            }),
            "phones missing from the model's symbol table: q_S");
  // A NUL would cut the path short: such a transcript is text, never a file.
  const std::string with_nul("x.TextGrid\0 b", 13);
  EXPECT_EQ(transcript_text_or_file(with_nul), with_nul);
  EXPECT_EQ(transcript_text_or_file("x.TextGrid"), "b c");
  // Only the last extension is removed ("x.tar.gz" gives "x.tar"). Leading-dot names stay whole.
  // "..", "/" and "" fall back to "utt". An invalid byte such as \xE9 becomes U+FFFD.
  const std::pair<const char*, const char*> item_ids[] = {
      {"a/x.wav", "x"}, {"x.tar.gz", "x.tar"}, {"..wav", "..wav"}, {"...wav", "...wav"},         {"x/..", "utt"},
      {"/", "utt"},     {"", "utt"},           {"d/", "d"},        {"caf\xE9.wav", "caf\uFFFD"},
  };
  for (const auto& [audio, id] : item_ids) EXPECT_EQ(file_utterance_id(audio), id) << audio;

  options.dict = dir / "missing.dict";
  // The dictionary is read before any item, so even an empty item list fails on the missing
  // dictionary.
  EXPECT_EQ(error_of([&] { Corpus::from_items({}, options, small); }).find("reading dictionary "), 0u);
}

}  // namespace
}  // namespace lumra::test
