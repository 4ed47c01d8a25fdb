// The runners: reports, corpus building, single-file mode, the refusal of
// stages this build lacks and the errors. (Real training and alignment runs are
// in tests/python/test_cli_e2e.py, on the generated corpus.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>

#include "base/log.h"
#include "cli/entry.h"
#include "cli/output.h"
#include "cli/report.h"
#include "model/mfa_fixture.h"
#include "model/mfa_import.h"
#include "model/model_file/model_file.h"
#include "model/model_file/model_file_fixture.h"
#include "support/temp_dir.h"
#include "support/vulkan_driver.h"
#include "support/wav.h"

namespace lumra::test {
namespace {

using namespace lumra::cli;

namespace fs = std::filesystem;

// Removes ANSI SGR sequences so expected rows can be built from the styled helpers.
std::string strip_styles(const std::string& s) { return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), ""); }

// Creates the parent folders first, so nested corpus paths can be written in one call.
void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The exit code and the captured standard output and standard error of one run.
struct Result {
  int code;
  std::string out, err;
};

// Runs the whole command line with the default runners while both streams are captured.
Result run(std::vector<std::string> argv) {
  CaptureOutput capture;
  const int code = run_command_line(argv, default_runners());
  // Captured output is not a terminal: the reports are plain text.
  EXPECT_EQ(capture.out().find('\x1b'), std::string::npos) << capture.out();
  return {code, capture.out(), capture.err()};
}

// Expected rows are built without styles, matching the plain text run() insists on.
std::string row(std::string_view label, std::string_view value) { return strip_styles(report_row_text(label, value)); }

// The dictionary gives P1 two pronunciations, and the five word tokens (P0 P1 P0, then P1 hello)
// hold two P1s, hence 2 / 5 (40.0%). hello is not in the dictionary, so it is the single OOV type
// and token.
TEST(TrainRunner, ReportsTheCorpusAndTrainingPlan) {
  TempDir dir;
  write_wav(dir / "corpus/spk1/u1.wav", silence(16000));
  write_text(dir / "corpus/spk1/u1.lab", "P0 P1 P0");
  write_wav(dir / "corpus/spk2/u2.wav", silence(8000), 8000);
  write_text(dir / "corpus/spk2/u2.txt", "P1 hello");
  write_text(dir / "lex.dict", "P0 P0\nP1 P1\nP1 P1 P0\n");
  const Result r = run({"lumra", "train", (dir / "corpus").string(), "--dict", (dir / "lex.dict").string(), "--seed",
                        "7", "--cpu", "--log", (dir / "progress.log").string(), "-o", (dir / "model.lumra").string()});
  // u2's transcript comes from a .txt sibling and its audio is at 8000 Hz, so both sibling kinds
  // and a second sample rate feed the same corpus.
  const std::string expected = "\n== Corpus\n" + row("utterances", "2") + row("speakers", "2") + row("phones", "10") +
                               row("silence phones", "2") + row("multi-pron words", "2 / 5 (40.0%)") +
                               row("pron probabilities", "no") + row("OOV words", "1 types / 1 tokens") +
                               "      hello                    1\n" + "\n== Training\n" +
                               row("stages", "mono -> tri -> lda -> sat -> sat_2 -> pronprob -> sat_3") +
                               row("device", "Cpu") + row("seed", "7");
  EXPECT_TRUE(r.out.starts_with(expected)) << r.out;
  if (r.code != 0) {
    // Two short files of digital silence may not train (and stages may be
    // missing from the build); a failure stops after the
    // "Training" section, before any model file is written.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, expected);
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    // The error is exactly one line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(dir / "model.lumra"));
  }
  // The progress log is created whether or not training succeeds.
  EXPECT_TRUE(fs::exists(dir / "progress.log"));
}

TEST(TrainRunner, Failures) {
  TempDir dir;
  // The log file comes before anything is printed.
  Result r = run({"lumra", "train", (dir / "corpus").string(), "--log", (dir / "missing/log.txt").string()});
  // The missing folder is not created, so opening the log fails with the OS error text before any
  // section title.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: cannot open log file " + (dir / "missing/log.txt").string() +
                       ": No such file or directory (os error 2)\n");
  // A missing corpus: the "Corpus" title, then the scan error.
  r = run({"lumra", "train", (dir / "nope").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "\n== Corpus\n");
  EXPECT_TRUE(r.err.starts_with("error: failed to scan corpus at " + (dir / "nope").string() + ": ")) << r.err;
}

