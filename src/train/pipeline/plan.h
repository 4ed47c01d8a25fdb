// The progress plan: every pass a training run will make, in running order,
// with the utterances it will process, computed from the configuration and the
// corpus size before the first stage runs.
//
// The plan replays the stage filter of the driver and every stage's pass and
// iteration schedule (realignments, hook iterations, mix-up growth). Each pass
// the pipeline opens with a nonzero unit count must appear here in the same
// order with the same count; the reporter counts any difference as a mismatch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/plan.h"
#include "train/config/train_config.h"
#include "train/pipeline/iteration_schedule.h"

namespace lumra::train {

// The plan's records live with the progress display.
using console::PlanStage;
using console::PlanStep;
using console::ProgressPlan;

// Mix-up bookkeeping of a stage's iteration loop while the plan is built.
struct PlanMixup {
  std::uint64_t gaussians = 0;     // expected Gaussian count of the coming iteration
  std::uint64_t increment = 0;     // growth per iteration while mixing up
  std::uint64_t max_iter_inc = 0;  // the last iteration that grows

  // The stage's mix-up (iteration_schedule.h); `gaussians` starts at its start.
  static PlanMixup of(const MixupSchedule& schedule);
};

// A per-iteration step of a stage's adaptation hook ("mllt" at its iterations).
struct PlanHook {
  std::string name;
  std::vector<std::uint64_t> iterations;
};

// The whole plan. `utterances` is the corpus size; `align_at_end` adds the
// "final" stage.
// The driver's stage filter: the schedule's entries a run keeps, in order
// (switched-off kinds skipped; an optional entry whose subset the corpus cannot
// fill ends the schedule), with the SAT budgets fitted to the corpus
// (fit_sat_budgets).
std::vector<StageSpec> included_entries(const TrainConfig& config, std::uint64_t utterances);

// The number of utterances a stage with `subset` trains on: the subset, or the
// whole corpus when the subset is 0, not below the corpus size, or subsets are
// switched off.
std::uint64_t stage_utterances(std::uint64_t subset, std::uint64_t utterances, bool use_subsets);

// A schedule sizes each SAT round's leaf and Gaussian budgets for the subset it
// names, and grows them from round to round because later rounds see more data.
// When the corpus cannot fill a round's subset, the round grows the budgets of
// the SAT round before it only by the share of the planned extra utterances it
// really adds: previous + (budget - previous) * (used - previous used) /
// (subset - previous used). A round that trains on no more utterances than the
// one before keeps that round's budgets: on the same data a larger Gaussian
// target cannot be reached, and the mix-up then fills the states with the most
// frames (silence first) with Gaussians of the minimum count, a model slower to
// score that does not model the speech better. The first SAT round and budgets that do not grow are kept.
void fit_sat_budgets(std::vector<StageSpec>& entries, std::uint64_t utterances, bool use_subsets);

ProgressPlan build_progress_plan(const TrainConfig& config, std::uint64_t utterances, bool align_at_end);

// The steps before the iterations of a tree-building stage: graphs, alignment
// with the previous model (and its adapted second pass, `adapted`), the
// refinement of its boundaries over `refined_units` utterances (none at 0),
// LDA statistics (`lda`), tree statistics, conversion of the alignments,
// graphs of the new tree.
void plan_tree_stage_steps(ProgressPlan& plan, std::uint64_t units, std::uint64_t gaussians, bool lda, bool adapted,
                           std::uint64_t refined_units = 0);

// The steps of an iteration loop of n iterations; advances mixup.gaussians.
void plan_iteration_steps(ProgressPlan& plan, std::uint64_t units, std::uint64_t num_iterations,
                          const std::vector<std::uint64_t>& realign, const std::optional<PlanHook>& hook,
                          const std::vector<std::uint64_t>& variant_iterations, PlanMixup& mixup);

}  // namespace lumra::train
