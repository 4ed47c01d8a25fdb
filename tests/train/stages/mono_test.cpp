#include "train/stages/mono.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "../train_fixture.h"
#include "base/log.h"
#include "kaldi/model_file/model_file.h"
#include "train/pipeline/run.h"

namespace lumra::test {
namespace {

using namespace lumra::train;

using Ids = std::vector<std::uint32_t>;

kaldi::SymbolTable table(const std::vector<std::string>& symbols) {
  kaldi::SymbolTable t;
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
  // then kept. The count stays within 5% of its target.
  const std::uint64_t g0 = rows[0].gaussians;
  const std::uint64_t inc_iters = config.mono.num_iterations - 10;
  const std::uint64_t increment = (config.mono.max_gaussians - g0) / inc_iters;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const std::uint64_t target = g0 + std::min<std::uint64_t>(i - 1, inc_iters) * increment;
    // Per-pdf shares are rounded, so the count may miss its target slightly.
    EXPECT_LE(rows[i].gaussians, target + target / 20) << "iteration " << i;
    EXPECT_GE(rows[i].gaussians, target - target / 20) << "iteration " << i;
  }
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

}  // namespace
}  // namespace lumra::test
