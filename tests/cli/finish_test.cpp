// The steps after training and the alignment pass: model, TextGrids, CTM and
// the closing report.
#include "cli/finish.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "base/error.h"
#include "base/interrupt.h"
#include "cli/output.h"
#include "cli/report.h"
#include "io/textgrid.h"
#include "io/transcript.h"
#include "model/model_file/model_file.h"
#include "model/model_file/model_file_fixture.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wav.h"

namespace lumra::test {
namespace {

using namespace lumra::cli;

namespace fs = std::filesystem;

// Removes terminal style sequences (ESC "[" digits and semicolons "m"), so the output compares as
// plain text whether or not styling is on.
std::string strip_styles(const std::string& s) { return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), ""); }
// Renders a report row with the report's own padding and strips its styles, so expected text
// matches whatever widths report_row_text uses.
std::string row(std::string_view label, std::string_view value) { return strip_styles(report_row_text(label, value)); }

// Creates the parent folders first. Binary mode writes the text byte for byte, with no newline
// translation.
void write_bytes(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The fixture is a three-utterance corpus under s1, scanned with default options, plus a sample
// model bundle and AlignArgs that write into dir_/out with CTM output on.
class Finish : public ::testing::Test {
 protected:
  void SetUp() override {
    // take.alt and take.new share the plain TextGrid name take.TextGrid.
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"s1/take.alt", "P0 P1"}, {"s1/take.new", "P1"}, {"s1/bad", "P0"}}) {
      write_wav(dir_ / "corpus" / (name + ".wav"), silence(16000));
      write_bytes(dir_ / "corpus" / (name + ".lab"), text);
    }
    corpus_ = io::Corpus::scan(dir_ / "corpus", io::ScanOptions{});
    io::check_model_phones(corpus_, bundle_.phones);
    args_.input = dir_ / "corpus";
    args_.model = dir_ / "m.lumra";
    args_.out = dir_ / "out";
    // With ctm set, finish_align writes the CTM pair alongside the TextGrids.
    args_.ctm = true;
  }
  // Intervals for an utterance: one phone per word, 20 frames each.
  io::UtteranceIntervals intervals(const io::Utterance& u) const {
    // Word w gets the first phone of its first pronunciation over frames 20w to 20w + 20, at 0.01
    // s a frame. For example, "P0 P1" gives P0 over 0.0–0.2 s and P1 over 0.2–0.4 s.
    io::UtteranceIntervals iv;
    iv.id = u.id;
    iv.frame_shift = 0.01f;
    std::uint32_t t = 0;
    for (std::uint32_t w = 0; w < u.words.size(); ++w) {
      iv.phones.push_back({u.prons[w][0].phones[0], t, t + 20});
      iv.words.push_back({w, 0, t, t + 20});
      t += 20;
    }
    return iv;
  }
  const io::Utterance& utt(std::string_view id) const {
    for (const auto& u : corpus_.utterances)
      if (u.id == id) return u;
    throw std::runtime_error("no utterance");
  }
  // One entry per utterance, in corpus order. s1/bad has no intervals, which finish_align counts
  // as a failed utterance.
  std::vector<std::optional<io::UtteranceIntervals>> results() const {
    std::vector<std::optional<io::UtteranceIntervals>> r;
    for (const auto& u : corpus_.utterances) r.push_back(u.id == "s1/bad" ? std::nullopt : std::optional(intervals(u)));
    return r;
  }

  TempDir dir_;
  model::ModelBundle bundle_ = make_sample_bundle();
  io::Corpus corpus_;
  AlignArgs args_;
};

