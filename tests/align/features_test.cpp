/*
 * Tests feature extraction for alignment: extract_features reads each utterance's audio through an
 * AudioSource, computes 13-column MFCC frames, and normalises them per speaker.
 * derive_stage_features then builds the delta, spliced-and-transformed and speaker-adapted forms
 * from those features. The helpers make minimal utterances and corpora and deterministic synthetic
 * audio, and `extract` fixes the delta options, the splice context and a quiet progress reporter.
 * The tests check the generated corpus when it exists, results that match bit for bit across
 * thread counts, how speaker names map to indices, how errors from audio and options propagate,
 * and the resampling and quantisation of the in-memory source.
 */
#include "align/features.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "../fixtures/corpus_fixture.h"
#include "audio/errors.h"
#include "base/error.h"
#include "base/log.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "train/pipeline/inmem.h"

namespace lumra::test {

using namespace lumra::align;
using train::in_memory_audio_source;

namespace {

using base::MatrixF;

// Builds an utterance with no words, which is enough for feature extraction since only the id,
// speaker and audio are read.
io::Utterance utterance(std::string id, std::string speaker, std::filesystem::path audio = {}) {
  io::Utterance u;
  u.id = std::move(id);
  u.speaker = std::move(speaker);
  u.audio_path = std::move(audio);
  return u;
}

// Copies the speaker list and each utterance's id, speaker and audio path from the generated
// corpus; transcripts are not needed here.
io::Corpus generated_io_corpus(const test::GeneratedCorpus& g) {
  io::Corpus c;
  c.speakers = g.speakers;
  for (const auto& u : g.utterances) c.utterances.push_back(utterance(u.id, u.speaker, u.audio));
  return c;
}

// Noise-like speech stand-in: a few tones with a random envelope, 16 kHz.
audio::Audio synthetic_audio(std::size_t samples, std::uint64_t seed) {
  // The same seed always gives the same samples, which lets separate extraction runs be compared
  // exactly.
  auto rng = base::Xoshiro256pp::from_seed(seed);
  audio::Audio a{std::vector<float>(samples), 16000};
  // The tone frequency depends on the seed, for example 250 Hz for seed 1 and 550 Hz for seed 7.
  // This gives different utterances different spectra.
  const double f = 200 + 50 * static_cast<double>(seed % 7);
  for (std::size_t i = 0; i < samples; ++i)
    a.samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * f * i / 16000.0) + 0.05 * rng.normal());
  return a;
}

// When no reporter is passed, a local quiet one is used. The two 3s are the left and right splice
// context, which later tests expect as splice_left 3 and a 91-wide spliced frame (13 × 7).
CorpusFeatures extract(const io::Corpus& corpus, const AudioSource& source, const ProgressReporter* reporter = nullptr,
                       kaldi::MfccOptions options = {}) {
  const ProgressReporter local(ProgressOptions{.quiet = true, .no_terminal = true});
  // The delta options are left at their defaults.
  return extract_features(corpus, options, kaldi::DeltaOptions{}, 3, 3, reporter ? *reporter : local, source);
}

