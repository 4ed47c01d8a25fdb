// Reading a parse back into records, and the corpus options.
#include "cli/args.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "cli/command.h"

namespace lumra::test {
namespace {

using namespace lumra::cli;

// Builds the argument list as program name, subcommand and the positional "in", adds "model" for
// align because align takes a second positional, then appends the extra options. It returns the
// corpus options of whichever record the parse yields. A failed parse records a test failure and
// returns a default CorpusArgs, so the caller's checks still run.
CorpusArgs parse_corpus_args(std::vector<std::string> extra, std::string_view sub = "train") {
  std::vector<std::string> argv{"lumra", std::string(sub), "in"};
  if (sub == "align") argv.push_back("model");
  argv.insert(argv.end(), extra.begin(), extra.end());
  const ParseOutcome p = parse_command_line(argv);
  EXPECT_TRUE(p.command) << p.text;
  if (!p.command) return {};
  // The requires-expression selects, at compile time, the record types that have a corpus_args
  // member; any other alternative of the variant yields an empty CorpusArgs instead of failing to
  // compile.
  return std::visit(
      [](const auto& a) -> CorpusArgs {
        if constexpr (requires { a.corpus_args; })
          return a.corpus_args;
        else
          return {};
      },
      *p.command);
}

TEST(CorpusArgs, ToOptionsTable) {
  struct Case {
    std::vector<std::string> args;
    io::SpeakerMode mode;
    bool position_dependent;
  };
  // A prefix length given without "--speakers prefix" leaves the mode unchanged, as the parent-dir
  // and single rows show. "prefix" alone takes the length 3, and an explicit 0 is kept as 0.
  const std::vector<Case> cases = {
      {{}, io::SpeakerMode::parent_dir(), true},
      {{"--speakers", "prefix"}, io::SpeakerMode::prefix(3), true},
      {{"--speakers", "prefix", "--speaker-prefix-len", "0"}, io::SpeakerMode::prefix(0), true},
      {{"--speaker-prefix-len", "5"}, io::SpeakerMode::parent_dir(), true},
      {{"--speakers", "single", "--speaker-prefix-len", "5"}, io::SpeakerMode::single(), true},
      {{"--no-position-dependent"}, io::SpeakerMode::parent_dir(), false},
  };
  // Train and align both carry corpus options, so every case runs through both subcommands to show
  // that they map to the same ScanOptions.
  for (const std::string_view sub : {"train", "align"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", sub, fmt::join(c.args, " ")));
      const CorpusArgs args = parse_corpus_args(c.args, sub);
      // The copy is taken before to_options and compared after it, which shows that the conversion
      // leaves the parsed options unchanged.
      const CorpusArgs copy = args;
      const io::ScanOptions o = args.to_options();
      EXPECT_EQ(o.speaker_mode, c.mode);
      EXPECT_EQ(o.position_dependent, c.position_dependent);
      EXPECT_EQ(o.oov_phone, "spn");
      EXPECT_EQ(o.silence_phone, "sil");
      EXPECT_FALSE(o.dict);
      EXPECT_EQ(args, copy);  // not changed
    }
  }
  // The dictionary and the two phone names stay at their defaults in every table case, so this
  // checks separately that given values pass through.
  const io::ScanOptions o =
      parse_corpus_args({"--dict", "lex.dict", "--oov-phone", "OOV", "--silence-phone", "SIL"}).to_options();
  EXPECT_EQ(o.dict, std::filesystem::path("lex.dict"));
  EXPECT_EQ(o.oov_phone, "OOV");
  EXPECT_EQ(o.silence_phone, "SIL");
}

// Returns the message of the base::Error that command_from_matches throws, or "no error" if it
// returns; any other exception type propagates to the test.
std::string error_text(Matches m) {
  try {
    command_from_matches(std::move(m));
  } catch (const base::Error& e) {
    return e.message();
  }
  return "no error";
}

TEST(Matches, ReadingErrors) {
  EXPECT_EQ(error_text(Matches{}), "a subcommand is required but one was not provided");
  EXPECT_EQ(error_text(Matches{"frobnicate", {}}), "the subcommand 'frobnicate' wasn't recognized");
  EXPECT_EQ(error_text(Matches{"import", {}}), "the following required argument was not provided: input");

  // Every field present but one of the corpus options.
  Matches m{"train",
            {{"corpus", std::filesystem::path("c")},
             {"out", std::filesystem::path("m")},
             {"oov_phone", std::string("spn")},
             {"silence_phone", std::string("sil")},
             {"no_position_dependent", false},
             {"speakers", SpeakerModeArg::ParentDir}}};
  // Every field but speaker_prefix_len is present, so the error names exactly that one. Reading a
  // record needs every field in Matches, even those the parser would normally fill with a default.
  EXPECT_EQ(error_text(m), "the following required argument was not provided: speaker_prefix_len");

  // A value stored with another type than its field is a programming error.
  Matches wrong{"import", {{"input", std::string("not a path")}}};
  // A type mismatch throws base::Fatal rather than base::Error, so error_text would not catch it;
  // it gets its own try block.
  try {
    command_from_matches(std::move(wrong));
    ADD_FAILURE() << "no error";
  } catch (const base::Fatal& e) {
    EXPECT_EQ(std::string(e.what()),
              "Mismatch between definition and access of `input`. Could not downcast to path, need to downcast to "
              "text");
  }
}

TEST(IpAddress, ParseAndPrint) {
  for (const char* ok : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "::", "::1", "fe80::1", "::ffff:1.2.3.4"})
    EXPECT_TRUE(IpAddress::parse(ok)) << ok;
  for (const char* bad :
       {"", "localhost", "1.2.3", "1.2.3.4.5", "256.0.0.1", "01.2.3.4", " 1.2.3.4", "[::1]", "::1%lo"})
    EXPECT_FALSE(IpAddress::parse(bad)) << bad;
  // The view is nine bytes long and holds an embedded NUL, so parse must look at the whole view
  // rather than stop at the NUL.
  EXPECT_FALSE(IpAddress::parse(std::string_view("1.2.3.4\0x", 9)));
  // Printing canonicalizes the address: the leading zero groups collapse, so "0:0::1" prints as
  // "::1".
  EXPECT_EQ(IpAddress::parse("0:0::1")->to_string(), "::1");
}

}  // namespace
}  // namespace lumra::test
