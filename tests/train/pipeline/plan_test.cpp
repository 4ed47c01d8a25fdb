#include "train/pipeline/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "base/error.h"

namespace lumra::test {
namespace {

using namespace lumra::train;

std::vector<std::string> stage_keys(const ProgressPlan& plan) {
  std::vector<std::string> keys;
  for (const auto& s : plan.stages) keys.push_back(s.key);
  return keys;
}

std::vector<PlanStep> steps_of(const ProgressPlan& plan, std::string_view stage) {
  std::vector<PlanStep> out;
  for (const auto& s : plan.steps)
    if (s.stage == stage) out.push_back(s);
  return out;
}

std::size_t count(const std::vector<PlanStep>& steps, std::string_view name) {
  return static_cast<std::size_t>(
      std::count_if(steps.begin(), steps.end(), [&](const auto& s) { return s.step == name; }));
}

// Every stage's units are the sum of its steps', and the total is their sum.
void expect_consistent(const ProgressPlan& plan) {
  std::uint64_t total = 0;
  for (const auto& stage : plan.stages) {
    std::uint64_t sum = 0;
    for (const auto& s : steps_of(plan, stage.key)) sum += s.units;
    EXPECT_EQ(stage.units, sum) << stage.key;
    total += stage.units;
  }
  EXPECT_EQ(plan.total(), total);
}

TEST(ProgressPlan, DefaultScheduleListsEveryPass) {
  const TrainConfig config;
  const ProgressPlan plan = build_progress_plan(config, 200000, true);
  EXPECT_EQ(stage_keys(plan), (std::vector<std::string>{"features", "mono", "tri", "lda", "sat", "sat_2", "pronprob",
                                                        "sat_3", "pronprob_2", "sat_4", "final"}));
  expect_consistent(plan);

  // Steps and utterances per stage: every step of a stage processes its subset.
  const struct {
    const char* key;
    std::size_t steps;
    std::uint64_t units;
  } stages[] = {{"features", 1, 200000},   {"mono", 64, 10000},   {"tri", 44, 20000},     {"lda", 49, 20000},
                {"sat", 45, 20000},        {"sat_2", 46, 50000},  {"pronprob", 2, 50000}, {"sat_3", 46, 150000},
                {"pronprob_2", 2, 150000}, {"sat_4", 30, 200000}, {"final", 3, 200000}};
  for (const auto& st : stages) {
    const auto steps = steps_of(plan, st.key);
    EXPECT_EQ(steps.size(), st.steps) << st.key;
    // Moving each tree stage's first boundaries to the landmarks goes over the
    // whole corpus.
    for (const auto& s : steps) EXPECT_EQ(s.units, s.step == "refine" ? 200000 : st.units) << st.key << " " << s.step;
  }
  EXPECT_EQ(plan.steps.size(), 332u);

  const PlanStep mfcc{"features", "mfcc", 200000, 0, false};
  EXPECT_EQ(plan.steps.front(), mfcc);

  // Monophone on its 10,000 subset: 3 steps before the loop, 40 accumulations
  // and one realignment per scheduled iteration.
  const auto mono = steps_of(plan, "mono");
  const auto realign = mono_realign_iterations(40);
  const auto mono_aligns =
      static_cast<std::size_t>(std::count_if(realign.begin(), realign.end(), [](auto i) { return i >= 1; }));
  EXPECT_EQ(mono_aligns, 21u);
  ASSERT_EQ(mono.size(), 3 + 40 + mono_aligns);
  EXPECT_EQ(count(mono, "align"), mono_aligns);
  for (const auto& s : mono) EXPECT_EQ(s.units, 10000u) << s.step;
  EXPECT_EQ(mono[0], (PlanStep{"mono", "graphs", 10000, 0, false}));
  EXPECT_EQ(mono[1], (PlanStep{"mono", "equal align", 10000, 0, false}));
  EXPECT_EQ(mono[2], (PlanStep{"mono", "accumulate", 10000, 135, true}));
  // Iteration 1 realigns: its "align" is marked, its "accumulate" is not.
  EXPECT_EQ(mono[3], (PlanStep{"mono", "align", 10000, 163, true}));
  EXPECT_EQ(mono[4], (PlanStep{"mono", "accumulate", 10000, 163, false}));
  // 30 growing iterations of 28 after the first loop iteration's 163.
  EXPECT_EQ(mono.back().gaussians, 135u + 28u * 31u);

  // Tree stages start with the tree steps at the carried Gaussian count.
  const auto tri = steps_of(plan, "tri");
  const std::vector<std::string> tri_head = {"graphs",     "align (previous model)", "refine",
                                             "tree stats", "convert alignments",     "graphs"};
  for (std::size_t i = 0; i < tri_head.size(); ++i) {
    EXPECT_EQ(tri[i].step, tri_head[i]);
    EXPECT_EQ(tri[i].gaussians, 135u + 28u * 31u);
    EXPECT_EQ(tri[i].variant, i == 0 || i == 3);
  }
  EXPECT_EQ(tri.size(), 6 + 35 + 3u);  // realign at 10, 20, 30
  const auto lda = steps_of(plan, "lda");
  EXPECT_EQ(lda[2].step, "refine");
  EXPECT_EQ(lda[3].step, "lda stats");
  EXPECT_EQ(count(lda, "mllt"), 4u);
  EXPECT_EQ(lda.size(), 7 + 35 + 3 + 4u);

  const auto sat = steps_of(plan, "sat");
  EXPECT_EQ(sat[1].step, "align (previous model)");
  EXPECT_EQ(sat[2].step, "refine");
  EXPECT_EQ(sat[3].step, "tree stats");
  // A later round aligns with the previous model adapted to each speaker.
  const auto sat_2 = steps_of(plan, "sat_2");
  EXPECT_EQ(sat_2[1].step, "align (previous model)");
  EXPECT_EQ(sat_2[2], (PlanStep{"sat_2", "align (fmllr)", sat_2[1].units, sat_2[1].gaussians, false}));
  EXPECT_EQ(sat_2[3].step, "refine");
  EXPECT_EQ(sat_2[4].step, "tree stats");
  EXPECT_EQ(sat.back().step, "two-feats stats");
  EXPECT_EQ(sat.back().gaussians, 15000u);  // 2500 + 25 * 500
  // fMLLR iterations 2, 4, 6 and 12 mark their accumulations, as does iteration 1.
  std::vector<std::size_t> marked;
  std::size_t iteration = 0;
  for (const auto& s : sat)
    if (s.step == "accumulate" && (++iteration, s.variant)) marked.push_back(iteration);
  EXPECT_EQ(marked, (std::vector<std::size_t>{1, 2, 4, 6, 12}));
  const auto pronprob = steps_of(plan, "pronprob");
  ASSERT_EQ(pronprob.size(), 2u);
  EXPECT_EQ(pronprob[1], (PlanStep{"pronprob", "align", 50000, 40000, false}));

  const auto final_steps = steps_of(plan, "final");
  ASSERT_EQ(final_steps.size(), 3u);
  EXPECT_EQ(final_steps[2].step, "final align (fmllr)");
  EXPECT_EQ(final_steps[2].units, 200000u);
}

TEST(ProgressPlan, StageFilter) {
  // 100,000 utterances: the optional second pronunciation round (subset 150,000)
  // ends the walk; "final" still follows.
  TrainConfig config;
  ProgressPlan plan = build_progress_plan(config, 100000, true);
  EXPECT_EQ(stage_keys(plan),
            (std::vector<std::string>{"features", "mono", "tri", "lda", "sat", "sat_2", "pronprob", "sat_3", "final"}));
  // Subsets the corpus cannot fill mean the whole corpus; features and final always do.
  EXPECT_EQ(steps_of(plan, "sat_3").front().units, 100000u);
  EXPECT_EQ(steps_of(plan, "mono").front().units, 10000u);
  expect_consistent(plan);

  // Without SAT every Sat entry goes, the optional one no longer ends the walk,
  // and the final pass has no fMLLR step.
  config.stages.sat = false;
  plan = build_progress_plan(config, 100000, true);
  EXPECT_EQ(stage_keys(plan), (std::vector<std::string>{"features", "mono", "tri", "lda", "pronprob", "final"}));
  EXPECT_EQ(steps_of(plan, "final").size(), 2u);
  // A subset the corpus cannot fill only ends the walk for an optional entry;
  // otherwise the stage runs on the whole corpus.
  config.schedule[7] = StageSpec::PronProbs{.round = 2, .subset = 150000, .optional = false};
  plan = build_progress_plan(config, 100000, false);
  EXPECT_EQ(stage_keys(plan), (std::vector<std::string>{"features", "mono", "tri", "lda", "pronprob", "pronprob_2"}));
  EXPECT_EQ(steps_of(plan, "pronprob_2").back().units, 100000u);

  // Without subsets every stage trains on the whole corpus.
  TrainConfig whole;
  whole.subset = false;
  plan = build_progress_plan(whole, 30000, false);
  for (const auto& s : plan.steps) EXPECT_EQ(s.units, 30000u) << s.stage << " " << s.step;
  expect_consistent(plan);
}

TEST(ProgressPlan, QuickSatMixUp) {
  TrainConfig config;
  config.schedule = {StageSpec::Mono{}, StageSpec::Sat{.round = 4,
                                                       .subset = 0,
                                                       .num_leaves = 7000,
                                                       .max_gaussians = 150000,
                                                       .num_iterations = 20,
                                                       .quick = true,
                                                       .optional = true}};
  const ProgressPlan plan = build_progress_plan(config, 1000, false);
  const auto sat = steps_of(plan, "sat_4");
  std::vector<std::uint64_t> gauss;
  std::vector<std::size_t> marked;
  for (const auto& s : sat) {
    if (s.step != "accumulate") continue;
    gauss.push_back(s.gaussians);
    if (s.variant) marked.push_back(gauss.size());
  }
  ASSERT_EQ(gauss.size(), 20u);
  EXPECT_EQ(gauss[0], 75000u);
  EXPECT_EQ(gauss[1], 80000u);
  EXPECT_EQ(gauss[15], 150000u);  // 15 growing iterations of 5,000
  EXPECT_EQ(gauss[19], 150000u);
  EXPECT_EQ(marked, (std::vector<std::size_t>{1, 2, 6, 12}));
  EXPECT_EQ(count(sat, "align"), 2u);  // iterations 10 and 15
  EXPECT_EQ(sat.back(), (PlanStep{"sat_4", "two-feats stats", 1000, 150000, false}));
  // The tree stage moves its first boundaries to the landmarks, which needs a
  // 10 ms frame shift at 16 kHz.
  EXPECT_EQ(count(sat, "refine"), 1u);
  config.mfcc.sample_rate = 8000;
  EXPECT_EQ(count(steps_of(build_progress_plan(config, 1000, false), "sat_4"), "refine"), 0u);
}

TEST(ProgressPlan, EdgeCounts) {
  // Ten iterations or fewer give no growth; zero iterations add no loop.
  PlanMixup mixup = PlanMixup::of(MixupSchedule::make(10, 10, 100, 1000));
  EXPECT_EQ(mixup.increment, 0u);
  ProgressPlan plan;
  EXPECT_THROW(plan.add_step("graphs", 1, 0, false), base::Fatal);
  plan.add_stage("tri");
  plan_iteration_steps(plan, 5, 0, {}, std::nullopt, {}, mixup);
  EXPECT_TRUE(plan.steps.empty());
  // A hook step at iteration 1 without realignment takes the first mark.
  plan_iteration_steps(plan, 5, 2, {}, PlanHook{"mllt", {1}}, {}, mixup);
  ASSERT_EQ(plan.steps.size(), 3u);
  EXPECT_EQ(plan.steps[0], (PlanStep{"tri", "mllt", 5, 100, true}));
  EXPECT_EQ(plan.steps[1], (PlanStep{"tri", "accumulate", 5, 100, false}));
  EXPECT_EQ(plan.steps[2], (PlanStep{"tri", "accumulate", 5, 100, false}));
  EXPECT_EQ(plan.total(), 15u);
}

}  // namespace
}  // namespace lumra::test