TEST(ExtractFeatures, GeneratedCorpus) {
  const auto& generated = test::generated_corpus();
  // The generated corpus depends on the test environment, so the test is skipped rather than
  // failed when it is absent.
  if (!generated) GTEST_SKIP() << test::generated_corpus_skip_reason();
  const io::Corpus corpus = generated_io_corpus(*generated);
  const std::size_t n = corpus.utterances.size();

  base::log::CaptureLog log;
  const ProgressReporter reporter(ProgressOptions{.quiet = true, .no_terminal = true});
  CorpusFeatures f;
  {
    // The thread cap lasts only for this block, so the single-thread run below gets its own cap.
    const base::ThreadLimit limit(8);
    f = extract(corpus, load_utterance_audio, &reporter);
  }
  ASSERT_EQ(f.features.size(), n);
  EXPECT_EQ(f.num_speakers, 4u);
  EXPECT_EQ(f.cmvn.size(), 4u);
  EXPECT_EQ(f.fmllr.size(), 4u);
  EXPECT_EQ(f.frame_shift, 0.01f);
  EXPECT_EQ(f.splice_left, 3u);

  // One tick per utterance in the pass "mfcc".
  EXPECT_EQ(reporter.state()->done(), n);
  const auto view = reporter.state()->pass_view();
  EXPECT_EQ(view.pass, "mfcc");
  EXPECT_EQ(view.pass_units, n);
  EXPECT_EQ(view.pass_done, n);

  // Frame counts follow the 16 kHz length of each file, whatever its own rate.
  std::size_t frames = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& u = generated->utterances[i];
    const auto& m = f.features[i];
    EXPECT_EQ(m.cols(), 13u);
    // The speaker index is the position of the utterance's speaker name in the corpus's speaker
    // list.
    EXPECT_EQ(f.speaker_of[i],
              static_cast<std::size_t>(std::find(corpus.speakers.begin(), corpus.speakers.end(), u.speaker) -
                                       corpus.speakers.begin()));
    const auto native = audio::load_audio(u.audio);
    EXPECT_EQ(native.sample_rate, u.rate);
    // Ceiling of the sample count after resampling to 16 kHz. For example, 22050 samples at 22050
    // Hz give 16000 samples.
    const std::size_t samples_16k = (native.samples.size() * 16000 + u.rate - 1) / u.rate;
    // Frames are the 16 kHz sample count divided by 160 (10 ms), rounded to nearest. So 16000
    // samples give (16000 + 80) / 160 = 100 frames.
    EXPECT_EQ(m.rows(), (samples_16k + 80) / 160) << u.id;
    frames += m.rows();
  }
  const auto events = log.find("features extracted");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("utterances"), std::to_string(n));
  EXPECT_EQ(events[0].field("frames"), std::to_string(frames));

  // Per-speaker means are zero after normalisation.
  for (std::size_t s = 0; s < 4; ++s) {
    std::vector<double> sum(13, 0.0);
    double count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (f.speaker_of[i] != s) continue;
      for (std::size_t t = 0; t < f.features[i].rows(); ++t)
        for (std::size_t d = 0; d < 13; ++d) sum[d] += f.features[i](t, d);
      count += static_cast<double>(f.features[i].rows());
    }
    // Each speaker's CMVN record counts exactly that speaker's frames.
    EXPECT_EQ(count, f.cmvn[s].count);
    // After normalisation each dimension's mean over a speaker's frames is zero, within float
    // rounding.
    for (std::size_t d = 0; d < 13; ++d) EXPECT_NEAR(sum[d] / count, 0.0, 1e-4) << "speaker " << s << " dim " << d;
  }

  // The same bits on one thread.
  CorpusFeatures single;
  {
    const base::ThreadLimit limit(1);
    single = extract(corpus, load_utterance_audio);
  }
  // Exact equality, not a tolerance: extraction must not depend on how work is split across
  // threads.
  EXPECT_EQ(single.features, f.features);
  for (std::size_t s = 0; s < 4; ++s) EXPECT_EQ(single.cmvn[s].sum, f.cmvn[s].sum);
}

// Needs no speech: synthetic audio for every utterance but one, whose file is missing.
TEST(ExtractFeatures, StopsAtTheFirstAudioError) {
  io::Corpus corpus;
  corpus.speakers = {"A", "B"};
  std::vector<audio::Audio> audios;
  for (std::size_t i = 0; i < 8; ++i) {
    corpus.utterances.push_back(utterance("u" + std::to_string(i), i % 2 ? "B" : "A"));
    audios.push_back(synthetic_audio(4000, i + 1));
  }
  const auto missing = std::filesystem::path("/nonexistent-lumra") / "gone.wav";
  corpus.utterances[3].audio_path = missing;
  // The expected message wraps the file-open error with the utterance context.
  const std::string expected = "reading audio for utterance u3: failed to open audio file " + missing.string() +
                               ": No such file or directory (os error 2)";

  // With one thread, reads happen in order, so extraction must stop at u3 rather than go on to
  // read the remaining utterances.
  const base::ThreadLimit limit(1);
  std::atomic<int> calls{0};
  const AudioSource in_memory = in_memory_audio_source(audios);
  // Counts every read. An utterance with no path uses the in-memory audio; only u3 has a path, and
  // that file does not exist.
  const AudioSource counting = [&](std::size_t i, const io::Utterance& u) {
    ++calls;
    return u.audio_path.empty() ? in_memory(i, u) : load_utterance_audio(i, u);
  };
  const ProgressReporter reporter(ProgressOptions{.quiet = true, .no_terminal = true});
  try {
    extract(corpus, counting, &reporter);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), expected);
    EXPECT_NE(e.root_as<audio::AudioError>(), nullptr);
  }
  // Fewer reads than utterances shows that extraction stopped at the error.
  EXPECT_LT(calls.load(), static_cast<int>(corpus.utterances.size()));
  // Each successful read ticks progress once, and the failing read does not, so ticks are one
  // fewer than calls.
  EXPECT_EQ(reporter.state()->done(), static_cast<std::uint64_t>(calls.load() - 1));
}

