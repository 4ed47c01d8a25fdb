#include "train/stages/mono.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../train_fixture.h"
#include "align/full_pass.h"
#include "base/log.h"
#include "base/rng.h"
#include "io/textgrid.h"
#include "model/model_file/model_file.h"
#include "support/accuracy_report.h"
#include "support/temp_dir.h"
#include "train/run.h"

namespace lumra::test {
namespace {

using namespace lumra::align;
using namespace lumra::train;

using Ids = std::vector<std::uint32_t>;

// What the small monophone schedule must reach on the generated test corpus
// (1.5 minutes, too little for a flat start to settle fully): a share of the
// reference boundaries within 20 ms (measured 0.757), and no vowel at least
// half under an aligned silence (measured none of 286). A flat start that put
// a silence after every word taught the silence model the speech around word
// boundaries, and it then took utterance-final vowels: 14 of them, 0.61.
// Silences inserted at word boundaries where the reference has none stay
// rare (measured 1 of 234 boundaries).
constexpr double kMonoWithin20MsFloor = 0.70;
constexpr std::size_t kMonoSilencedVowelsCap = 0;
constexpr double kMonoInsertedSilenceCap = 0.01;

base::SymbolTable table(const std::vector<std::string>& symbols) {
  base::SymbolTable t;
  for (const auto& s : symbols) t.add(s);
  return t;
}

TEST(MonoPhoneSets, GroupByBaseNameOrSeparate) {
  const auto phones = table({"<eps>", "sil", "spn", "B_B", "AA1_E", "AA1_B", "B_S", "AA1_I", "AA1_S", "B", "X_"});
  // Sets by base name, byte-wise: "AA1" < "B" < "X_" < "sil" < "spn".
  EXPECT_EQ(mono_phone_sets(phones, true), (std::vector<Ids>{{4, 5, 7, 8}, {3, 6, 9}, {10}, {1}, {2}}));
  std::vector<Ids> separate;
  for (std::uint32_t p = 1; p < phones.size(); ++p) separate.push_back({p});
  EXPECT_EQ(mono_phone_sets(phones, false), separate);
  // A one-character symbol keeps its name.
  EXPECT_EQ(mono_phone_sets(table({"<eps>", "_"}), true), (std::vector<Ids>{{1}}));
}

TEST(MonoTopology, EntriesAndCountErrors) {
  const auto phones = table({"<eps>", "sil", "spn", "a", "b"});
  const Ids silence = {1, 2};
  const kaldi::Topology topo = mono_topology(phones, silence, 5, 3);
  ASSERT_EQ(topo.entries.size(), 2u);
  EXPECT_EQ(topo.entries[0].phones, silence);
  EXPECT_EQ(topo.entries[0].states.size(), 6u);
  EXPECT_EQ(topo.entries[1].phones, (Ids{3, 4}));
  EXPECT_EQ(topo.entries[1].states.size(), 4u);

  struct Case {
    std::uint64_t sil, nonsil;
    std::string message;
  };
  for (const Case& c : {Case{1, 3, "silence topology needs >= 2 states"},
                        Case{5, 0, "non-silence topology needs >= 1 emitting state"}}) {
    try {
      mono_topology(phones, silence, c.sil, c.nonsil);
      ADD_FAILURE() << c.message;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // Without non-silence phones the count of their entry is not checked.
  EXPECT_EQ(mono_topology(table({"<eps>", "sil", "spn"}), silence, 5, 0).entries.size(), 1u);
}

struct IterationRow {
  std::uint64_t iteration = 0;
  double loglike = 0.0;
  std::uint64_t gaussians = 0;
  std::uint64_t failed = 0;
};

std::vector<IterationRow> iteration_rows(const base::log::CaptureLog& log) {
  std::vector<IterationRow> rows;
  for (const auto& e : log.find("iteration complete")) {
    if (e.field("stage") != "mono") continue;
    rows.push_back({std::stoull(e.field("iteration").value()), std::stod(e.field("loglike_per_frame").value()),
                    std::stoull(e.field("gaussians").value()), std::stoull(e.field("failed").value())});
  }
  return rows;
}

// Synthetic data with a known segmentation: every (phone, HMM state) emits
// frames around its own mean. A flat start must find the segmentation again.
struct SyntheticCorpus {
  io::Corpus corpus;
  CorpusFeatures features;
  // Per utterance, the frames at which each phone (silence included) starts.
  std::vector<std::vector<std::size_t>> starts;
};

SyntheticCorpus synthetic_corpus(std::size_t utterances) {
  constexpr std::size_t kDim = 13;
  constexpr std::uint32_t kPhones = 8;  // ids 3 .. 10 after sil (1) and spn (2)
  auto rng = base::Xoshiro256pp::from_seed(11);
  SyntheticCorpus s;
  s.corpus.phones.add("<eps>");
  s.corpus.phones.add("sil");
  s.corpus.phones.add("spn");
  for (std::uint32_t p = 0; p < kPhones; ++p) s.corpus.phones.add(std::string(1, static_cast<char>('a' + p)));
  s.corpus.silence_phones = {1, 2};
  s.corpus.speakers = {"one", "two"};
  // Words of two to four phones.
  std::vector<std::vector<std::uint32_t>> lexicon;
  for (int w = 0; w < 12; ++w) {
    std::vector<std::uint32_t> phones(2 + rng.next() % 3);
    for (auto& p : phones) p = 3 + static_cast<std::uint32_t>(rng.next() % kPhones);
    lexicon.push_back(phones);
  }
  // Means per (phone, state); silence has one mean for all its states. The
  // first coefficient is the level, as c0 is: silence's lies some 40 dB below
  // speech's (the flat start takes silence from the frames quieter than
  // speech).
  std::vector<std::vector<float>> means(3 * (kPhones + 3), std::vector<float>(kDim));
  for (auto& m : means)
    for (auto& v : m) v = static_cast<float>(4.0 * rng.normal());
  means[0][0] -= 45.0f;
  s.features.num_speakers = 2;
  for (std::size_t u = 0; u < utterances; ++u) {
    io::Utterance utt;
    utt.id = "u" + std::to_string(u);
    utt.speaker = s.corpus.speakers[u % 2];
    std::vector<std::vector<float>> frames;
    std::vector<std::size_t> starts;
    auto emit = [&](std::size_t mean, std::size_t n) {
      for (std::size_t k = 0; k < n; ++k) {
        std::vector<float> row(kDim);
        for (std::size_t d = 0; d < kDim; ++d) row[d] = means[mean][d] + static_cast<float>(rng.normal());
        frames.push_back(std::move(row));
      }
    };
    auto silence = [&](std::size_t n) {
      starts.push_back(frames.size());
      emit(0, n);
    };
    silence(15 + rng.next() % 10);
    const std::size_t words = 3 + rng.next() % 3;
    for (std::size_t w = 0; w < words; ++w) {
      const auto& phones = lexicon[rng.next() % lexicon.size()];
      utt.words.push_back("w");
      io::WordPronunciation pron;
      pron.phones = phones;
      utt.prons.push_back({pron});
      for (const std::uint32_t p : phones) {
        starts.push_back(frames.size());
        emit(3 * p, 1);
        emit(3 * p + 1, 4 + rng.next() % 8);
        emit(3 * p + 2, 1);
      }
      if (w + 1 < words && rng.next() % 3 == 0) silence(8 + rng.next() % 10);
    }
    silence(15 + rng.next() % 10);
    base::MatrixF m(frames.size(), kDim);
    for (std::size_t t = 0; t < frames.size(); ++t)
      for (std::size_t d = 0; d < kDim; ++d) m(t, d) = frames[t][d];
    s.features.features.push_back(std::move(m));
    s.features.speaker_of.push_back(u % 2);
    s.starts.push_back(std::move(starts));
    s.corpus.utterances.push_back(std::move(utt));
  }
  s.features.cmvn.assign(2, kaldi::CmvnStats::zeros(kDim));
  s.features.fmllr.assign(2, std::nullopt);
  return s;
}

// The frames at which a phone instance starts in an alignment (a silence run
// counts once).
std::vector<std::size_t> phone_starts(const kaldi::AlignResult& r, const kaldi::TransitionModel& tm) {
  std::vector<std::size_t> starts;
  std::uint32_t prev_phone = 0;
  std::size_t prev_state = 0;
  for (std::size_t t = 0; t < r.alignment.size(); ++t) {
    const std::uint32_t phone = tm.transition_id_to_phone(r.alignment[t]);
    const std::size_t state = tm.transition_id_to_hmm_state(r.alignment[t]);
    if (t == 0 || phone != prev_phone || (phone > 2 && state < prev_state)) starts.push_back(t);
    prev_phone = phone;
    prev_state = state;
  }
  return starts;
}

TEST(TrainMono, FlatStartFindsAKnownSegmentation) {
  SyntheticCorpus s = synthetic_corpus(60);
  TrainConfig config = small_mono_config();
  config.graph.position_dependent = false;
  config.mono.max_gaussians = 60;
  const ProgressReporter reporter(quiet_progress());
  TrainState state(s.corpus, config, std::move(s.features), &reporter);
  base::log::CaptureLog log(training_log_filter());
  const StageResult result = train_mono(state, config.mono);
  const auto& tm = state.require_model().transition_model;
  std::size_t exact = 0, near = 0, total = 0;
  for (std::size_t k = 0; k < result.subset.size(); ++k) {
    ASSERT_TRUE(result.alignments[k]) << k;
    const auto found = phone_starts(*result.alignments[k], tm);
    const auto& truth = s.starts[result.subset[k]];
    for (std::size_t i = 1; i < truth.size(); ++i) {
      std::size_t best = SIZE_MAX;
      for (const std::size_t f : found) best = std::min(best, f > truth[i] ? f - truth[i] : truth[i] - f);
      exact += best == 0;
      near += best <= 2;
      ++total;
    }
  }
  // Speakers alternate in the utterance list, so chunks are not runs of it.
  EXPECT_GE(exact, total * 85 / 100);
  EXPECT_GE(near, total * 97 / 100);
}

// The flat start's path has silence at the utterance's edges and, unless the
// configuration makes it compulsory, none between words (a silence after every
// word would train the silence model on the frames around word boundaries), and
// it takes each word's first pronunciation, whatever the graph's arc order.
TEST(TrainMono, FlatStartPutsSilenceAtTheEdgesOnly) {
  struct Case {
    float silence_prob;
    bool trailing;  // a silence run ends every utterance
    bool between;   // some utterance has silence between words
  };
  for (const Case c : {Case{0.5f, true, false}, Case{0.0f, false, false}, Case{1.0f, true, true}}) {
    SCOPED_TRACE(c.silence_prob);
    SyntheticCorpus s = synthetic_corpus(12);
    std::vector<Ids> expected;  // per utterance, the phones of the first pronunciations
    for (io::Utterance& u : s.corpus.utterances) {
      expected.emplace_back();
      for (auto& prons : u.prons) {
        const Ids& phones = prons[0].phones;
        expected.back().insert(expected.back().end(), phones.begin(), phones.end());
        io::WordPronunciation variant;
        variant.phones = {phones.back() == 3 ? 4u : 3u};
        variant.phones.insert(variant.phones.end(), phones.begin(), phones.end());
        prons.push_back(variant);
      }
    }
    TrainConfig config = small_mono_config();
    config.graph.position_dependent = false;
    config.graph.silence_prob = c.silence_prob;
    config.mono.num_iterations = 0;  // the equal alignments come back as they are
    const ProgressReporter reporter(quiet_progress());
    TrainState state(s.corpus, config, std::move(s.features), &reporter);
    base::log::CaptureLog log(training_log_filter());
    const StageResult result = train_mono(state, config.mono);
    const auto& tm = state.require_model().transition_model;
    bool between = false;
    for (std::size_t k = 0; k < result.subset.size(); ++k) {
      ASSERT_TRUE(result.alignments[k]) << k;
      const auto& ali = result.alignments[k]->alignment;
      auto silent = [&](std::size_t t) { return tm.transition_id_to_phone(ali[t]) == 1; };
      std::size_t first = 0, last = ali.size();
      while (first < last && silent(first)) ++first;
      while (last > first && silent(last - 1)) --last;
      EXPECT_GT(first, 0u) << k;
      EXPECT_EQ(last < ali.size(), c.trailing) << k;
      Ids phones;
      for (const std::size_t t : phone_starts(*result.alignments[k], tm))
        if (!silent(t))
          phones.push_back(tm.transition_id_to_phone(ali[t]));
        else
          between = between || (t > first && t < last);
      EXPECT_EQ(phones, expected[result.subset[k]]) << k;
    }
    EXPECT_EQ(between, c.between);
  }
}

// Flat start on the generated corpus: the likelihood rises, the Gaussian count
// follows the mix-up target, and the model aligns the corpus.
TEST(TrainMono, FlatStartLearnsTheCorpus) {
  REQUIRE_GENERATED_CORPUS(corpus);
  const TrainConfig config = small_mono_config();
  base::log::CaptureLog log(training_log_filter());
  TrainOptions options;
  options.progress = quiet_progress();
  options.align_at_end = true;
  const TrainOutput out = run_training(*corpus, config, nullptr, std::nullopt, options);

  const auto init = log.find("initialized monophone model");
  ASSERT_EQ(init.size(), 1u);
  const std::uint64_t pdfs = std::stoull(init[0].field("pdfs").value());
  EXPECT_EQ(init[0].field("gauss"), init[0].field("pdfs"));

  const auto rows = iteration_rows(log);
  ASSERT_EQ(rows.size(), config.mono.num_iterations + 1);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].iteration, i);
  // The first update keeps one Gaussian per pdf (no mixing up).
  EXPECT_EQ(rows[0].gaussians, pdfs);
  // The likelihood rises: realignment and mixing up both help.
  for (std::size_t i = 1; i < rows.size(); ++i)
    EXPECT_GT(rows[i].loglike, rows[i - 1].loglike - 0.02) << "iteration " << i;
  EXPECT_GT(rows.back().loglike, rows[1].loglike + 1.0);
  EXPECT_GT(rows[1].loglike, rows[0].loglike);

  // Targets: g0 over iterations 1 .. max_iter_inc + 1, growing by the increment,
  // then kept. The count follows its target (per-pdf shares are rounded, so it
  // may miss it slightly) until the minimum count holds pdfs back: on this
  // small corpus it then stays short, the stage says so in one line, and the
  // count never falls back.
  const std::uint64_t g0 = rows[0].gaussians;
  const std::uint64_t inc_iters = config.mono.num_iterations - 10;
  const std::uint64_t increment = (config.mono.max_gaussians - g0) / inc_iters;
  bool short_of_target = false;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const std::uint64_t target = g0 + std::min<std::uint64_t>(i - 1, inc_iters) * increment;
    EXPECT_LE(rows[i].gaussians, target + target / 20) << "iteration " << i;
    if (i <= 2) {
      EXPECT_GE(rows[i].gaussians, target - target / 20) << "iteration " << i;
    }
    EXPECT_GE(rows[i].gaussians, rows[i - 1].gaussians) << "iteration " << i;
    short_of_target |= rows[i].gaussians < target - target / 20;
  }
  std::size_t short_lines = 0;
  for (const auto& e : log.events()) short_lines += e.message.rfind("mono: could not split up to target", 0) == 0;
  EXPECT_EQ(short_lines, short_of_target ? 1u : 0u);
  EXPECT_EQ(out.bundle.am.num_gauss(), rows.back().gaussians);