TEST_F(Finish, AlignWritesEveryTextGridOnceAndTheCtmPair) {
  CaptureOutput capture;
  // 3.0 is the corpus audio length in seconds, three utterances of 1 s each; the report prints it
  // as "3.0s".
  finish_align(args_, corpus_, bundle_, results(), 3.0, Clock::now());
  const fs::path out = dir_ / "out";
  const std::string text = strip_styles(capture.out());
  // Corpus order is bad, take.alt, take.new: take.alt keeps take.TextGrid.
  const std::string expected =
      "\n== Output\n! s1/take.alt and s1/take.new map to the same TextGrid; s1/take.new written as " +
      (out / "s1/take.new.TextGrid").string() + "\n" + row("CTM", (out / "alignment.ctm").string()) + "\n== Summary\n" +
      row("utterances", "3") + row("aligned", "2") + row("failed", "1") + "      s1/bad\n" +
      "! failed utterances usually mean a transcript/audio mismatch or too narrow a beam\n" + row("renamed", "1") +
      row("audio", "3.0s");
  EXPECT_TRUE(text.starts_with(expected)) << text;
  // Elapsed time and real-time factor vary from run to run, so only their format is checked: one
  // decimal place for elapsed, three for the real-time factor.
  EXPECT_TRUE(std::regex_search(text, std::regex("\n  elapsed: +[0-9]+\\.[0-9]s\n  RTF: +[0-9]+\\.[0-9]{3}x\n")));
  EXPECT_TRUE(text.ends_with("✓ 2 TextGrid(s) in " + out.string() + "\n")) << text;

  const io::TextGrid alt = io::TextGrid::read(out / "s1/take.TextGrid");
  ASSERT_EQ(alt.tiers.size(), 2u);
  EXPECT_EQ(alt.tiers[0].name, "words");
  EXPECT_EQ(alt.tiers[1].name, "phones");
  // xmax comes from the audio's duration, not from the 0.4 s that the intervals cover.
  EXPECT_EQ(alt.xmax, 1.0);  // the audio's duration
  EXPECT_EQ(alt.tiers[0].intervals[0].text, "P0");
  EXPECT_EQ(alt.tiers[0].intervals[1].text, "P1");
  EXPECT_EQ(alt.tiers[1].intervals[0].text, "P0");  // the position suffix is dropped
  EXPECT_EQ(io::TextGrid::read(out / "s1/take.new.TextGrid").tiers[0].intervals[0].text, "P1");
  EXPECT_FALSE(fs::exists(out / "s1/bad.TextGrid"));
  EXPECT_TRUE(fs::exists(out / "alignment.ctm"));
  EXPECT_TRUE(fs::exists(out / "alignment.words.ctm"));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(out)) ++files;
  // Exactly five entries, so the write left no temporary file behind.
  EXPECT_EQ(files, 5u);  // s1, two TextGrids, two CTM files: no temporary left
}

TEST_F(Finish, AlignFailures) {
  {
    CaptureOutput capture;
    auto r = results();
    // With one result dropped, two results no longer match three utterances, and finish_align
    // refuses with both counts.
    r.pop_back();
    try {
      finish_align(args_, corpus_, bundle_, r, 3.0, Clock::now());
      ADD_FAILURE();
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), "aligner returned 2 results for 3 utterances");
    }
  }
  {
    // An interrupt before the outputs: nothing is written.
    CaptureOutput capture;
    // The interrupt is requested before the call, so finish_align throws before creating any
    // output. It is cleared afterwards so later sections start without it.
    base::request_interrupt();
    EXPECT_THROW(finish_align(args_, corpus_, bundle_, results(), 3.0, Clock::now()), base::Interrupted);
    base::clear_interrupt();
    EXPECT_FALSE(fs::exists(dir_ / "out/s1"));
  }
  {
    CaptureOutput capture;
    write_bytes(dir_ / "file", "x");
    // The output folder would sit under a regular file, so creating it fails with "Not a
    // directory", and the message names the folder.
    args_.out = dir_ / "file/out";
    try {
      finish_align(args_, corpus_, bundle_, results(), 3.0, Clock::now());
      ADD_FAILURE();
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), "cannot create " + args_.out.string() + ": Not a directory (os error 20)");
    }
  }
}

