// End-to-end runs of the tree stages on the generated corpus: a small schedule
// with every stage, the determinism of its model files, and the schedules in
// which a later stage replaces the tree of an earlier one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "../train_fixture.h"
#include "base/log.h"
#include "base/parallel.h"
#include "model/model_file/model_file.h"
#include "support/temp_dir.h"
#include "train/run.h"

namespace lumra::test {
namespace {

using namespace lumra::train;

struct StageLoglike {
  std::string stage;
  double loglike = 0.0;
};

// The log-likelihood per frame of each stage's last iteration, in stage order.
// A SAT stage's figure is that of its adapted features plus the Jacobian of
// the speaker transforms, so that it measures the unadapted features as the
// stages before it do.
std::vector<StageLoglike> last_iterations(const base::log::CaptureLog& log) {
  std::vector<StageLoglike> out;
  std::uint64_t last_iteration = 0;
  for (const auto& e : log.find("iteration complete")) {
    const std::string stage = e.field("stage").value();
    const double ll = std::stod(e.field("loglike_per_frame").value());
    const std::uint64_t iteration = std::stoull(e.field("iteration").value());
    // A new stage: another kind, or the iterations of the same kind restart
    // (sat_2 after sat).
    if (out.empty() || out.back().stage != stage || iteration <= last_iteration)
      out.push_back({stage, ll});
    else
      out.back().loglike = ll;
    last_iteration = iteration;
  }
  const auto jacobians = log.find("speaker transforms");
  std::size_t k = 0;
  for (auto& s : out)
    if (s.stage == "sat" && k < jacobians.size())
      s.loglike += std::stod(jacobians[k++].field("log_det_per_frame").value());
  return out;
}

TEST(TrainSchedule, EveryStageTrainsAndAligns) {
  REQUIRE_GENERATED_CORPUS(corpus);
  const TrainConfig config = small_stage_schedule();
  base::log::CaptureLog log(training_log_filter());
  TrainOptions options;
  options.progress = quiet_progress();
  options.align_at_end = true;
  const TrainOutput out = run_training(*corpus, config, nullptr, std::nullopt, options);

  const auto stages = last_iterations(log);
  ASSERT_EQ(stages.size(), 4u);
  for (std::size_t k = 1; k < stages.size(); ++k)
    EXPECT_GT(stages[k].loglike, stages[k - 1].loglike) << stages[k].stage;

  EXPECT_TRUE(out.bundle.lda.has_value());
  EXPECT_TRUE(out.bundle.alignment_model.has_value());
  EXPECT_TRUE(out.bundle.pron_probs.has_value());
  EXPECT_GE(out.alignments.size(), corpus->utterances.size() - 1);
  EXPECT_TRUE(log.find("progress plan mismatch").empty());
  // A Gaussian target the counts cannot reach is one line for its stage, opened
  // by the stage's name, never a line of its own from a first model's split.
  for (const auto& e : log.events()) {
    if (e.level == base::log::Level::Warn) {
      EXPECT_NE(e.message.rfind("could not split up to target", 0), 0u) << e.message;
    }
  }
}

// A second SAT round on the same utterances, with the same budgets, builds no
// larger tree than the first and ends with at least its fit (the adapted
// likelihood plus the transforms' Jacobian, comparable across rounds). Grown
// from adapted features, the second tree came out larger; on the same budget
// more of its pdfs stopped at the minimum count with their shares unused, and
// on 45 minutes of speech the round ended with fewer Gaussians and a lower
// likelihood than the first.
TEST(TrainSchedule, LaterSatRoundOnTheSameDataKeepsTheTreeSize) {
  REQUIRE_GENERATED_CORPUS(corpus);
  TrainConfig config = small_stage_schedule();
  // A threshold that lets the data, not the leaf budget, size the trees.
  config.sat.tree_thresh = 150.0;
  const StageSpec::Sat first{.num_leaves = 1000, .max_gaussians = 1500, .num_iterations = 12};
  StageSpec::Sat second = first;
  second.round = 2;
  config.schedule = {StageSpec::Mono{}, StageSpec::Tri{.num_leaves = 100, .max_gaussians = 400},
                     StageSpec::Lda{.num_leaves = 120, .max_gaussians = 500}, first, second};
  base::log::CaptureLog log(training_log_filter());
  TrainOptions options;
  options.progress = quiet_progress();
  run_training(*corpus, config, nullptr, std::nullopt, options);

  const auto trees = log.find("built decision tree");  // tri, lda, sat, sat_2
  ASSERT_EQ(trees.size(), 4u);
  const auto leaves = [&](std::size_t k) { return std::stoull(trees[k].field("leaves").value()); };
  EXPECT_GT(leaves(2), 100u);
  EXPECT_LE(leaves(3), leaves(2));
  const auto stages = last_iterations(log);
  ASSERT_EQ(stages.size(), 5u);
  EXPECT_EQ(stages[4].stage, "sat");
  EXPECT_GE(stages[4].loglike, stages[3].loglike);
}

// The bytes of every intermediate model file of a run in `dir`.
std::map<std::string, std::string> model_files(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    out[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// The same run with one and with eight worker threads writes the same bytes
// after every stage, the triphone tree (in tri.lumra) included.
TEST(TrainSchedule, ModelFilesIdenticalWithOneAndEightThreads) {
  REQUIRE_GENERATED_CORPUS(scanned);
  const io::Corpus half = every_second_utterance(*scanned);
  const io::Corpus* corpus = &half;
  const TrainConfig config = small_stage_schedule();
  std::vector<std::map<std::string, std::string>> runs;
  for (const std::size_t threads : {1u, 8u}) {
    const base::ThreadLimit limit(threads);
    TempDir tmp;
    base::log::CaptureLog log(training_log_filter());
    TrainOptions options;
    options.progress = quiet_progress();
    run_training(*corpus, config, nullptr, tmp.path() / "work", options);
    runs.push_back(model_files(tmp.path() / "work"));
  }
  ASSERT_EQ(runs[0].size(), 5u);
  for (const auto& [name, bytes] : runs[0]) EXPECT_TRUE(runs[1].at(name) == bytes) << name;
}

// Schedules in which a stage replaces the tree of an earlier one train and
// align, and the final model holds only parts that match its tree.
TEST(TrainSchedule, LaterTreesDropWhatNoLongerFits) {
  REQUIRE_GENERATED_CORPUS(scanned);
  const io::Corpus half = every_second_utterance(*scanned);
  const io::Corpus* corpus = &half;
  using S = StageSpec;
  struct Case {
    std::string name;
    std::vector<StageSpec> schedule;
    bool lda, alignment_model;
  };
  const S::Tri tri{.num_leaves = 100, .max_gaussians = 300};
  const S::Lda lda{.num_leaves = 100, .max_gaussians = 300};
  const S::Sat adapting{.num_leaves = 100, .max_gaussians = 300, .num_iterations = 8, .quick = true};
  const S::Sat not_adapting{.num_leaves = 100, .max_gaussians = 300, .num_iterations = 8};
  const std::vector<Case> cases = {
      {"lda after sat", {S::Mono{}, tri, lda, adapting, lda, S::PronProbs{}}, true, false},
      {"sat adapting nobody", {S::Mono{}, tri, lda, not_adapting, S::PronProbs{}}, true, false},
      // After an adapting SAT stage the previous model's alignment gives every
      // speaker a transform, so even a stage with no fMLLR iterations of its
      // own trains on adapted features and builds its alignment model.
      {"sat without fmllr iterations after sat",
       {S::Mono{}, tri, lda, adapting, not_adapting, S::PronProbs{}},
       true,
       true},
      {"tri after lda", {S::Mono{}, tri, lda, tri, S::PronProbs{}}, false, false},
      {"tri after sat", {S::Mono{}, tri, adapting, tri}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrainConfig config = small_stage_schedule();
    config.tri.num_iterations = 8;
    config.lda.num_iterations = 8;
    config.lda.mllt_iterations = {2};
    // Non-quick SAT entries adapt nobody; quick ones adapt at 2 and 6.
    config.sat.fmllr_iterations = {};
    config.schedule = c.schedule;
    base::log::CaptureLog log(training_log_filter());
    TrainOptions options;
    options.progress = quiet_progress();
    options.align_at_end = true;
    const TrainOutput out = run_training(*corpus, config, nullptr, std::nullopt, options);
    EXPECT_EQ(out.bundle.lda.has_value(), c.lda);
    EXPECT_EQ(out.bundle.deltas.has_value(), !c.lda);
    EXPECT_EQ(out.bundle.alignment_model.has_value(), c.alignment_model);
    EXPECT_GE(out.alignments.size(), corpus->utterances.size() - 1);
    EXPECT_TRUE(log.find("progress plan mismatch").empty());
  }
}

}  // namespace
}  // namespace lumra::test