// Each test gets a fresh temporary folder holding the sample model and a 32000-sample silent
// recording as the default input.
class AlignRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    model::ModelFile::write(model_, make_sample_bundle());
    write_wav(dir_ / "rec.wav", silence(32000));
  }
  // Appends the extra options after the fixed input and model arguments; input_ is read at call
  // time, so tests can repoint it.
  Result align(std::vector<std::string> extra) {
    std::vector<std::string> argv{"lumra", "align", input_.string(), model_.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run(argv);
  }
  // The Model section expected for the sample bundle, which opens every successful align run's
  // output.
  std::string model_rows() const {
    return "\n== Model\n" + row("path", model_.string()) + row("phones", "10") + row("pdfs", "40") +
           row("feature dim", "39") + row("speaker adapted", "no");
  }
  // dir_ is declared before model_ and input_, so it is constructed first and their initializers
  // can build paths inside it; moving it below them would use it before construction.
  TempDir dir_;
  fs::path model_ = dir_ / "m.lumra";
  fs::path input_ = dir_ / "rec.wav";
};

TEST_F(AlignRunner, SingleFileModeTranscripts) {
  // --text wins; the sibling files are not read (a.txt is not even valid).
  write_text(dir_ / "rec.txt", "P0 nonsense-phone");
  write_text(dir_ / "rec.lab", "P1");
  const fs::path out = dir_ / "aligned";
  Result r = align({"--text", "P0 P1", "--acoustic-scale", "0.2", "-o", out.string()});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with(model_rows() + "\n== Corpus\n" + row("utterances", "1") + row("speakers", "1") +
                                row("multi-pron words", "0 / 2 (0.0%)") + row("pron probabilities", "no") +
                                "\n== Aligning\n" + row("device", "Cpu") + row("beam", "10 (retry 40)") +
                                row("acoustic scale", "0.2") + "\n== Output\n\n== Summary\n" + row("utterances", "1") +
                                row("aligned", "1") + row("failed", "0")))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("✓ 1 TextGrid(s) in " + out.string() + "\n")) << r.out;
  // The TextGrid is named after the input file's stem inside the -o folder.
  EXPECT_TRUE(fs::is_regular_file(out / "rec.TextGrid"));
  // The .txt sibling before the .lab one: its phone is not in the model.
  r = align({});
  // A one-phone word is looked up with an _S suffix, and that suffixed phone is not in the sample
  // model.
  EXPECT_EQ(r.err, "error: failed to prepare " + input_.string() +
                       ": phones missing from the model's symbol table: nonsense-phone_S\n");
  // Only .lab.
  fs::remove(dir_ / "rec.txt");
  r = align({"-o", out.string()});
  // With only the .lab sibling the run succeeds.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("beam"), std::string::npos);
  // None.
  fs::remove(dir_ / "rec.lab");
  r = align({});
  EXPECT_EQ(r.err,
            "error: no transcript for " + input_.string() + ": pass --text \"...\" or add a sibling .txt/.lab file\n");
  // Without position-dependent phones the model's phones do not match.
  r = align({"--text", "P0", "--no-position-dependent"});
  // Without the suffix, P0 itself is not in the model's symbol table.
  EXPECT_EQ(r.err,
            "error: failed to prepare " + input_.string() + ": phones missing from the model's symbol table: P0\n");
}

