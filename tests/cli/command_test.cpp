// The command line as a user meets it: help, version, parse errors and exit
// codes, and the records a successful parse yields.
#include "cli/command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/entry.h"
#include "cli/output.h"

namespace lumra::test {
namespace {

using namespace lumra::cli;

// What one run_command_line call produced: the exit code, the captured standard output and
// standard error, and the record a runner received, which stays empty when no runner was called.
struct Outcome {
  int code;
  std::string out, err;
  std::optional<CliCommand> command;  // what a runner received
};

// Each runner only stores its record in r, so a test sees what the parse produced without doing
// the command's work. The capture is read after run_command_line returns, while it is still alive.
Outcome run(std::vector<std::string> argv) {
  Outcome r{};
  Runners runners{
      .train = [&](TrainArgs a) { r.command = std::move(a); },
      .align = [&](AlignArgs a) { r.command = std::move(a); },
      .import = [&](ImportArgs a) { r.command = std::move(a); },
      .serve = [&](ServeArgs a) { r.command = std::move(a); },
  };
  CaptureOutput capture;
  r.code = run_command_line(argv, runners);
  r.out = capture.out();
  r.err = capture.err();
  return r;
}

// Splits on single spaces, skips the empty pieces that repeated spaces leave, and puts "lumra"
// first as the program name. For example, "train  c" gives {"lumra", "train", "c"} and an empty
// line gives {"lumra"}. There is no quoting, so empty values and values with spaces need an
// explicit vector.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> w{"lumra"};
  std::size_t pos = 0;
  while (pos < line.size()) {
    // find returns npos once no space remains; clamping it to the size makes the last word end at
    // the end of the line.
    const std::size_t end = std::min(line.find(' ', pos), line.size());
    if (end > pos) w.emplace_back(line.substr(pos, end - pos));
    // Adding one steps over the space. After the last word pos becomes size + 1, which ends the
    // loop.
    pos = end + 1;
  }
  return w;
}

// The full top-level help. "--help", "help" and an empty command line all print it, the last one
// to standard error.
const std::string kTopHelp =
    "lumra trains Kaldi-style GMM acoustic models, force-aligns speech to transcripts, and serves a browser viewer "
    "for the resulting TextGrids.\n"
    "\n"
    "Usage: lumra <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  train   Train an acoustic model from a corpus of audio + transcripts\n"
    "  align   Align a corpus with a trained model, write TextGrids\n"
    "  import  Convert a Montreal Forced Aligner acoustic model into a .lumra model\n"
    "  serve   Serve a browser viewer for TextGrids + audio\n"
    "  help    Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print help (see a summary with '-h')\n"
    "  -V, --version  Print version\n";

// Builds the whole standard-error text of a usage error: the message, the usage line and the hint,
// separated by blank lines.
std::string usage_error(std::string_view message, std::string_view usage) {
  return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message, usage);
}