  // Every utterance aligns in the end, with its own id.
  ASSERT_EQ(out.alignments.size(), corpus->utterances.size());
  for (std::size_t i = 0; i < out.alignments.size(); ++i) EXPECT_EQ(out.alignments[i].id, corpus->utterances[i].id);
}

// The phones an alignment passes (repeats collapsed, silence left out) and the
// phones of the pronunciations it chose.
std::pair<Ids, Ids> aligned_and_expected_phones(const kaldi::AlignResult& r, const io::Utterance& u,
                                                const kaldi::TransitionModel& tm, const Ids& silence) {
  auto push = [&](Ids& out, std::uint32_t p) {
    if (std::find(silence.begin(), silence.end(), p) != silence.end()) return;
    if (out.empty() || out.back() != p) out.push_back(p);
  };
  Ids aligned, expected;
  for (const std::uint32_t id : r.alignment) push(aligned, tm.transition_id_to_phone(id));
  for (std::size_t k = 0; k < r.words.size(); ++k)
    for (const std::uint32_t p : u.prons.at(r.words[k]).at(static_cast<std::size_t>(r.prons.at(k))).phones)
      push(expected, p);
  return {aligned, expected};
}

// Speakers interleaved in the utterance list and chunks of a few utterances:
// every utterance is still aligned against its own graph.
TEST(TrainMono, InterleavedSpeakersAlignWithTheirOwnGraphs) {
  REQUIRE_GENERATED_CORPUS(generated);
  io::Corpus corpus = *generated;
  // Round-robin over the speakers: a1 b1 c1 d1 a2 b2 ...
  std::map<std::string, std::vector<io::Utterance>> by_speaker;
  for (const auto& u : corpus.utterances) by_speaker[u.speaker].push_back(u);
  corpus.utterances.clear();
  for (std::size_t k = 0;; ++k) {
    bool any = false;
    for (auto& [speaker, list] : by_speaker)
      if (k < list.size()) {
        corpus.utterances.push_back(list[k]);
        any = true;
      }
    if (!any) break;
  }
  ASSERT_NE(corpus.utterances[0].speaker, corpus.utterances[1].speaker);

  TrainConfig config = small_mono_config();
  config.chunk_frames = 1500;  // a handful of utterances per chunk
  base::log::CaptureLog log(training_log_filter());
  TrainOptions options;
  options.progress = quiet_progress();
  options.align_at_end = true;
  const TrainOutput out = run_training(corpus, config, nullptr, std::nullopt, options);

  // A model this small may leave an utterance unaligned; the others must each
  // follow their own transcript.
  EXPECT_GE(out.alignments.size(), corpus.utterances.size() - 1);
  std::map<std::string, const io::Utterance*> by_id;
  for (const auto& u : corpus.utterances) by_id[u.id] = &u;
  for (const auto& r : out.alignments) {
    const io::Utterance& u = *by_id.at(r.id);
    std::vector<std::uint32_t> words(u.words.size());
    for (std::uint32_t w = 0; w < words.size(); ++w) words[w] = w;
    EXPECT_EQ(r.words, words) << r.id;
    const auto [aligned, expected] =
        aligned_and_expected_phones(r, u, out.bundle.transition_model, corpus.silence_phones);
    EXPECT_EQ(aligned, expected) << r.id;
  }
  // Several chunks really were used.
  bool several = false;
  for (const auto& e : log.find("split pass into chunks"))
    if (e.field("chunks") != "1") several = true;
  EXPECT_TRUE(several);
}

TEST(TrainMono, EqualAlignmentFailingEverywhereIsAnError) {
  REQUIRE_GENERATED_CORPUS(generated);
  io::Corpus corpus = *generated;
  // Transcripts far too long for their audio.
  for (auto& u : corpus.utterances)
    for (int k = 0; k < 6; ++k) {
      const auto words = u.words;
      const auto prons = u.prons;
      u.words.insert(u.words.end(), words.begin(), words.end());
      u.prons.insert(u.prons.end(), prons.begin(), prons.end());
    }
  base::log::CaptureLog log(training_log_filter());
  TrainOptions options;
  options.progress = quiet_progress();
  try {
    run_training(corpus, small_mono_config(), nullptr, std::nullopt, options);
    ADD_FAILURE() << "trained";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "equal alignment failed for every utterance; check the lexicon and audio lengths");
  }
}