// A corpus whose transcripts are TextGrids: aligning into its own folder would
// replace them. Every run that could is refused before it writes anything,
// whatever the spelling of the folder; the TextGrids of other utterances, the
// model and the dictionary count as inputs too.
TEST_F(Finish, OutputsNeverReplaceInputs) {
  const fs::path corpus = dir_ / "tgcorpus";
  write_wav(corpus / "s2/u.wav", silence(16000));
  io::TextGrid transcript;
  transcript.xmax = 1.0;
  transcript.tiers.push_back({"words", 0.0, 1.0, {{0.0, 1.0, "P0 P1"}}});
  write_bytes(corpus / "s2/u.TextGrid", io::write_textgrid_text(transcript));
  write_wav(corpus / "s2/v.wav", silence(16000));
  write_bytes(corpus / "s2/v.lab", "P1");
  write_bytes(dir_ / "dict.txt", "P0 P0\nP1 P1\n");
  const std::string original = io::write_textgrid_text(transcript);
  // The symlink and "s2/.." both name the corpus folder, so the refusal must not depend on how the
  // path is spelled.
  fs::create_directory_symlink(corpus, dir_ / "link");
  io::Corpus c = io::Corpus::scan(corpus, io::ScanOptions{});
  io::check_model_phones(c, bundle_.phones);
  std::vector<std::optional<io::UtteranceIntervals>> r;
  for (const auto& u : c.utterances) r.push_back(intervals(u));
  const std::string refusal = " is an input of this run (the transcript of utterance s2/u); write to another folder";

  for (const fs::path& out : {corpus, dir_ / "link", corpus / "s2" / ".."}) {
    SCOPED_TRACE(out.string());
    AlignArgs args = args_;
    args.input = corpus;
    args.out = out;
    // The check before the pass and the write after it refuse with the same message, which names
    // u's transcript under the spelling that was given.
    for (const bool before_pass : {true, false}) {
      CaptureOutput capture;
      try {
        if (before_pass)
          check_align_outputs(args, c);
        else
          finish_align(args, c, bundle_, r, 2.0, Clock::now());
        ADD_FAILURE() << "not refused";
      } catch (const base::Error& e) {
        EXPECT_EQ(e.message(), (out / "s2/u.TextGrid").string() + refusal);
      }
    }
    // v's TextGrid does not exist, which shows that the refusal comes before any TextGrid is
    // written.
    EXPECT_FALSE(fs::exists(corpus / "s2/v.TextGrid"));
    TrainArgs train;
    train.corpus = corpus;
    train.out = dir_ / "model.lumra";
    train.out_textgrids = out;
    // Training's TextGrid output into the same folder is refused in the same way.
    EXPECT_THROW(check_train_outputs(train, c), base::Error);
    CaptureOutput capture;
    kaldi::AlignResult a;
    a.id = "s2/u";
    try {
      finish_train(train, c, TrainResult{bundle_, {a}}, 2.0, Clock::now());
      ADD_FAILURE() << "not refused";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), (out / "s2/u.TextGrid").string() + refusal);
    }
    // finish_train refuses before it writes the model.
    EXPECT_FALSE(fs::exists(train.out));  // refused before the model was written
  }
  // After every refused run the transcript still holds its original bytes.
  EXPECT_EQ(test::read_bytes(corpus / "s2/u.TextGrid"), original);

  // The model, the dictionary and a transcript file given with --text.
  {
    AlignArgs args = args_;
    args.out = dir_.path();
    // The model sits where the CTM output would go, so the align check refuses.
    args.model = dir_ / "alignment.ctm";
    write_bytes(args.model, "model");
    EXPECT_THROW(check_align_outputs(args, corpus_), base::Error);
    args.model = dir_ / "m.lumra";
    args.corpus_args.dict = dir_ / "dict.txt";
    args.out = dir_ / "out";
    // The dictionary lies outside the output folder, so nothing clashes and the check passes.
    EXPECT_NO_THROW(check_align_outputs(args, corpus_));
    TrainArgs train;
    // The training model's output path is the dictionary itself, and the message names the
    // dictionary as the clashing input.
    train.out = dir_ / "dict.txt";
    train.corpus_args.dict = dir_ / "dict.txt";
    try {
      check_train_outputs(train, corpus_);
      ADD_FAILURE() << "not refused";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), train.out.string() + " is an input of this run (the dictionary); write to another folder");
    }
    // The "--text" transcript lies in the output folder, where the remaining utterance's TextGrid
    // would go.
    args.text = (corpus / "s2/u.TextGrid").string();
    args.out = corpus / "s2";
    io::Corpus one = c;
    // Only v remains, renamed to "u", so its output s2/u.TextGrid would overwrite the "--text"
    // file even though no utterance of the corpus uses it as a transcript.
    one.utterances.erase(one.utterances.begin());  // v only: u's TextGrid is no transcript of the corpus
    one.utterances[0].id = "u";
    EXPECT_THROW(check_align_outputs(args, one), base::Error);
  }
  // Into a fresh folder, or one holding only earlier outputs, the run goes on.
  {
    AlignArgs args = args_;
    args.input = corpus;
    args.out = dir_ / "fresh";
    CaptureOutput capture;
    // The second run finds the first run's TextGrids in the folder. They are outputs, not inputs,
    // so it is not refused.
    finish_align(args, c, bundle_, r, 2.0, Clock::now());
    finish_align(args, c, bundle_, r, 2.0, Clock::now());
    EXPECT_TRUE(fs::exists(dir_ / "fresh/s2/u.TextGrid"));
  }
}