TEST(ExtractFeatures, SpeakersAndStatistics) {
  // Utterances of 100, 150 and 250 frames; the third names a speaker that is not listed.
  io::Corpus corpus;
  corpus.speakers = {"A", "B", "A"};  // "A" listed twice: its later position counts
  corpus.utterances = {utterance("u0", "A"), utterance("u1", "B"), utterance("u2", "nobody")};
  // 16000, 24000 and 40000 samples give (n + 80) / 160 = 100, 150 and 250 frames.
  const std::vector<audio::Audio> audios = {synthetic_audio(16000, 1), synthetic_audio(24000, 2),
                                            synthetic_audio(40000, 3)};
  base::log::CaptureLog log;
  const CorpusFeatures f = extract(corpus, in_memory_audio_source(audios));
  // u0's "A" takes index 2 from the later entry of the repeated name, and "B" is 1. The unlisted
  // "nobody" falls to index 0.
  EXPECT_EQ(f.speaker_of, (std::vector<std::size_t>{2, 1, 0}));
  EXPECT_EQ(f.num_speakers, 3u);
  // The index-2 record holds u0's 100 frames, and record 0 holds only the unlisted speaker's 250
  // frames.
  EXPECT_EQ(f.cmvn[2].count, 100.0);
  EXPECT_EQ(f.cmvn[1].count, 150.0);
  EXPECT_EQ(f.cmvn[0].count, 250.0);
  const auto events = log.find("features extracted", base::log::Level::Debug);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "lumra_train::pipeline::features");
  EXPECT_EQ(events[0].field("utterances"), "3");
  EXPECT_EQ(events[0].field("frames"), "500");
  // 100 + 150 + 250 = 500 frames at 10 ms each; an hour is 360000 such frames.
  EXPECT_EQ(events[0].field("hours"), fmt::format("{}", 500 / 360000.0));
  EXPECT_EQ(events[0].field("est_feature_ram_gb"), "0.000286");

  // Without speaker names: one record and one transform slot for everybody.
  io::Corpus anonymous;
  anonymous.utterances = {utterance("u0", "x"), utterance("u1", "y")};
  const CorpusFeatures g = extract(anonymous, in_memory_audio_source({audios[0], audios[1]}));
  EXPECT_EQ(g.num_speakers, 1u);
  EXPECT_EQ(g.fmllr.size(), 1u);
  EXPECT_EQ(g.cmvn[0].count, 250.0);

  // An empty corpus.
  const CorpusFeatures e = extract(io::Corpus{}, in_memory_audio_source(std::vector<audio::Audio>{}));
  EXPECT_TRUE(e.features.empty());
  EXPECT_EQ(e.cmvn.size(), 1u);
  EXPECT_EQ(e.cmvn[0].sum.size(), 13u);
}

// "long" gives (8000 + 80) / 160 = 50 frames. "tiny" and "short" give (50 + 80) / 160 = 0 and (60
// + 80) / 160 = 0 frames. Speaker B therefore ends up with no frames at all, which its
// normalisation refuses.
TEST(ExtractFeatures, Refusals) {
  io::Corpus corpus;
  corpus.speakers = {"A", "B"};
  corpus.utterances = {utterance("long", "A"), utterance("tiny", "B"), utterance("short", "A")};
  const std::vector<audio::Audio> audios = {synthetic_audio(8000, 1), synthetic_audio(50, 2), synthetic_audio(60, 3)};
  // Speaker B has no frame at all; A's short utterance is harmless.
  try {
    extract(corpus, in_memory_audio_source(audios));
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(),
              "normalizing the features of speaker B: insufficient stats for cepstral mean normalization: count = 0");
  }
  // Refused options stop before any audio is read.
  int calls = 0;
  // A zero frame shift is rejected while the options are checked, before the source is called even
  // once.
  kaldi::MfccOptions bad;
  bad.frame_shift_ms = 0;
  try {
    extract(
        corpus,
        [&](std::size_t, const io::Utterance&) {
          ++calls;
          return audio::Audio{};
        },
        nullptr, bad);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "frame shift must be positive");
  }
  EXPECT_EQ(calls, 0);
}