TEST(CommandLine, HelpVersionAndErrorsTable) {
  struct Case {
    std::string line;
    int code;
    bool on_stderr;
    std::string text;  // the whole output of that stream
  };
  const std::string train_usage = "lumra train [OPTIONS] <CORPUS_DIR>";
  const std::string align_usage = "lumra align [OPTIONS] <CORPUS_DIR|AUDIO> <MODEL.lumra>";
  const std::string serve_usage = "lumra serve [OPTIONS] [DIR]";
  // Version flags win wherever they appear, even after a subcommand and its positional. "--help"
  // before a subcommand prints the top-level help and ignores the rest. A bare command line prints
  // the full help, but with code 2 and on standard error.
  const std::vector<Case> cases = {
      {"--help", 0, false, kTopHelp},
      {"help", 0, false, kTopHelp},
      {"--help train corpus", 0, false, kTopHelp},
      {"--version", 0, false, "lumra 0.5.1\n"},
      {"-V", 0, false, "lumra 0.5.1\n"},
      {"train --version", 0, false, "lumra 0.5.1\n"},
      {"align -V", 0, false, "lumra 0.5.1\n"},
      {"import --version", 0, false, "lumra 0.5.1\n"},
      {"serve -V", 0, false, "lumra 0.5.1\n"},
      {"train corpus -V", 0, false, "lumra 0.5.1\n"},
      {"", 2, true, kTopHelp},
      {"nonsense", 2, true, usage_error("unrecognized subcommand 'nonsense'", "lumra <COMMAND>")},
      {"help nonsense", 2, true, usage_error("unrecognized subcommand 'nonsense'", "lumra <COMMAND>")},
      {"--bogus", 2, true, usage_error("unexpected argument '--bogus' found", "lumra <COMMAND>")},
      {"train", 2, true,
       usage_error("the following required arguments were not provided:\n  <CORPUS_DIR>", train_usage)},
      {"align", 2, true,
       usage_error("the following required arguments were not provided:\n  <CORPUS_DIR|AUDIO>\n  <MODEL.lumra>",
                   align_usage)},
      {"import", 2, true,
       usage_error("the following required arguments were not provided:\n  <MFA_MODEL.zip|DIR>",
                   "lumra import [OPTIONS] <MFA_MODEL.zip|DIR>")},
      {"train c extra", 2, true, usage_error("unexpected argument 'extra' found", train_usage)},
      {"train c --bogus", 2, true, usage_error("unexpected argument '--bogus' found", train_usage)},
      {"train c --text t", 2, true, usage_error("unexpected argument '--text' found", train_usage)},
      {"train c --out", 2, true,
       usage_error("a value is required for '--out <MODEL.lumra>' but none was supplied", train_usage)},
      {"train c --out=", 2, true,
       usage_error("a value is required for '--out <MODEL.lumra>' but none was supplied", train_usage)},
      {"train c --seed 1 --seed 2", 2, true,
       usage_error("the argument '--seed <N>' cannot be used multiple times", train_usage)},
      {"train c --cpu --cpu", 2, true, usage_error("the argument '--cpu' cannot be used multiple times", train_usage)},
      {"train c --cpu=yes", 2, true,
       usage_error("unexpected value 'yes' for '--cpu' found; no more were expected", train_usage)},
      {"train c --seed 1.5", 2, true,
       usage_error("invalid value '1.5' for '--seed <N>': invalid digit found in string", train_usage)},
      {"train c --seed 18446744073709551616", 2, true,
       usage_error("invalid value '18446744073709551616' for '--seed <N>': number too large to fit in target type",
                   train_usage)},
      {"train c --sat-rounds=-1", 2, true,
       usage_error("invalid value '-1' for '--sat-rounds <N>': invalid digit found in string", train_usage)},
      {"train c --speaker-prefix-len x", 2, true,
       usage_error("invalid value 'x' for '--speaker-prefix-len <N>': invalid digit found in string", train_usage)},
      {"train c --speakers Single", 2, true,
       usage_error("invalid value 'Single' for '--speakers <SPEAKERS>'\n  [possible values: parent-dir, prefix, "
                   "single]\n\n  tip: a similar value exists: 'single'",
                   train_usage)},
      {"align a m --speakers parent", 2, true,
       usage_error("invalid value 'parent' for '--speakers <SPEAKERS>'\n  [possible values: parent-dir, prefix, "
                   "single]\n\n  tip: a similar value exists: 'parent-dir'",
                   align_usage)},
      {"align a m --speakers zzzzzz", 2, true,
       usage_error(
           "invalid value 'zzzzzz' for '--speakers <SPEAKERS>'\n  [possible values: parent-dir, prefix, single]",
           align_usage)},
      {"align a m --beam ten", 2, true,
       usage_error("invalid value 'ten' for '--beam <F>': invalid float literal", align_usage)},
      {"align a m --beam 1e", 2, true,
       usage_error("invalid value '1e' for '--beam <F>': invalid float literal", align_usage)},
      {"serve -p 65536", 2, true,
       usage_error("invalid value '65536' for '--port <PORT>': 65536 is not in 0..=65535", serve_usage)},
      {"serve --host localhost", 2, true,
       usage_error("invalid value 'localhost' for '--host <ADDR>': invalid IP address syntax", serve_usage)},
  };
  // Each case's text must be the whole of one stream, and the other stream must be empty.
  for (const auto& c : cases) {
    SCOPED_TRACE("lumra " + c.line);
    const Outcome r = run(words(c.line));
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(c.on_stderr ? r.err : r.out, c.text);
    EXPECT_EQ(c.on_stderr ? r.out : r.err, "");
    // Every case either exits early or fails to parse, so no case may reach a runner.
    EXPECT_FALSE(r.command.has_value());
  }
}