TEST_F(AlignRunner, DirectoryModeAndFailures) {
  write_wav(dir_ / "corpus/s1/a.wav", silence(1600));
  write_text(dir_ / "corpus/s1/a.lab", "P0");
  input_ = dir_ / "corpus";
  const fs::path out = dir_ / "aligned";
  // In directory mode --text is ignored; transcripts come from each file's .lab.
  Result r = align({"--text", "ignored", "-o", out.string(), "--ctm"});
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(row("utterances", "1")), std::string::npos);
  // --ctm adds a CTM row and writes alignment.ctm and alignment.words.ctm next to the TextGrids,
  // which mirror the speaker subfolders.
  EXPECT_NE(r.out.find(row("CTM", (out / "alignment.ctm").string())), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_regular_file(out / "s1/a.TextGrid"));
  EXPECT_TRUE(fs::is_regular_file(out / "alignment.words.ctm"));

  write_text(dir_ / "corpus/s1/b.lab", "P9");
  write_wav(dir_ / "corpus/s1/b.wav", silence(1600));
  // An unknown phone anywhere in the corpus fails the whole run before aligning, and the error
  // names the suffixed phone.
  r = align({});
  EXPECT_EQ(r.err,
            "error: corpus phones do not match the model's phone set: phones missing from the model's symbol table: "
            "P9_S\n");

  input_ = dir_ / "missing";
  r = align({});
  EXPECT_EQ(r.err, "error: " + input_.string() + " is neither a directory nor a file\n");

  write_text(dir_ / "bad.lumra", "not a model");
  // A file that is not a model: the Model title is printed, then the load error.
  r = run({"lumra", "align", input_.string(), (dir_ / "bad.lumra").string()});
  EXPECT_EQ(r.out, "\n== Model\n");
  EXPECT_TRUE(r.err.starts_with("error: failed to load model " + (dir_ / "bad.lumra").string() + ": ")) << r.err;
}

// Files whose audio cannot be read are skipped with a warning naming them; the
// other files are aligned and written, and the summary counts the skipped ones.
TEST_F(AlignRunner, UnreadableAudioIsSkippedAndCounted) {
  write_wav(dir_ / "corpus/s1/a.wav", silence(1600));
  write_text(dir_ / "corpus/s1/a.lab", "P0");
  write_text(dir_ / "corpus/s1/b.wav", "RIFF this is no wave data at all");
  write_text(dir_ / "corpus/s1/b.lab", "P0");
  // The only file of its speaker: nothing to normalise that speaker with.
  write_text(dir_ / "corpus/s2/c.wav", std::string(200, '\x7f'));
  write_text(dir_ / "corpus/s2/c.lab", "P1");
  input_ = dir_ / "corpus";
  const fs::path out = dir_ / "aligned";
  // Captures log events so the skip warnings can be checked.
  base::log::CaptureLog log;
  const Result r = align({"-o", out.string()});
  // One utterance aligned, so the run still succeeds although two failed.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(row("aligned", "1") + row("failed", "2")), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_regular_file(out / "s1/a.TextGrid"));
  EXPECT_FALSE(fs::exists(out / "s1/b.TextGrid"));
  // No output folder appears for a speaker whose only file was skipped.
  EXPECT_FALSE(fs::exists(out / "s2"));
  std::vector<std::string> skipped;
  for (const auto& e : log.events())
    if (e.level == base::log::Level::Warn && e.message.starts_with("skipping ")) skipped.push_back(e.message);
  ASSERT_EQ(skipped.size(), 2u);
  // The warnings come in corpus order, s1/b before s2/c, and each names the path, the utterance
  // and the decode failure.
  for (const auto& [i, id] : {std::pair{0, "s1/b"}, std::pair{1, "s2/c"}}) {
    const std::string path = (input_ / (std::string(id) + ".wav")).string();
    EXPECT_TRUE(skipped[i].starts_with("skipping " + path + ": reading audio for utterance " + id +
                                       ": failed to decode audio file " + path + ": "))
        << skipped[i];
  }
  // The closing warning counts the skipped utterances among the failures: 2 of 3.
  EXPECT_TRUE(log.contains("2 of 3 utterances failed to align", base::log::Level::Warn));
}

