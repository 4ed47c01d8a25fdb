/*
 * Tests run_full_pass, which aligns every utterance of a corpus with a model bundle and returns
 * one optional set of intervals per utterance. An entry is absent when that utterance fails to
 * align or its audio cannot be read. A fixture built once per process trains a speaker-independent
 * bundle and a speaker-adapted bundle on the generated corpus, and `run` calls the pass under a
 * thread cap with default arguments. The tests check results identical across thread counts and
 * chunk sizes, the order in which silence options are resolved, millisecond refinement, the
 * adapted second pass and its fallback to first-pass alignments, failure counting and warnings,
 * unreadable audio, interrupts at several points, and an end-to-end accuracy score from written
 * TextGrids. Warnings are read from a captured log, and the aligned and failed summary is read
 * from a progress log written to a temporary file.
 */
#include "align/full_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "../fixtures/corpus_fixture.h"
#include "../fixtures/hand_model.h"
#include "align/chunk.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "base/parallel.h"
#include "console/log_file.h"
#include "io/textgrid.h"
#include "support/accuracy_report.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "train/pipeline/toy_model.h"

namespace lumra::align {
namespace {

using Results = std::vector<std::optional<io::UtteranceIntervals>>;

// The toy-model defaults are replaced by trained bundles when the fixture is built.
struct PassFixture {
  io::Corpus corpus;
  model::ModelBundle si = test::bundle_around(test::ToyModel().tm);
  model::ModelBundle sa = test::bundle_around(test::ToyModel().tm);
};

const PassFixture* fixture() {
  // The lambda inside a function-local static runs once, on first use, and the trained models are
  // reused by every test. A null result means the generated corpus is absent.
  static const std::unique_ptr<PassFixture> fx = []() -> std::unique_ptr<PassFixture> {
    const auto& generated = lumra::test::generated_corpus();
    if (!generated) return nullptr;
    auto f = std::make_unique<PassFixture>();
    f->corpus = io::Corpus::scan(generated->corpus, io::CorpusOptions{.dict = generated->dictionary});
    // A few iterations and Gaussians keep training short, while still giving models that align the
    // test corpus in the tests below.
    f->si = test::train_hand_model(f->corpus, load_utterance_audio, {.iterations = 3, .gaussians = 300});
    f->sa = test::train_hand_model(f->corpus, load_utterance_audio,
                                   {.iterations = 3, .gaussians = 300, .speaker_adapted = true});
    return f;
  }();
  return fx.get();
}

// Declares `f` in the calling test and skips the test when no fixture could be built.
#define REQUIRE_FIXTURE(f)          \
  const PassFixture* f = fixture(); \
  if (!f) GTEST_SKIP() << lumra::test::generated_corpus_skip_reason()

Results run(const io::Corpus& corpus, const model::ModelBundle& bundle, const FullPassOptions& options = {},
            std::size_t threads = 8, const AudioSource& audio = load_utterance_audio) {
  // The cap holds for the whole call and ends when `run` returns.
  const base::ThreadLimit limit(threads);
  return run_full_pass(corpus, bundle, nullptr, std::nullopt, options, audio);
}

// Collects the progress log of one call.
struct ProgressLog {
  test::TempDir dir;
  ProgressLog() { console::set_progress_log(dir / "progress.log"); }
  ~ProgressLog() { console::close_progress_log(); }
  std::string text() const { return test::read_bytes(dir / "progress.log"); }
};

// Returns the messages of Warn-level events only, in the order they were logged.
std::vector<std::string> warnings(const base::log::CaptureLog& log) {
  std::vector<std::string> out;
  for (const auto& e : log.events())
    if (e.level == base::log::Level::Warn) out.push_back(e.message);
  return out;
}

// Phone intervals tile [0, end) and every transcript word with a pronunciation
// has its interval, inside the utterance.
void expect_well_formed(const io::Utterance& u, const io::UtteranceIntervals& r, std::uint32_t min_length) {
  // Phones must start at 0, each be at least `min_length` long, and touch the next phone with no
  // gap or overlap.
  ASSERT_FALSE(r.phones.empty()) << u.id;
  EXPECT_EQ(r.phones.front().start, 0u) << u.id;
  for (std::size_t k = 0; k < r.phones.size(); ++k) {
    EXPECT_GE(r.phones[k].end, r.phones[k].start + min_length) << u.id;
    if (k + 1 < r.phones.size()) {
      EXPECT_EQ(r.phones[k].end, r.phones[k + 1].start) << u.id;
    }
  }
  // One word interval per transcript word, in transcript order, each non-empty and ending no later
  // than the last phone.
  EXPECT_EQ(r.words.size(), u.words.size()) << u.id;
  for (std::size_t w = 0; w < r.words.size(); ++w) {
    EXPECT_EQ(r.words[w].word, w) << u.id;
    EXPECT_LT(r.words[w].start, r.words[w].end) << u.id;
    EXPECT_LE(r.words[w].end, r.phones.back().end) << u.id;
  }
}

// No utterances means nothing is logged at all, not even a progress summary.
TEST(FullPass, EmptyCorpusReturnsAtOnce) {
  base::log::CaptureLog log;
  const ProgressLog progress;
  const model::ModelBundle bundle = test::bundle_around(test::ToyModel().tm);
  EXPECT_TRUE(run(io::Corpus{}, bundle).empty());
  EXPECT_TRUE(log.events().empty());
  EXPECT_EQ(progress.text(), "");
}

// The four silence values resolve one by one: the caller's override, else the
// model's learned value, else the model's graph option.
TEST(FullPass, SilenceValuesResolveInOrder) {
  model::ModelBundle bundle = test::bundle_around(test::ToyModel().tm);
  bundle.graph.silence_prob = 0.1f;
  bundle.graph.initial_silence_prob = 0.2f;
  bundle.graph.final_silence_correction = 0.3f;
  bundle.graph.final_non_silence_correction = 0.4f;
  // The self-loop scale is never overridden, so it checks that the other graph fields come from
  // the model.
  bundle.graph.self_loop_scale = 0.7f;
  const auto values = [](const kaldi::GraphOptions& g) {
    return std::vector<float>{g.silence_prob, g.initial_silence_prob, g.final_silence_correction,
                              g.final_non_silence_correction};
  };
  EXPECT_EQ(values(pass_graph_options(bundle, {})), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
  FullPassOptions options;
  options.initial_silence_prob = 0.9f;
  // Only the caller's initial silence value replaces the graph option; the other three keep the
  // model's graph values.
  EXPECT_EQ(values(pass_graph_options(bundle, options)), (std::vector<float>{0.1f, 0.9f, 0.3f, 0.4f}));
  // Learned pronunciation-probability values take over from the graph options for all four fields.
  bundle.pron_probs.emplace();
  bundle.pron_probs->silence_prob = 0.5f;
  bundle.pron_probs->initial_silence_prob = 0.6f;
  bundle.pron_probs->final_silence_correction = 0.7f;
  bundle.pron_probs->final_non_silence_correction = 0.8f;
  EXPECT_EQ(values(pass_graph_options(bundle, {})), (std::vector<float>{0.5f, 0.6f, 0.7f, 0.8f}));
  options.final_non_silence_correction = 1.5f;
  const kaldi::GraphOptions g = pass_graph_options(bundle, options);
  // The caller's overrides (0.9 and 1.5) still beat the learned values, and the remaining two come
  // from the learned ones.
  EXPECT_EQ(values(g), (std::vector<float>{0.5f, 0.9f, 0.7f, 1.5f}));
  EXPECT_EQ(g.self_loop_scale, 0.7f);  // everything else is the model's
}

TEST(FullPass, SpeakerIndependentModelAlignsTheCorpus) {
  REQUIRE_FIXTURE(f);
  base::log::CaptureLog log;
  const ProgressLog progress;
  const Results one = run(f->corpus, f->si, {}, 1);
  for (const auto& e : log.events()) {
    // Events that compare above Warn are skipped, and any other event fails the test with its
    // fields listed.
    if (e.level > base::log::Level::Warn) continue;
    std::string fields;
    for (const auto& field : e.fields) fields += " " + field.name + "=" + field.value;
    ADD_FAILURE() << "unexpected warning: " << e.message << fields;
  }
  ASSERT_EQ(one.size(), f->corpus.utterances.size());
  for (std::size_t i = 0; i < one.size(); ++i) {
    ASSERT_TRUE(one[i]) << f->corpus.utterances[i].id;
    EXPECT_EQ(one[i]->id, f->corpus.utterances[i].id);
    EXPECT_EQ(one[i]->frame_shift, 0.01f);
    expect_well_formed(f->corpus.utterances[i], *one[i], 1);
  }
  const std::string text = progress.text();
  // The generated corpus is expected to have 32 utterances, and all of them align.
  EXPECT_NE(text.find("32 aligned, 0 failed"), std::string::npos) << text;
  // A speaker-independent bundle runs no fMLLR pass.
  EXPECT_EQ(text.find("align (fmllr)"), std::string::npos) << text;

  // The same bytes with 8 threads, and with the pass cut into many chunks.
  EXPECT_EQ(run(f->corpus, f->si, {}, 8), one);
  ::setenv(kChunkFramesEnv, "700", 1);
  const Results chunked = run(f->corpus, f->si, {}, 8);
  ::unsetenv(kChunkFramesEnv);
  EXPECT_EQ(chunked, one);
}

TEST(FullPass, RefinementGivesMillisecondsNearTheFrameGrid) {
  REQUIRE_FIXTURE(f);
  const Results frames = run(f->corpus, f->si);
  // Boundaries may move up to 30 ms from the frame grid.
  const FullPassOptions options{.refine = RefineOptions{.max_shift_ms = 30}};
  const Results ms = run(f->corpus, f->si, options, 1);
  EXPECT_EQ(run(f->corpus, f->si, options, 8), ms);
  ASSERT_EQ(ms.size(), frames.size());
  std::size_t moved = 0, total = 0;
  for (std::size_t i = 0; i < ms.size(); ++i) {
    ASSERT_TRUE(ms[i]);
    // Refined output is in 1 ms units. Frame ends are multiplied by 10 (10 ms frames to 1 ms), so
    // the total length is unchanged.
    EXPECT_EQ(ms[i]->frame_shift, 0.001f);
    expect_well_formed(f->corpus.utterances[i], *ms[i], 1);
    ASSERT_EQ(ms[i]->phones.size(), frames[i]->phones.size());
    EXPECT_EQ(ms[i]->phones.back().end, frames[i]->phones.back().end * 10);
    for (std::size_t k = 0; k < ms[i]->phones.size(); ++k) {
      const auto grid = std::int64_t{frames[i]->phones[k].start} * 10;
      const auto t = std::int64_t{ms[i]->phones[k].start};
      EXPECT_EQ(ms[i]->phones[k].phone, frames[i]->phones[k].phone);
      // Each refined start must stay within a fixed window around its frame-grid time × 10, and
      // the phone sequence must be the same as before.
      EXPECT_GE(t, grid - 25);
      EXPECT_LE(t, grid + 35);
      moved += t != grid;
      ++total;
    }
  }
  // More than a quarter of starts must differ from the grid, so refinement cannot pass by
  // returning grid times.
  EXPECT_GT(moved, total / 4);  // refinement does move boundaries
}

TEST(FullPass, SpeakerAdaptedModelRealignsOnAdaptedFeatures) {
  REQUIRE_FIXTURE(f);
  base::log::CaptureLog log;
  const ProgressLog progress;
  const Results one = run(f->corpus, f->sa, {}, 1);
  ASSERT_EQ(one.size(), f->corpus.utterances.size());
  for (std::size_t i = 0; i < one.size(); ++i) {
    ASSERT_TRUE(one[i]);
    expect_well_formed(f->corpus.utterances[i], *one[i], 1);
  }
  const auto estimated = log.find("estimated fMLLR transforms");
  ASSERT_EQ(estimated.size(), 1u);
  // All four speakers of the generated corpus get a transform.
  EXPECT_EQ(estimated[0].field("speakers"), "4");
  EXPECT_EQ(estimated[0].field("adapted"), "4");
  const std::string text = progress.text();
  EXPECT_NE(text.find("align (fmllr)"), std::string::npos) << text;
  EXPECT_NE(text.find("32 aligned, 0 failed"), std::string::npos) << text;
  EXPECT_EQ(run(f->corpus, f->sa, {}, 8), one);
  // The adapted features lead to another alignment than the first pass's model.
  model::ModelBundle first_only = f->sa;
  first_only.am = *first_only.alignment_model;
  first_only.alignment_model.reset();
  EXPECT_NE(run(f->corpus, first_only), one);
}

// Ten utterances, two of them with a transcript far too long for their audio.
io::Corpus with_two_failures(const io::Corpus& corpus) {
  io::Corpus c = corpus;
  c.utterances.resize(10);
  for (const std::size_t i : {2u, 7u}) {
    auto& u = c.utterances[i];
    const auto words = u.words;
    const auto prons = u.prons;
    // Appends the original transcript 12 more times, making 13 copies in all, which is more words
    // than the audio has frames for.
    for (int r = 0; r < 12; ++r) {
      u.words.insert(u.words.end(), words.begin(), words.end());
      u.prons.insert(u.prons.end(), prons.begin(), prons.end());
    }
  }
  return c;
}

TEST(FullPass, FailuresAreCountedAndWarned) {
  REQUIRE_FIXTURE(f);
  const io::Corpus corpus = with_two_failures(f->corpus);
  // Each bundle gets a fresh log and progress file, so its warnings and counts are checked on
  // their own.
  for (const model::ModelBundle* bundle : {&f->si, &f->sa}) {
    base::log::CaptureLog log;
    const ProgressLog progress;
    const Results out = run(corpus, *bundle);
    ASSERT_EQ(out.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(out[i].has_value(), i != 2 && i != 7) << i;
    // One line that names both utterances and why they failed.
    std::vector<std::string> lines;
    for (const auto& w : warnings(log))
      if (w.find("failed to align") != std::string::npos) lines.push_back(w);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    // A single summary warning gives the failure count, the total, and each failed id followed by
    // its reason in parentheses.
    EXPECT_TRUE(lines[0].starts_with("2 of 10 utterances failed to align: ")) << lines[0];
    for (const std::size_t i : {2u, 7u})
      EXPECT_NE(lines[0].find(corpus.utterances[i].id + " ("), std::string::npos) << lines[0];
    EXPECT_NE(progress.text().find("8 aligned, 2 failed"), std::string::npos) << progress.text();
  }
  {  // no failure, no warning
    base::log::CaptureLog log;
    io::Corpus ten = f->corpus;
    ten.utterances.resize(10);
    run(ten, f->si);
    EXPECT_TRUE(warnings(log).empty());
  }
}

// The speaker-adapted fixture with an `am` that no speech fits, adapted or
// not (every speech Gaussian's mean three standard deviations away, in
// directions that alternate between pdfs and dimensions so that no affine
// transform brings them back), so that the adapted pass finds no alignment,
// with the retry beam too, where the speaker-independent first pass does.
model::ModelBundle with_unfitting_adapted_model(const model::ModelBundle& sa) {
  model::ModelBundle out = sa;
  // Silence pdfs are kept as they are, so only the speech Gaussians are moved.
  const std::vector<std::uint32_t> silence = out.transition_model.pdfs_for_phones(out.silence_phones);
  for (std::size_t pdf = 0; pdf < out.am.num_pdfs(); ++pdf) {
    if (std::find(silence.begin(), silence.end(), pdf) != silence.end()) continue;
    kaldi::DiagGmm& g = out.am.get_pdf_mut(pdf);
    base::MatrixF means = g.means();
    const base::MatrixF vars = g.variances();
    for (std::size_t r = 0; r < means.rows(); ++r)
      for (std::size_t c = 0; c < means.cols(); ++c)
        means(r, c) += ((pdf + c) % 2 ? 3.0f : -3.0f) * std::sqrt(vars(r, c));
    g.set_means_vars(means.view(), vars.view());
  }
  return out;
}

// An utterance the adapted pass cannot align keeps the first pass's
// alignment, named in one line, whether its speaker has a transform or not
// (one short utterance alone has too little audio for one); an utterance no
// pass aligns still fails. Same bytes at 1 and 8 threads.
TEST(FullPass, UtterancesTheAdaptedPassCannotAlignKeepTheFirstPassAlignment) {
  REQUIRE_FIXTURE(f);
  const model::ModelBundle sa = with_unfitting_adapted_model(f->sa);
  // This bundle runs only the first pass, and its output is what the fallback must reproduce.
  model::ModelBundle first_only = f->sa;
  first_only.am = *first_only.alignment_model;
  first_only.alignment_model.reset();
  io::Corpus alone = f->corpus;
  alone.utterances.resize(1);
  const io::Corpus ten = with_two_failures(f->corpus);
  // `adapted` is the expected transform count in the fMLLR event, and `failed` lists the
  // utterances that no pass aligns.
  struct Case {
    const char* what;
    const io::Corpus* corpus;
    std::string adapted;    // speakers with a transform
    std::string kept_line;  // how the warning starts
    std::vector<std::size_t> failed;
  };
  const Case cases[] = {
      {"one utterance alone",
       &alone,
       "0",
       "utterance " + alone.utterances[0].id +
           " aligned without a speaker transform: the speaker-adapted pass found no alignment (",
       {}},
      {"ten utterances, two that no pass aligns",
       &ten,
       "1",
       "8 utterances aligned without a speaker transform: the speaker-adapted pass found no alignment, so the "
       "speaker-independent pass's alignments are kept: " +
           ten.utterances[0].id + " (",
       {2, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The expected result is computed before the log is captured, so its warnings do not count.
    const Results want = run(*c.corpus, first_only);
    base::log::CaptureLog log;
    const ProgressLog progress;
    const Results out = run(*c.corpus, sa, {}, 1);
    const std::size_t n = c.corpus->utterances.size();
    ASSERT_EQ(out.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      const bool fails = std::find(c.failed.begin(), c.failed.end(), i) != c.failed.end();
      EXPECT_EQ(out[i].has_value(), !fails) << i;
      // Every entry, present or absent, must equal the first-pass-only result.
      EXPECT_EQ(out[i], want[i]) << i;
    }
    const auto estimated = log.find("estimated fMLLR transforms");
    ASSERT_EQ(estimated.size(), 1u);
    EXPECT_EQ(estimated[0].field("adapted"), c.adapted);
    std::vector<std::string> kept, failed;
    for (const auto& w : warnings(log)) {
      if (w.find("without a speaker transform") != std::string::npos) kept.push_back(w);
      if (w.find("failed to align") != std::string::npos) failed.push_back(w);
    }
    ASSERT_EQ(kept.size(), 1u) << ::testing::PrintToString(kept);
    EXPECT_TRUE(kept[0].starts_with(c.kept_line)) << kept[0];
    // The failure warning appears only when some utterance fails outright.
    EXPECT_EQ(failed.size(), c.failed.empty() ? 0u : 1u) << ::testing::PrintToString(failed);
    const std::string summary = fmt::format("{} aligned, {} failed", n - c.failed.size(), c.failed.size());
    EXPECT_NE(progress.text().find(summary), std::string::npos) << progress.text();
    EXPECT_EQ(run(*c.corpus, sa, {}, 8), out);
  }
}

// Ten utterances; 3 and 6 have audio that cannot be decoded and 8, of a speaker
// of its own, a file that does not exist. The rest align exactly as without
// them.
TEST(FullPass, UnreadableAudioIsSkippedAndCounted) {
  REQUIRE_FIXTURE(f);
  const test::TempDir dir;
  io::Corpus corpus = f->corpus;
  corpus.utterances.resize(10);
  // A RIFF header followed by junk, so the file opens but cannot be decoded.
  std::ofstream(dir / "noise.wav", std::ios::binary) << "RIFF\x10\0\0\0WAVEjunk";
  corpus.utterances[3].audio_path = dir / "noise.wav";
  corpus.utterances[6].audio_path = dir / "noise.wav";
  corpus.utterances[8].audio_path = dir / "missing.wav";
  // Moving utterance 8 to a speaker of its own means that speaker has no readable audio at all.
  corpus.utterances[8].speaker = "alone";
  corpus.speakers.push_back("alone");
  // The same corpus without the three bad utterances gives the expected alignments for the rest.
  io::Corpus readable = corpus;
  readable.utterances.clear();
  for (std::size_t i = 0; i < 10; ++i)
    if (i != 3 && i != 6 && i != 8) readable.utterances.push_back(corpus.utterances[i]);

  for (const model::ModelBundle* bundle : {&f->si, &f->sa}) {
    base::log::CaptureLog log;
    const ProgressLog progress;
    std::vector<UnreadableAudio> unreadable;
    // The extra output argument collects one record per unreadable utterance, holding its index
    // and its error.
    const Results out =
        run_full_pass(corpus, *bundle, nullptr, std::nullopt, {}, load_utterance_audio, nullptr, &unreadable);
    const Results expected = run(readable, *bundle);
    ASSERT_EQ(out.size(), 10u);
    // `k` walks the readable corpus's results while `i` walks the full corpus.
    for (std::size_t i = 0, k = 0; i < 10; ++i) {
      if (i == 3 || i == 6 || i == 8) {
        EXPECT_FALSE(out[i]) << i;
        continue;
      }
      EXPECT_EQ(out[i], expected[k++]) << i;
    }
    ASSERT_EQ(unreadable.size(), 3u);
    std::vector<std::string> skipped;
    for (const std::string& w : warnings(log))
      if (w.starts_with("skipping ")) skipped.push_back(w);
    ASSERT_EQ(skipped.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
      const io::Utterance& u = corpus.utterances[unreadable[k].utterance];
      EXPECT_EQ(unreadable[k].utterance, (std::array<std::size_t, 3>{3, 6, 8}[k]));
      // Each unreadable file gets its own "skipping" warning with its path and error, in utterance
      // order 3, 6, 8.
      EXPECT_EQ(skipped[k], "skipping " + u.audio_path.string() + ": " + unreadable[k].error.message());
      EXPECT_TRUE(unreadable[k].error.message().starts_with("reading audio for utterance " + u.id + ": failed to ") &&
                  unreadable[k].error.message().find(u.audio_path.string()) != std::string::npos)
          << unreadable[k].error.message();
    }
    // Unreadable utterances also count toward the summary of utterances that failed to align.
    EXPECT_TRUE(log.contains("3 of 10 utterances failed to align", base::log::Level::Warn));
    EXPECT_NE(progress.text().find("7 aligned, 3 failed"), std::string::npos) << progress.text();
  }

  // Nothing readable at all: every entry absent, and no error.
  io::Corpus none = corpus;
  none.utterances = {corpus.utterances[3], corpus.utterances[8]};
  for (const model::ModelBundle* bundle : {&f->si, &f->sa}) {
    const ProgressLog progress;
    // With nothing readable, even with refinement on, the pass returns two absent entries instead
    // of throwing.
    EXPECT_EQ(run(none, *bundle, {.refine = RefineOptions{}}), Results(2));
    EXPECT_NE(progress.text().find("0 aligned, 2 failed"), std::string::npos) << progress.text();
  }
}

// A Ctrl-C (the process-wide interrupt flag) set while the pass runs stops it
// before its next chunk.
TEST(FullPass, InterruptStopsThePass) {
  REQUIRE_FIXTURE(f);
  io::Corpus ten = f->corpus;
  ten.utterances.resize(10);
  // Raises the interrupt flag on every audio read, so the pass stops at its first check after
  // reading starts.
  const AudioSource interrupting = [](std::size_t i, const io::Utterance& u) {
    base::request_interrupt();
    return load_utterance_audio(i, u);
  };
  EXPECT_THROW(run(ten, f->si, {}, 8, interrupting), base::Interrupted);
  // The flag is process-wide and must be cleared, or the next run would stop at once.
  base::clear_interrupt();
  EXPECT_EQ(run(ten, f->si).size(), 10u);
}

// Records the messages of the events it sees and requests an interrupt at the
// first one with `trigger`, for its lifetime (it replaces the process's sink).
class InterruptAt : public base::log::Sink {
 public:
  explicit InterruptAt(std::string trigger) : trigger_(std::move(trigger)) {}
  void write(const base::log::Event& e) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(e.message);
    if (e.message == trigger_) base::request_interrupt();
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  const std::string trigger_;
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

// A stop requested inside a chunk (once its graphs are built) or inside
// refinement ends the pass there, with nothing returned: the chunk is not
// aligned to its end, and refinement reads no further utterance.
TEST(FullPass, InterruptInsideAChunkOrRefinementStopsThePass) {
  REQUIRE_FIXTURE(f);
  io::Corpus ten = f->corpus;
  ten.utterances.resize(10);
  {
    const auto sink = std::make_shared<InterruptAt>("graphs built");
    // The debug filter lets the debug-level "graphs built" event reach the sink.
    base::log::install(sink, base::log::Filter::parse("debug"));
    EXPECT_THROW(run(ten, f->si, {}, 1), base::Interrupted);
    base::log::uninstall();
    base::clear_interrupt();
    const auto messages = sink->messages();
    const auto at = std::find(messages.begin(), messages.end(), "graphs built");
    ASSERT_NE(at, messages.end());
    // No "align_batch phases" event after the trigger shows the chunk stopped before finishing its
    // alignment.
    EXPECT_EQ(std::find(at, messages.end(), "align_batch phases"), messages.end());
  }
  for (const model::ModelBundle* bundle : {&f->si, &f->sa}) {
    std::atomic<std::size_t> reads{0};
    const AudioSource interrupting = [&](std::size_t i, const io::Utterance& u) {
      // The first pass reads each of the ten utterances once, so read 11 is refinement's first.
      if (++reads == ten.utterances.size() + 1) base::request_interrupt();  // the first read of refinement
      return load_utterance_audio(i, u);
    };
    EXPECT_THROW(run(ten, *bundle, {.refine = RefineOptions{}}, 1, interrupting), base::Interrupted);
    base::clear_interrupt();
    // Exactly eleven reads: after the interrupt, refinement reads no further utterance.
    EXPECT_EQ(reads.load(), ten.utterances.size() + 1);
  }
}

// Audio that can no longer be read at refinement: the utterance has no output, is
// counted as failed and is warned about by name with the error.
TEST(FullPass, RefinementAudioErrorsAreCounted) {
  REQUIRE_FIXTURE(f);
  io::Corpus corpus = f->corpus;
  corpus.utterances.resize(10);
  std::mutex mutex;
  std::map<std::size_t, int> calls;
  const AudioSource flaky = [&](std::size_t i, const io::Utterance& u) {
    {
      std::lock_guard lock(mutex);
      // The first read of utterance 4 belongs to the alignment pass and succeeds. The second read,
      // at refinement, throws with the same context that load_utterance_audio adds.
      if (++calls[i] == 2 && i == 4)
        throw base::Error("the file went away").add_context("reading audio for utterance " + u.id);
    }
    return load_utterance_audio(i, u);
  };
  base::log::CaptureLog log;
  const ProgressLog progress;
  const Results out = run(corpus, f->si, {.refine = RefineOptions{}}, 8, flaky);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(out[i].has_value(), i != 4) << i;
  const std::string id = corpus.utterances[4].id;
  // The refinement failure must be the only warning, naming the utterance and giving the error
  // with its context.
  EXPECT_EQ(warnings(log), (std::vector<std::string>{"boundary refinement could not read the audio of utterance " + id +
                                                     ": reading audio for utterance " + id + ": the file went away"}));
  EXPECT_NE(progress.text().find("9 aligned, 1 failed"), std::string::npos) << progress.text();
}

// The accuracy tools end to end on the test corpus: espeak-ng's reference
// boundaries are there, and bench/accuracy.py reads the TextGrids of a pass.
TEST(FullPass, ReferenceBoundariesScoreTheTextGridsOfAPass) {
  REQUIRE_FIXTURE(f);
  const auto& generated = lumra::test::generated_corpus();
  // The reference boundaries come from the generated corpus; if they are missing, the test fails
  // with a hint instead of being skipped.
  ASSERT_TRUE(generated->reference) << "no reference boundaries: is libespeak-ng installed?";
  std::ifstream in(*generated->reference);
  std::size_t lines = 0;
  // Counts reference lines that are neither empty nor comments starting with '#'.
  for (std::string line; std::getline(in, line);) lines += !line.empty() && line[0] != '#';
  EXPECT_GT(lines, 300u);

  const test::TempDir dir;
  const Results out = run(f->corpus, f->si, {.refine = RefineOptions{}});
  for (std::size_t i = 0; i < out.size(); ++i) {
    ASSERT_TRUE(out[i]);
    const auto& u = f->corpus.utterances[i];
    // The TextGrid length is the last phone's end times the frame shift, in seconds.
    io::TextGrid::from_alignment(*out[i], f->si.phones.symbols(), u.words,
                                 out[i]->phones.back().end * double(out[i]->frame_shift))
        .write(dir / (u.id + ".TextGrid"));
  }
  const test::AccuracyReport report = test::run_accuracy_report(*generated->reference, dir.path());
  ASSERT_EQ(report.status, 0) << report.text;
  const std::string& text = report.text;
  const auto result = nlohmann::json::parse(text);
  EXPECT_EQ(result["reference_boundaries"].get<std::size_t>(), lines);
  EXPECT_EQ(result["utterances_without_textgrid"].get<std::size_t>(), 0u);
  // At least half of the reference boundaries must be matched.
  EXPECT_GT(result["matched"].get<std::size_t>(), lines / 2);
}

TEST(FullPass, BoostMustBePositive) {
  REQUIRE_FIXTURE(f);
  io::Corpus corpus = f->corpus;
  corpus.utterances.resize(2);
  try {
    // A zero boost is rejected with an error, and no result is returned.
    run(corpus, f->si, {.boost_silence = 0.0f});
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "boost_silence must be positive and finite");
  }
}

}  // namespace
}  // namespace lumra::align
