#include "train/pipeline/iteration_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "train/pipeline/iterate.h"
#include "train/pipeline/plan.h"

namespace lumra::test {
namespace {

using namespace lumra::train;

TEST(IterationSchedule, MixupOfEachStage) {
  const TrainConfig config;
  // Default Tri entry: 35 iterations from 2,000 leaves toward 10,000 Gaussians.
  const auto tri =
      tri_schedule(tri_section(config, StageSpec::Tri{.subset = 0, .num_leaves = 2000, .max_gaussians = 10000}));
  EXPECT_EQ(tri.mixup.start, 2000u);
  EXPECT_EQ(tri.mixup.max_iter_inc, 25u);
  EXPECT_EQ(tri.mixup.increment, 320u);
  EXPECT_EQ(tri.realign, (std::vector<std::uint64_t>{10, 20, 30}));
  EXPECT_EQ(tri.mixup.target(1), 2000u);
  EXPECT_EQ(tri.mixup.target(26), 10000u);
  EXPECT_EQ(tri.mixup.target(35), 10000u);

  // A quick SAT entry starts at half its budget, grows until five iterations
  // before the end and adapts at 2, 6 and 12 whatever the section lists.
  const auto quick = sat_schedule(sat_section(config, StageSpec::Sat{.round = 4,
                                                                     .subset = 0,
                                                                     .num_leaves = 7000,
                                                                     .max_gaussians = 150000,
                                                                     .num_iterations = 20,
                                                                     .quick = true,
                                                                     .optional = false}));
  EXPECT_EQ(quick.mixup.start, 75000u);
  EXPECT_EQ(quick.mixup.max_iter_inc, 15u);
  EXPECT_EQ(quick.mixup.increment, 5000u);
  EXPECT_EQ(quick.realign, (std::vector<std::uint64_t>{10, 15}));
  EXPECT_EQ(quick.hook_iterations, (std::vector<std::uint64_t>{2, 6, 12}));
  // Half the budget below the leaf count: the leaves.
  const auto small = sat_schedule(sat_section(
      config, StageSpec::Sat{.num_leaves = 7000, .max_gaussians = 10000, .num_iterations = 20, .quick = true}));
  EXPECT_EQ(small.mixup.start, 7000u);
  EXPECT_EQ(small.mixup.increment, 200u);

  // The monophone grows from the count it is given.
  const auto mono = mono_schedule(config.mono, 120);
  EXPECT_EQ(mono.mixup.start, 120u);
  EXPECT_EQ(mono.mixup.increment, (1000u - 120u) / 30u);
  EXPECT_EQ(lda_schedule(config.lda).hook_iterations, config.lda.mllt_iterations);

  // Ten iterations or fewer, or a budget below the start: no growth.
  const struct {
    std::uint64_t n, reserve, start, max;
  } flat[] = {{10, 10, 100, 1000}, {3, 5, 100, 1000}, {0, 10, 100, 1000}, {40, 10, 2000, 1000}};
  for (const auto& c : flat) {
    const MixupSchedule m = MixupSchedule::make(c.n, c.reserve, c.start, c.max);
    EXPECT_EQ(m.increment, 0u) << c.n << " " << c.max;
    EXPECT_EQ(m.target(c.n + 1), c.start) << c.n << " " << c.max;
  }
  // Targets saturate rather than wrap.
  const MixupSchedule huge{.start = std::numeric_limits<std::uint64_t>::max() - 1, .increment = 5, .max_iter_inc = 3};
  EXPECT_EQ(huge.target(4), std::numeric_limits<std::uint64_t>::max());
}

TEST(IterationSchedule, StagesTakeTheirSettingsFromIt) {
  const TrainConfig config;
  IterConfig iter;
  iter.target_gaussians = 7;
  apply_schedule(
      iter,
      sat_schedule(sat_section(
          config, StageSpec::Sat{.num_leaves = 2500, .max_gaussians = 15000, .num_iterations = 35, .quick = false})));
  EXPECT_EQ(iter.num_iterations, 35u);
  EXPECT_EQ(iter.realign, (std::vector<std::uint64_t>{10, 20, 30}));
  EXPECT_EQ(iter.target_gaussians, 2500u);
  EXPECT_EQ(iter.gaussian_increment, 500u);
  EXPECT_EQ(iter.max_iter_inc, 25u);
}

// The planned steps of a stage's iteration loop, one record per iteration.
struct PlannedIteration {
  bool align = false;
  bool hook = false;    // an "mllt" step
  bool marked = false;  // the accumulation is a variant
  std::uint64_t gaussians = 0;
};

std::vector<PlannedIteration> planned_loop(const ProgressPlan& plan, const std::string& stage, std::size_t head) {
  std::vector<const PlanStep*> steps;
  for (const PlanStep& s : plan.steps)
    if (s.stage == stage) steps.push_back(&s);
  if (!steps.empty() && steps.back()->step == "two-feats stats") steps.pop_back();
  std::vector<PlannedIteration> out;
  PlannedIteration current;
  for (std::size_t k = std::min(head, steps.size()); k < steps.size(); ++k) {
    const PlanStep& s = *steps[k];
    if (s.step == "align") current.align = true;
    if (s.step == "mllt") current.hook = true;
    if (s.step == "accumulate") {
      current.marked = s.variant;
      current.gaussians = s.gaussians;
      out.push_back(current);
      current = {};
    }
  }
  return out;
}

bool listed(const std::vector<std::uint64_t>& list, std::uint64_t i) {
  return std::find(list.begin(), list.end(), i) != list.end();
}

// The plan's loop of every included stage against the schedule its stage runs.
void expect_plan_follows_schedules(const TrainConfig& config, std::uint64_t utterances) {
  const ProgressPlan plan = build_progress_plan(config, utterances, true);
  for (const StageSpec& entry : included_entries(config, utterances)) {
    const std::string key = entry.key();
    IterationSchedule schedule;
    std::size_t head = 5;  // graphs, align (previous model), tree stats, convert alignments, graphs
    std::uint64_t offset = 0;
    switch (entry.kind()) {
      case StageSpec::Kind::Mono:
        // Planned from `initial_gaussians`, each iteration one increment ahead.
        schedule = mono_schedule(config.mono, config.mono.initial_gaussians);
        head = 3;
        offset = schedule.mixup.increment;
        break;
      case StageSpec::Kind::Tri:
        schedule = tri_schedule(tri_section(config, *entry.get_if<StageSpec::Tri>()));
        break;
      case StageSpec::Kind::Lda:
        schedule = lda_schedule(lda_section(config, *entry.get_if<StageSpec::Lda>()));
        head = 6;
        break;
      case StageSpec::Kind::Sat:
        schedule = sat_schedule(sat_section(config, *entry.get_if<StageSpec::Sat>()));
        // After the first round the previous model also aligns adapted.
        if (key != "sat") head = 6;
        break;
      case StageSpec::Kind::PronProbs:
        continue;
    }
    const auto loop = planned_loop(plan, key, head);
    ASSERT_EQ(loop.size(), schedule.num_iterations) << key;
    for (std::uint64_t i = 1; i <= loop.size(); ++i) {
      const PlannedIteration& p = loop[i - 1];
      EXPECT_EQ(p.align, listed(schedule.realign, i)) << key << " " << i;
      const bool lda = entry.kind() == StageSpec::Kind::Lda;
      EXPECT_EQ(p.hook, lda && listed(schedule.hook_iterations, i)) << key << " " << i;
      if (entry.kind() == StageSpec::Kind::Sat) {
        EXPECT_EQ(p.marked, listed(schedule.hook_iterations, i) || (i == 1 && !p.align)) << key << " " << i;
      }
      EXPECT_EQ(p.gaussians, schedule.mixup.target(i) + offset) << key << " " << i;
    }
  }
}

TEST(IterationSchedule, PlanFollowsTheStages) {
  expect_plan_follows_schedules(TrainConfig{}, 200000);

  // Short loops: no growth, realignment and hook lists reaching past the end.
  TrainConfig short_loops;
  short_loops.mono.num_iterations = 8;
  short_loops.tri.num_iterations = 12;
  short_loops.lda.num_iterations = 11;
  short_loops.lda.mllt_iterations = {1, 3, 50};
  short_loops.sat.fmllr_iterations = {1, 4};
  short_loops.schedule = {
      StageSpec::Mono{}, StageSpec::Tri{.num_leaves = 300, .max_gaussians = 200},
      StageSpec::Lda{.num_leaves = 400, .max_gaussians = 4000},
      StageSpec::Sat{.round = 1, .num_leaves = 500, .max_gaussians = 6000, .num_iterations = 4},
      StageSpec::Sat{.round = 2, .num_leaves = 500, .max_gaussians = 900, .num_iterations = 22, .quick = true}};
  expect_plan_follows_schedules(short_loops, 50);
}

}  // namespace
}  // namespace lumra::test