// When nothing aligned the summary is still printed, then the run fails in
// place of the closing line; in single-file mode too.
TEST_F(AlignRunner, NothingAlignedFailsAfterTheSummary) {
  write_text(dir_ / "corpus/s1/a.wav", "RIFF this is no wave data at all");
  write_text(dir_ / "corpus/s1/a.lab", "P0");
  write_text(dir_ / "corpus/s2/b.wav", "RIFF nor is this");
  write_text(dir_ / "corpus/s2/b.lab", "P1");
  input_ = dir_ / "corpus";
  Result r = align({"-o", (dir_ / "aligned").string()});
  EXPECT_EQ(r.code, 1);
  // The error gives failed over total. The summary above it still lists each failed id and an
  // elapsed row, but no closing TextGrid line.
  EXPECT_EQ(r.err, "error: no utterance aligned (2 of 2 failed)\n");
  const std::string summary =
      "\n== Summary\n" + row("utterances", "2") + row("aligned", "0") + row("failed", "2") + "      s1/a\n      s2/b\n";
  EXPECT_NE(r.out.find(summary), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("elapsed"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("TextGrid(s) in"), std::string::npos) << r.out;

  // A single unreadable file fails the same way, counted as 1 of 1.
  input_ = dir_ / "corpus/s1/a.wav";
  r = align({"-o", (dir_ / "aligned").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: no utterance aligned (1 of 1 failed)\n");
  EXPECT_NE(r.out.find(row("aligned", "0") + row("failed", "1")), std::string::npos) << r.out;
}

// Errors whose innermost link wraps an inner error (an OS error, a codec or ZIP
// error, a Kaldi reader's error) print each text once, outermost first.
TEST(ErrorLines, EachContextOnce) {
  TempDir dir;
  const std::string d = dir.path().string();
  const std::string os2 = "No such file or directory (os error 2)";
  // A model file whose payload ends too early.
  const std::string good = model::ModelFile::to_bytes(make_sample_bundle());
  write_text(dir / "short.lumra", good.substr(0, 20));
  std::string short_error;
  try {
    model::ModelFile::read(dir / "short.lumra");
  } catch (const base::Error& e) {
    short_error = e.message();
  }
  ASSERT_TRUE(short_error.starts_with("failed to decode " + d + "/short.lumra: ")) << short_error;
  // A model file with a NaN silence probability.
  model::ModelBundle sentinel = make_sample_bundle();
  // A distinctive value is stored so its four bytes can be found in the encoding; the ASSERT below
  // stops the test if they do not appear.
  sentinel.graph.silence_prob = 0.3141592f;
  std::string nan_model = model::ModelFile::to_bytes(sentinel);
  const float pattern = 0.3141592f, nan = std::nanf("");
  // The float's raw bytes in host order are overwritten with a NaN, giving a file whose only
  // defect is that value.
  const auto at = nan_model.find(std::string(reinterpret_cast<const char*>(&pattern), 4));
  ASSERT_NE(at, std::string::npos);
  nan_model.replace(at, 4, std::string(reinterpret_cast<const char*>(&nan), 4));
  write_text(dir / "nan.lumra", nan_model);
  // An MFA model whose tree has a NULL root: the Kaldi tokens and 4-byte integers.
  const auto int4 = [](std::int32_t v) { return std::string("\x04") + std::string(reinterpret_cast<char*>(&v), 4); };
  write_text(dir / "mfa/meta.json", "{}");
  write_text(dir / "mfa/phones.txt", "<eps> 0\nsil 1\n");
  // The expected offset 41 is 2 + 18 + 5 + 5 + 6 + 5 bytes, just past "NULL " in this stream.
  write_text(dir / "mfa/tree",
             std::string("\0B", 2) + "ContextDependency " + int4(3) + int4(1) + "ToPdf NULL EndContextDependency ");
  // Plain text posing as an archive, to draw the zip reader's own error.
  write_text(dir / "not.zip", "not an archive");

  struct Case {
    std::vector<std::string> argv;
    std::string err;
  };
  // Each case must exit with 1 and print exactly its one line on standard error.
  const Case cases[] = {
      {{"lumra", "align", d, d + "/missing.lumra"},
       "error: failed to load model " + d + "/missing.lumra: i/o error on " + d + "/missing.lumra: " + os2},
      {{"lumra", "align", d, d + "/short.lumra"}, "error: failed to load model " + d + "/short.lumra: " + short_error},
      {{"lumra", "align", d, d + "/nan.lumra"},
       "error: failed to load model " + d + "/nan.lumra: failed to decode " + d +
           "/nan.lumra: invalid model: the graph option silence_prob is NaN, but it must be finite"},
      {{"lumra", "import", d + "/missing.zip"},
       "error: cannot import " + d + "/missing.zip: i/o error on " + d + "/missing.zip: " + os2},
      {{"lumra", "import", d + "/not.zip"},
       "error: cannot import " + d + "/not.zip: " + d + "/not.zip is not a readable zip archive: Not a zip archive"},
      {{"lumra", "import", d + "/mfa"},
       "error: cannot import " + d + "/mfa: failed to parse tree: at offset 41: tree has a NULL root"},
  };
  for (const Case& c : cases) {
    const Result r = run(c.argv);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err + "\n");
  }
}

TEST(ImportRunner, ConvertsAndReports) {
  TempDir dir;
  struct Case {
    Pipeline pipeline;
    bool adapted;
    std::string pipeline_text;
  };
  // One sample per pipeline: deltas without adaptation, LDA with it.
  for (const Case& c : {Case{Pipeline::Deltas, false, "mfcc + cmvn + deltas(order 2)"},
                        Case{Pipeline::Lda, true, "mfcc + cmvn + splice(3,3) + lda"}}) {
    const model::ModelBundle sample = mfa_sample({.num_base_phones = 2,
                                                  .num_pdfs = 24,
                                                  .total_gauss = 40,
                                                  .pipeline = c.pipeline,
                                                  .num_ceps = 4,
                                                  .lda_dim = 6,
                                                  .speaker_adapted = c.adapted});
    // The folder name carries the pipeline's enum value, so the two cases use different sources.
    const fs::path source = dir / ("mfa" + std::to_string(static_cast<int>(c.pipeline)));
    write_dir(source, mfa_members(sample));
    // The expected figures come from importing the same source directly.
    const model::ImportSummary s = model::import_mfa_model(source).summary;
    // models/new does not exist yet; the run has to create it.
    const fs::path out = dir / "models/new/model.lumra";
    const Result r = run({"lumra", "import", source.string(), "-o", out.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string expected =
        "\n== Import\n" + row("source", source.string()) + row("phones", std::to_string(s.num_phones)) +
        row("pdfs", std::to_string(s.num_pdfs)) + row("gaussians", std::to_string(s.num_gaussians)) +
        row("transition ids",
            std::to_string(s.num_transition_ids) + " (" + std::to_string(s.num_transition_states) + " states)") +
        row("feature dim", std::to_string(s.feature_dim)) + row("pipeline", c.pipeline_text) +
        row("speaker adaptation", c.adapted ? "yes (fMLLR, with an alignment model)" : "no");
    // The lda.mat row appears only when the import reports an LDA shape.
    if (s.lda_shape)
      expected += row("lda.mat", std::to_string(s.lda_shape->first) + "x" + std::to_string(s.lda_shape->second));
    EXPECT_TRUE(r.out.starts_with(expected + "\n✓ wrote " + out.string() + " (")) << r.out;
    // The closing line ends with the file size in MB and the time taken, one decimal each.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(" \\([0-9]+\\.[0-9] MB\\) in [0-9]+\\.[0-9]s\n$"))) << r.out;
    // The written file reads back as exactly the bundle the import should give.
    EXPECT_EQ(model::ModelFile::read(out), expected_import(sample));
    // A model folder that cannot be made is named.
    write_text(dir / "file", "x");
    const Result blocked = run({"lumra", "import", source.string(), "-o", (dir / "file/sub/m.lumra").string()});
    EXPECT_EQ(blocked.code, 1);
    EXPECT_EQ(blocked.err, "error: cannot create " + (dir / "file/sub").string() + ": Not a directory (os error 20)\n");
  }
  // A path that does not exist: the header and the source row, then the error.
  const Result r = run({"lumra", "import", (dir / "missing.zip").string()});
  EXPECT_EQ(r.code, 1);
  // The header and source row are printed before the import is attempted.
  EXPECT_EQ(r.out, "\n== Import\n" + row("source", (dir / "missing.zip").string()));
  EXPECT_TRUE(r.err.starts_with("error: cannot import " + (dir / "missing.zip").string() + ": ")) << r.err;
}

}  // namespace
}  // namespace lumra::test