// "-h" prints the short about text, and its own help entry points to "--help". An error's usage
// line uses only the file-name part of the first word. The expected offset of "Usage:" is the
// length of the error line plus its blank line, so the usage must begin exactly where that block
// ends.
TEST(CommandLine, ShortHelpAndProgramName) {
  const Outcome r = run({"/usr/local/bin/lumra", "-h"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.starts_with(std::string(kShortAbout) + "\n\nUsage: lumra <COMMAND>\n")) << r.out;
  EXPECT_NE(r.out.find("Print help (see more with '--help')"), std::string::npos);
  // The program name is the file-name part of the first word.
  EXPECT_EQ(run({"/opt/x/aligner", "train"}).err.find("Usage: aligner train [OPTIONS] <CORPUS_DIR>"),
            std::string("error: the following required arguments were not provided:\n  <CORPUS_DIR>\n\n").size());
}

// Every argument of every subcommand is in its help, in declaration order, with
// its value name, help text and default.
TEST(CommandLine, SubcommandHelpListsEveryArgument) {
  // The expected help is rebuilt from the declaration table itself, so adding an argument to a
  // subcommand needs no change to this test.
  for (const auto& sub : subcommands()) {
    SCOPED_TRACE(std::string(sub.name));
    for (const std::string flag : {"--help", "-h"}) {
      const Outcome r = run({"lumra", std::string(sub.name), flag});
      ASSERT_EQ(r.code, 0);
      // "-h", "--help" and "help <sub>" must print identical text; unlike the top level,
      // subcommand help has no short form.
      EXPECT_EQ(r.out, run({"lumra", "help", std::string(sub.name)}).out);
      EXPECT_TRUE(r.out.starts_with(std::string(sub.about) + "\n\n" + usage_line("lumra", &sub) + "\n"));
      std::size_t pos = 0;
      for (const auto& arg : sub.args) {
        // Rebuilds an entry's heading. A positional prints as "<NAME>" when required and "[NAME]"
        // when optional. An option prints as "  -s, --long", or with six spaces in place of the
        // short part, followed by " <VALUE>" unless it is a flag. For example, a required
        // CORPUS_DIR gives "  <CORPUS_DIR>", and a flag with no short name gives "      --cpu".
        const std::string spec =
            arg.positional
                ? (arg.required ? "  <" : "  [") + std::string(arg.value_name) + (arg.required ? ">" : "]")
                : (arg.short_name ? std::string("  -") + arg.short_name + ", " : std::string(6, ' ')) +
                      arg.long_name() + (arg.type == ValueType::Flag ? "" : " <" + std::string(arg.value_name) + ">");
        // The help text sits on its own line, indented ten spaces. A declared default is appended
        // in brackets.
        std::string help = "          " + std::string(arg.help);
        if (arg.default_value) help += " [default: " + std::string(*arg.default_value) + "]";
        // Each search starts after the previous match, which enforces declaration order. The
        // surrounding newlines make the heading and the help match only as whole lines.
        const std::size_t at = r.out.find("\n" + spec + "\n" + help + "\n", pos);
        ASSERT_NE(at, std::string::npos) << spec << "\n" << r.out;
        // Starting one past the match skips this entry's leading newline, so the next entry cannot
        // match the same text.
        pos = at + 1;
      }
      // The built-in help and version entries come last, after every declared argument.
      EXPECT_TRUE(r.out.ends_with("  -h, --help\n          Print help\n\n  -V, --version\n          Print version\n"));
    }
  }
  // The long help lists each possible "--speakers" value with its description.
  const Outcome train = run({"lumra", "train", "--help"});
  EXPECT_NE(train.out.find("          Possible values:\n"
                           "          - parent-dir: Each file's parent directory is its speaker\n"
                           "          - prefix:     The first `--speaker-prefix-len` characters of the file stem\n"
                           "          - single:     The whole corpus is one speaker\n"),
            std::string::npos);
}

// A default-constructed TrainArgs with only the corpus set must equal a bare parse, so the
// parser's defaults and the record's defaults agree.
TEST(CommandLine, TrainDefaultsAndEveryOption) {
  Outcome r = run({"lumra", "train", "corpus"});
  ASSERT_EQ(r.code, 0) << r.err;
  TrainArgs defaults;
  defaults.corpus = "corpus";
  EXPECT_EQ(std::get<TrainArgs>(*r.command), defaults);

  // "+0" is accepted as zero. The seed takes the largest 64-bit unsigned value, while one more
  // than that is rejected in the error table.
  r = run(words(
      "train corpus -o m/x.lumra --out-textgrids tg --work-dir w --dict d.txt --oov-phone OOV --silence-phone SIL "
      "--no-position-dependent --speakers prefix --speaker-prefix-len +0 --no-lda --no-sat --no-tri --sat-rounds 2 "
      "--no-pron-probs --no-subset --seed 18446744073709551615 --cpu --log l.txt"));
  ASSERT_EQ(r.code, 0) << r.err;
  const TrainArgs expected{
      .corpus = "corpus",
      .out = "m/x.lumra",
      .out_textgrids = "tg",
      .work_dir = "w",
      .corpus_args = {.dict = "d.txt",
                      .oov_phone = "OOV",
                      .silence_phone = "SIL",
                      .no_position_dependent = true,
                      .speakers = SpeakerModeArg::Prefix,
                      .speaker_prefix_len = 0},
      .no_lda = true,
      .no_sat = true,
      .no_tri = true,
      .sat_rounds = 2,
      .no_pron_probs = true,
      .no_subset = true,
      .seed = 18446744073709551615ull,
      .cpu = true,
      .log = "l.txt",
  };
  EXPECT_EQ(std::get<TrainArgs>(*r.command), expected);

  // --no-tri alone: no implication between the stage flags at parse time.
  r = run({"lumra", "train", "c", "--no-tri"});
  const auto& t = std::get<TrainArgs>(*r.command);
  EXPECT_TRUE(t.no_tri);
  EXPECT_FALSE(t.no_lda);
  EXPECT_FALSE(t.no_sat);
}

TEST(CommandLine, AlignImportServeRecords) {
  Outcome r = run({"lumra", "align", "in", "model.lumra"});
  ASSERT_EQ(r.code, 0) << r.err;
  AlignArgs defaults;
  defaults.input = "in";
  defaults.model = "model.lumra";
  EXPECT_EQ(std::get<AlignArgs>(*r.command), defaults);

  // The float options accept a sign, "inf", a leading dot, an exponent and "-INFINITY"; ".5" and
  // "5e-1" both give 0.5.
  r = run(
      words("align in m.lumra --out o --text hello --beam=-3 --retry-beam inf --acoustic-scale 0.2 --boost-silence 1.5 "
            "--silence-prob .5 --initial-silence-prob 5e-1 --final-silence-correction +1 "
            "--final-non-silence-correction -INFINITY --no-refine --ctm --cpu --log l"));
  ASSERT_EQ(r.code, 0) << r.err;
  const auto& a = std::get<AlignArgs>(*r.command);
  EXPECT_EQ(a.out, "o");
  EXPECT_EQ(a.text, "hello");
  EXPECT_EQ(a.beam, -3.0f);
  EXPECT_EQ(a.retry_beam, std::numeric_limits<float>::infinity());
  EXPECT_EQ(a.acoustic_scale, 0.2f);
  EXPECT_EQ(a.boost_silence, 1.5f);
  EXPECT_EQ(a.silence_prob, 0.5f);
  EXPECT_EQ(a.initial_silence_prob, 0.5f);
  EXPECT_EQ(a.final_silence_correction, 1.0f);
  EXPECT_EQ(a.final_non_silence_correction, -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(a.no_refine && a.ctm && a.cpu);
  EXPECT_EQ(a.log, std::filesystem::path("l"));
  // NaN, huge and tiny literals.
  r = run(words("align in m --beam NaN --retry-beam 1e50 --acoustic-scale 1e-60"));
  ASSERT_EQ(r.code, 0) << r.err;
  const auto& b = std::get<AlignArgs>(*r.command);
  EXPECT_TRUE(std::isnan(*b.beam));
  EXPECT_EQ(b.retry_beam, std::numeric_limits<float>::infinity());
  EXPECT_EQ(b.acoustic_scale, 0.0f);
  // An empty transcript is still a transcript.
  r = run({"lumra", "align", "in.wav", "m", "--text", ""});
  EXPECT_EQ(std::get<AlignArgs>(*r.command).text, "");

  r = run({"lumra", "import", "mfa.zip"});
  // Without "-o", import writes to "model.lumra".
  EXPECT_EQ(std::get<ImportArgs>(*r.command), (ImportArgs{.input = "mfa.zip", .out = "model.lumra"}));
  r = run({"lumra", "import", "mfa", "-o", "x/y.lumra"});
  EXPECT_EQ(std::get<ImportArgs>(*r.command).out, "x/y.lumra");

  r = run({"lumra", "serve"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto& s = std::get<ServeArgs>(*r.command);
  EXPECT_EQ(s.dir, ".");
  EXPECT_EQ(s.port, 7878);
  EXPECT_EQ(s.host.to_string(), "127.0.0.1");
  EXPECT_FALSE(s.open);
  EXPECT_FALSE(s.audio);
  // An IPv6 host sets the v6 flag, and port 0 is accepted as a value.
  r = run(words("serve out -p 0 --host ::1 --open --audio corpus"));
  ASSERT_EQ(r.code, 0) << r.err;
  const auto& s2 = std::get<ServeArgs>(*r.command);
  EXPECT_EQ(s2.dir, "out");
  EXPECT_EQ(s2.port, 0);
  EXPECT_TRUE(s2.host.v6);
  EXPECT_EQ(s2.host.to_string(), "::1");
  EXPECT_TRUE(s2.open);
  EXPECT_EQ(s2.audio, std::filesystem::path("corpus"));
  // A short option's value may be attached ("-p65535"), and the top of the port range is accepted.
  EXPECT_EQ(std::get<ServeArgs>(*run(words("serve --host 0.0.0.0 -p65535")).command).port, 65535);
}

TEST(CommandLine, PathsKeepTheirBytesAndTextsMustBeUtf8) {
  // A path that is not valid UTF-8 reaches the runner as the same bytes.
  Outcome r = run({"lumra", "train", "caf\xe9/corpus", "--dict", "d\xff.txt"});
  ASSERT_EQ(r.code, 0) << r.err;
  // native() compares the stored bytes directly, so nothing is converted on the way to the runner.
  EXPECT_EQ(std::get<TrainArgs>(*r.command).corpus.native(), "caf\xe9/corpus");
  EXPECT_EQ(std::get<TrainArgs>(*r.command).corpus_args.dict->native(), "d\xff.txt");
  // A text option must be valid UTF-8.
  r = run({"lumra", "align", "a", "m", "--oov-phone", "sp\xffn"});
  // A text option with invalid bytes is a parse error, with the same exit code 2 as the others.
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.starts_with("error: invalid UTF-8 was detected\n")) << r.err;
  // "--" ends the options.
  r = run({"lumra", "train", "--", "-corpus"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(std::get<TrainArgs>(*r.command).corpus, "-corpus");
}

}  // namespace
}  // namespace lumra::test