// Trains the small monophone schedule on `corpus` and aligns it with the
// model; returns bench/accuracy.py's figures against `reference` (JSON), after
// checking that repeated trouble is one line for the stage.
nlohmann::json train_and_score(const io::Corpus& corpus, const std::filesystem::path& reference) {
  base::log::CaptureLog log(training_log_filter());
  TrainOptions options;
  options.progress = quiet_progress();
  const TrainOutput out = run_training(corpus, small_mono_config(), nullptr, std::nullopt, options);
  // Repeated trouble is one line for the stage, never one per iteration.
  std::size_t split_lines = 0;
  for (const auto& e : log.events()) {
    if (e.level != base::log::Level::Warn) continue;
    EXPECT_NE(e.message, "utterance failed to align") << "a failure that names no utterance";
    split_lines += e.message.find("could not split up to target") != std::string::npos;
  }
  EXPECT_LE(split_lines, 1u);
  const auto intervals =
      run_full_pass(corpus, out.bundle, nullptr, std::nullopt, FullPassOptions{}, AudioSource(load_utterance_audio));
  const TempDir dir;
  for (std::size_t i = 0; i < intervals.size(); ++i) {
    EXPECT_TRUE(intervals[i]) << corpus.utterances[i].id;
    if (!intervals[i]) continue;
    const auto& iv = *intervals[i];
    io::TextGrid::from_alignment(iv, out.bundle.phones.symbols(), corpus.utterances[i].words,
                                 iv.phones.back().end * double(iv.frame_shift))
        .write(dir / (corpus.utterances[i].id + ".TextGrid"));
  }
  const AccuracyReport report = run_accuracy_report(reference, dir.path());
  EXPECT_EQ(report.status, 0) << report.text;
  if (report.status != 0) return nlohmann::json::object();
  return nlohmann::json::parse(report.text);
}

