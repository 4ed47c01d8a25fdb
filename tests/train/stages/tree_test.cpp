#include "train/stages/tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../kaldi/tree/tree_fixture.h"
#include "../train_fixture.h"
#include "base/log.h"
#include "base/parallel.h"
#include "train/pipeline/inputs.h"
#include "train/stages/mono.h"

namespace lumra::test {
namespace {

using namespace lumra::align;
using namespace lumra::train;
using Ids = std::vector<std::uint32_t>;

TEST(TreePhoneSets, SilenceRootsFirstThenBaseNames) {
  base::SymbolTable phones;
  for (const char* s : {"<eps>", "sil", "spn", "B_B", "AA1_E", "AA1_B", "B", "AA1_I", "AA1_S", "B_S"}) phones.add(s);
  const Ids silence = {1, 2};
  // The silence and OOV phones each alone, then "AA1" and "B" (the bare "B"
  // shares its variants' root).
  EXPECT_EQ(tree_phone_sets(phones, silence), (std::vector<Ids>{{1}, {2}, {4, 5, 7, 8}, {3, 6, 9}}));
}

// A monophone model trained on the generated corpus, in its training state.
struct MonoState {
  TrainConfig config = small_mono_config();
  ProgressReporter reporter{quiet_progress()};
  std::optional<TrainState> state;
  std::vector<std::size_t> subset;
  std::vector<AlignmentSlot> alignments;
};

MonoState* mono_state() {
  static const std::unique_ptr<MonoState> fx = []() -> std::unique_ptr<MonoState> {
    const io::Corpus* corpus = generated_io_corpus();
    if (!corpus) return nullptr;
    base::log::CaptureLog quiet(training_log_filter());
    auto f = std::make_unique<MonoState>();
    f->config.mono.num_iterations = 8;
    CorpusFeatures features =
        extract_features(*corpus, f->config.mfcc, f->config.deltas, 3, 3, f->reporter, load_utterance_audio);
    f->state.emplace(*corpus, f->config, std::move(features), &f->reporter);
    StageResult mono = train_mono(*f->state, f->config.mono);
    f->subset = std::move(mono.subset);
    f->alignments = std::move(mono.alignments);
    return f;
  }();
  return fx.get();
}

TreeStageOptions tree_options() { return TreeStageOptions{.num_leaves = 60, .target_gaussians = 120}; }

TEST(BuildStageTree, LeavesGaussiansAndConversion) {
  MonoState* f = mono_state();
  if (!f) GTEST_SKIP() << generated_corpus_skip_reason();
  base::log::CaptureLog log(training_log_filter());
  const TreeStageParts parts =
      build_stage_tree(*f->state, f->subset, f->alignments, delta_feature_source(), tree_options());
  const auto built = log.find("built decision tree");
  ASSERT_EQ(built.size(), 1u);
  const std::size_t pdfs = parts.am.num_pdfs();
  EXPECT_EQ(built[0].field("pdfs"), std::to_string(pdfs));
  EXPECT_LE(pdfs, 60u);
  EXPECT_EQ(pdfs % 8, 0u);
  EXPECT_EQ(parts.transition_model.num_pdfs(), pdfs);
  // Mixed up right after initialisation, close to the target.
  EXPECT_GE(parts.am.num_gauss(), 110u);
  EXPECT_LE(parts.am.num_gauss(), 120u);
  // The state's model is left as it was.
  EXPECT_NE(f->state->require_model().am.num_pdfs(), 0u);

  // One alignment that does not split into phones (played backwards) is
  // lost, and counted.
  std::vector<AlignmentSlot> slots = f->alignments;
  const auto first = static_cast<std::size_t>(
      std::find_if(slots.begin(), slots.end(), [](const AlignmentSlot& s) { return s.has_value(); }) - slots.begin());
  ASSERT_LT(first, slots.size());
  std::reverse(slots[first]->alignment.begin(), slots[first]->alignment.end());
  std::size_t lost = 0;
  const auto converted = convert_stage_alignments(*f->state, parts, slots, lost);
  EXPECT_EQ(lost, 1u);
  EXPECT_FALSE(converted[first]);
  for (std::size_t p = 0; p < slots.size(); ++p) {
    if (p == first) continue;
    EXPECT_EQ(converted[p].has_value(), slots[p].has_value());
    if (converted[p]) {
      EXPECT_EQ(converted[p]->alignment.size(), slots[p]->alignment.size());
    }
  }
  warn_lost_alignments(*f->state, lost);
  EXPECT_EQ(log.find("1 alignments could not be converted to the new tree").size(), 1u);
  warn_lost_alignments(*f->state, 0);
  EXPECT_EQ(log.find("0 alignments could not be converted to the new tree").size(), 0u);
}

TEST(BuildStageTree, SameTreeWithOneAndEightThreads) {
  MonoState* f = mono_state();
  if (!f) GTEST_SKIP() << generated_corpus_skip_reason();
  base::log::CaptureLog log(training_log_filter());
  std::vector<TreeStageParts> runs;
  for (const std::size_t threads : {1u, 8u}) {
    const base::ThreadLimit limit(threads);
    runs.push_back(build_stage_tree(*f->state, f->subset, f->alignments, delta_feature_source(), tree_options()));
  }
  EXPECT_TRUE(runs[0].context_dependency == runs[1].context_dependency);
  EXPECT_TRUE(runs[0].am == runs[1].am);
}

TEST(BuildStageTree, NoAlignmentsIsAnError) {
  MonoState* f = mono_state();
  if (!f) GTEST_SKIP() << generated_corpus_skip_reason();
  base::log::CaptureLog log(training_log_filter());
  const std::vector<AlignmentSlot> none(f->subset.size());
  try {
    build_stage_tree(*f->state, f->subset, none, delta_feature_source(), tree_options());
    ADD_FAILURE() << "built";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "no tree statistics were accumulated; the previous stage produced no alignments");
  }
}

// Alignments in which every phone goes from its first HMM state straight to
// the final one (the non-silence topology allows it, one frame per phone): short
// or silent data can align so, and then no phone has frames in its middle state
// to ask questions about.
TEST(BuildStageTree, NoMiddleStateFramesIsAClearError) {
  MonoState* f = mono_state();
  if (!f) GTEST_SKIP() << generated_corpus_skip_reason();
  base::log::CaptureLog log(training_log_filter());
  const kaldi::TransitionModel& tm = f->state->require_model().transition_model;
  const auto& silence = f->state->silence_phones;
  // The exit of the first non-silence phone's first state to its final state.
  std::uint32_t exit = 0;
  for (std::uint32_t id = 1; id <= tm.num_transition_ids() && exit == 0; ++id) {
    const std::uint32_t phone = tm.transition_id_to_phone(id);
    if (std::find(silence.begin(), silence.end(), phone) == silence.end() && tm.transition_id_to_hmm_state(id) == 0 &&
        tm.is_final(id))
      exit = id;
  }
  ASSERT_NE(exit, 0u);
  std::vector<AlignmentSlot> skipping = f->alignments;
  for (AlignmentSlot& slot : skipping)
    if (slot) std::fill(slot->alignment.begin(), slot->alignment.end(), exit);
  try {
    build_stage_tree(*f->state, f->subset, skipping, delta_feature_source(), tree_options());
    ADD_FAILURE() << "built";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), kNoTreeDataMessage);
  }
}

// Statistics that give the phone clustering no split (a lexicon of one phone
// group besides silence, or groups that look alike): the stage says what is
// wrong with the data rather than stopping at a broken assertion.
TEST(StageQuestionSets, NoSplitIsAClearError) {
  const std::vector<std::uint32_t> phones = {1, 2};
  const kaldi::TreeStats stats = triphone_stats(
      21, phones, 3, 2, 4, [](std::uint32_t, std::uint32_t p, std::uint32_t, int) { return p == 1 ? -5.0 : 5.0; });
  EXPECT_EQ(stage_question_sets(stats, {{1}, {2}}).size(), 2u);
  try {
    stage_question_sets(stats, {{1, 2}});
    ADD_FAILURE() << "questions";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), kNoTreeSplitMessage);
  }
  // Other broken invariants stay fatal.
  EXPECT_THROW(stage_question_sets(stats, {}), base::Fatal);
}

}  // namespace
}  // namespace lumra::test