// The plain name belongs to the utterance whose id is its stem, whatever the
// path order: a.TextGrid holds a.wav's alignment, a.b.wav's goes to
// a.b.TextGrid.
TEST_F(Finish, PlainNameGoesToTheUtteranceNamedByIt) {
  const fs::path corpus = dir_ / "dotted";
  write_wav(corpus / "s/a.b.wav", silence(16000));
  write_bytes(corpus / "s/a.b.lab", "P0");
  write_wav(corpus / "s/a.wav", silence(16000));
  write_bytes(corpus / "s/a.lab", "P1");
  io::Corpus c = io::Corpus::scan(corpus, io::ScanOptions{});
  io::check_model_phones(c, bundle_.phones);
  // a.b comes first in path order, so a scheme that gave the plain name to the first utterance
  // would hand a.TextGrid to the wrong one.
  ASSERT_EQ(c.utterances.at(0).id, "s/a.b");  // first in path order
  std::vector<std::optional<io::UtteranceIntervals>> r;
  for (const auto& u : c.utterances) r.push_back(intervals(u));
  AlignArgs args = args_;
  args.input = corpus;
  args.ctm = false;
  CaptureOutput capture;
  finish_align(args, c, bundle_, r, 2.0, Clock::now());
  // a.TextGrid holds the alignment of a, the utterance whose id matches its stem, even though a
  // comes second in corpus order.
  EXPECT_EQ(io::TextGrid::read(args.out / "s/a.TextGrid").tiers[0].intervals[0].text, "P1");
  EXPECT_EQ(io::TextGrid::read(args.out / "s/a.b.TextGrid").tiers[0].intervals[0].text, "P0");
  EXPECT_NE(strip_styles(capture.out()).find("! s/a and s/a.b map to the same TextGrid; s/a.b written as "),
            std::string::npos)
      << capture.out();
}

// A TextGrid whose speaker folder cannot be made: the folder is named (the
// model's folder is in TrainWritesTheModelAndTextGrids).
TEST_F(Finish, FolderErrorsNameTheFolder) {
  // A file sits where the speaker folder s1 must go, so creating that folder fails.
  write_bytes(dir_ / "out/s1", "a file where the folder goes");
  try {
    CaptureOutput capture;
    finish_align(args_, corpus_, bundle_, results(), 3.0, Clock::now());
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_TRUE(e.message().starts_with("cannot create " + (dir_ / "out/s1").string() + ": ")) << e.message();
    // The message also carries the operating-system error code.
    EXPECT_NE(e.message().find("(os error "), std::string::npos) << e.message();
  }
}

TEST_F(Finish, TrainWritesTheModelAndTextGrids) {
  TrainArgs args;
  args.corpus = dir_ / "corpus";
  args.out = dir_ / "models/new/model.lumra";
  // The result has no alignments, so only the model and the summary are written.
  TrainResult result{bundle_, {}};
  {
    CaptureOutput capture;
    // With 0.0 s of audio the real-time factor cannot be computed and is reported as "—".
    finish_train(args, corpus_, result, 0.0, Clock::now());
    const std::string text = strip_styles(capture.out());
    EXPECT_TRUE(text.starts_with("\n== Summary\n" + row("utterances", "3") + row("audio", "0.0s"))) << text;
    EXPECT_NE(text.find(row("RTF", "—")), std::string::npos);
    EXPECT_NE(text.find(row("TextGrids", "run `lumra align` to align the training corpus") + "✓ model written to " +
                        args.out.string() + "\n"),
              std::string::npos)
        << text;
  }
  // Reading the model file back yields a bundle equal to the one trained.
  EXPECT_EQ(model::ModelFile::read(args.out), bundle_);

  // With TextGrids: an unknown id is warned about; an empty alignment still
  // gives a TextGrid spanning the audio.
  args.out_textgrids = dir_ / "tg";
  kaldi::AlignResult known, unknown;
  known.id = "s1/take.new";
  unknown.id = "ghost";
  // The unknown id comes first; it is warned about and skipped, and the known alignment is still
  // written, for one TextGrid in all.
  result.alignments = {unknown, known};
  CaptureOutput capture;
  finish_train(args, corpus_, result, 3.0, Clock::now());
  const std::string text = strip_styles(capture.out());
  EXPECT_TRUE(text.starts_with("\n== TextGrids\n! alignment for unknown utterance ghost\n" + row("written", "1") +
                               "\n== Summary\n" + row("utterances", "3") + row("aligned", "2") + row("failed", "1")))
      << text;
  EXPECT_NE(text.find(row("TextGrids", "1 -> " + (dir_ / "tg").string())), std::string::npos);
  const io::TextGrid grid = io::TextGrid::read(dir_ / "tg/s1/take.TextGrid");
  // The known alignment is empty, yet its TextGrid still spans the 1.0 s of audio.
  EXPECT_EQ(grid.xmax, 1.0);

  // A model path whose parent is a file: the folder is named.
  args.out = dir_ / "corpus/s1/bad.lab/model.lumra";
  try {
    finish_train(args, corpus_, result, 3.0, Clock::now());
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "cannot create " + args.out.parent_path().string() + ": Not a directory (os error 20)");
  }
}

}  // namespace
}  // namespace lumra::test