// The figures of a family of `r` for a failure message.
std::string family_figures(const nlohmann::json& r) {
  std::string text;
  for (const auto& [name, f] : r["by_family"].items())
    text += fmt::format(
        "\n  {}: {} of {} vowels at least half under silence, {} loud silences, {:.1f}% of {} "
        "boundaries within 20 ms",
        name, f["vowels_under_silence"].get<std::size_t>(), f["vowels"].get<std::size_t>(),
        f["loud_silences"].get<std::size_t>(), 100.0 * f["within_20_ms"].get<double>(),
        f["reference_boundaries"].get<std::size_t>());
  return text + "\n  vowels under silence: " + r["silenced_vowels"].dump() +
         "\n  loud silences: " + r["loud_silence_list"].dump();
}

// The monophone model of the small schedule aligns the generated corpus near
// espeak-ng's own phone timings: few vowels lie mostly under an aligned
// silence (the flat start must not teach the silence model speech), and most
// phone boundaries lie within 20 ms of the reference, and few word boundaries
// get a silence the reference does not have.
TEST(TrainMono, AlignsTheGeneratedCorpusNearItsReference) {
  REQUIRE_GENERATED_CORPUS(corpus);
  const auto& generated = generated_corpus();
  if (!generated->reference) GTEST_SKIP() << "no reference boundaries (libespeak-ng missing)";
  const auto r = train_and_score(*corpus, *generated->reference);
  ASSERT_TRUE(r.contains("vowels"));
  const std::string text = r.dump();
  ASSERT_GT(r["vowels"].get<std::size_t>(), 100u) << text;
  EXPECT_LE(r["vowels_under_silence"].get<std::size_t>(), kMonoSilencedVowelsCap)
      << "measured " << r["vowels_under_silence"].get<std::size_t>() << " of " << r["vowels"].get<std::size_t>()
      << " vowels at least half under silence: " << r["silenced_vowels"].dump();
  EXPECT_EQ(r["loud_silences"].get<std::size_t>(), 0u) << family_figures(r);
  const double within_20 = r["within_20_ms"].get<double>();
  EXPECT_GE(within_20, kMonoWithin20MsFloor) << "measured " << within_20 * 100 << "% of boundaries within 20 ms";
  const auto inserted = r["inserted_silences"].get<std::size_t>();
  const auto boundaries = r["word_boundaries"].get<std::size_t>();
  EXPECT_LE(double(inserted), kMonoInsertedSilenceCap * double(boundaries))
      << "measured " << inserted << " of " << boundaries << " word boundaries with an inserted silence";
}