TEST(InMemorySource, ResamplesQuantisesAndNamesFailures) {
  // Audio 0 is one second at 22050 Hz and must become 16000 samples at 16 kHz. Audio 1 is already
  // at 16 kHz and tests quantisation. Audio 2, at a rate of 1 Hz, must fail to resample.
  const std::vector<audio::Audio> audios = {audio::Audio{std::vector<float>(22050, 0.3f), 22050},
                                            audio::Audio{{0.5f / 32768, -0.5f / 32768, 0.25f}, 16000},
                                            audio::Audio{std::vector<float>(70000, 0.0f), 1}};
  const AudioSource source = in_memory_audio_source(audios);
  const audio::Audio a = source(0, utterance("a", "s"));
  EXPECT_EQ(a.sample_rate, 16000u);
  EXPECT_EQ(a.samples.size(), 16000u);
  // Every output sample lies on the 1/32768 grid.
  for (float x : a.samples) EXPECT_EQ(x, std::round(x * 32768.0f) / 32768.0f);
  // Half-step values round away from zero to ±1/32768, while 0.25 already lies on the grid and is
  // kept.
  EXPECT_EQ(source(1, utterance("b", "s")).samples, (std::vector<float>{1.0f / 32768, -1.0f / 32768, 0.25f}));
  try {
    source(2, utterance("c", "s"));
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    // Only the prefix is checked, because the resampler's own message follows it.
    EXPECT_EQ(e.message().rfind("resampling audio for utterance c: resampling failed: ", 0), 0u) << e.message();
  }
  // Index 3 is past the end of the three audios and raises Fatal rather than an ordinary Error.
  EXPECT_THROW(source(3, utterance("d", "s")), base::Fatal);
}

TEST(StageFeatures, DerivedForms) {
  io::Corpus corpus;
  corpus.speakers = {"A", "B"};
  corpus.utterances = {utterance("u0", "A"), utterance("u1", "B"), utterance("u2", "A"), utterance("u3", "B")};
  const std::vector<audio::Audio> audios = {synthetic_audio(4000, 1), synthetic_audio(3000, 2),
                                            synthetic_audio(5000, 3), synthetic_audio(10, 4)};
  CorpusFeatures f = extract(corpus, in_memory_audio_source(audios));
  ASSERT_EQ(f.features[3].rows(), 0u);

  // The output follows this order, so element 0 holds utterance 2's features.
  const std::vector<std::size_t> order = {2, 0};
  const auto deltas = derive_stage_features(f, order, StageFeatures::deltas());
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(deltas[0], kaldi::compute_deltas(f.features[2], 2, 2));
  EXPECT_EQ(deltas[1], kaldi::compute_deltas(f.features[0], 2, 2));
  // 13 base columns plus first and second deltas give 39.
  EXPECT_EQ(deltas[0].cols(), 39u);

  // A transform as wide as the spliced frame (91 = 13 x 7).
  auto rng = base::Xoshiro256pp::from_seed(5);
  // The transform maps a spliced frame of 13 × (3 + 1 + 3) = 91 values to 40 columns.
  MatrixF lda(40, 91);
  for (float& v : lda.vec()) v = static_cast<float>(rng.normal());
  const std::vector<std::size_t> all = {0, 1, 2, 3};
  const auto spliced = derive_stage_features(f, all, StageFeatures::spliced(lda));
  EXPECT_EQ(spliced[1], kaldi::apply_transform(kaldi::SpliceFrames(f.features[1], 3, 3), lda));
  EXPECT_EQ(spliced[0].cols(), 40u);
  EXPECT_EQ(spliced[3].rows(), 0u);  // too short for a frame: empty in every form
  // The empty utterance still gets the transform's width, so all outputs share one column count.
  EXPECT_EQ(spliced[3].cols(), 40u);

  // Speaker A adapted, speaker B without a transform keeps the spliced features.
  MatrixF fmllr(40, 41);
  for (float& v : fmllr.vec()) v = static_cast<float>(rng.normal());
  // Slot 0 is speaker A, which owns utterances 0 and 2. Speaker B's slot stays without a
  // transform.
  f.fmllr[0] = fmllr;
  const auto adapted = derive_stage_features(f, all, StageFeatures::spliced_adapted(lda));
  EXPECT_EQ(adapted[0], kaldi::apply_transform(spliced[0], fmllr));
  EXPECT_EQ(adapted[2], kaldi::apply_transform(spliced[2], fmllr));
  EXPECT_EQ(adapted[1], spliced[1]);
  EXPECT_EQ(adapted[3].rows(), 0u);

  // 4 is past the last utterance index, so the request is refused with Fatal.
  const std::vector<std::size_t> outside = {4};
  EXPECT_THROW(derive_stage_features(f, outside, StageFeatures::deltas()), base::Fatal);
}

}  // namespace
}  // namespace lumra::test