// The same on the corpus cut tight, with no room tone at the utterances'
// edges, and a rare speaker of a second synthesiser (flite): the flat start's
// silences at the edges then lay on speech, and a silence model that learnt
// it took whole vowels at full level (measured before the flat start fitted
// its edges to the audio's level and silence learnt only quiet frames: 59 of
// 286 vowels under silence and 33 loud silences in the espeak-ng voices, 4 of
// 38 and 1 in the flite voice's, 6% of the boundaries within 20 ms; now none
// and none, 46% and 30%).
TEST(TrainMono, SilenceTakesNoSpeechOfARareVoiceInAudioCutTight) {
  const auto& generated = generated_raw_corpus();
  if (!generated) GTEST_SKIP() << generated_corpus_skip_reason();
  if (!generated->reference) GTEST_SKIP() << "no reference boundaries (libespeak-ng missing)";
  const io::Corpus corpus = io::Corpus::scan(generated->corpus, io::CorpusOptions{.dict = generated->dictionary});
  const auto r = train_and_score(corpus, *generated->reference);
  ASSERT_TRUE(r.contains("by_family"));
  ASSERT_TRUE(r["by_family"].contains("flite")) << r.dump();
  for (const auto& [name, f] : r["by_family"].items()) {
    EXPECT_EQ(f["vowels_under_silence"].get<std::size_t>(), 0u) << name << family_figures(r);
    EXPECT_EQ(f["loud_silences"].get<std::size_t>(), 0u) << name << family_figures(r);
  }
}

}  // namespace
}  // namespace lumra::test
