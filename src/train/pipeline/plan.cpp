/*
 * Computes the progress plan by replaying the driver's stage filter and each stage's schedule.
 * included_entries picks the stages and fits their SAT budgets. build_progress_plan then adds, per
 * entry, a stage with its fixed steps (plan_tree_stage_steps for tree stages) and its iteration
 * steps (plan_iteration_steps). A running Gaussian count, `carried`, hands each stage's final
 * mix-up count to the next stage's steps.
 */
#include "train/pipeline/plan.h"

#include <algorithm>

#include "align/refine.h"
#include "base/error.h"
#include "base/saturating.h"
#include "train/pipeline/iteration_schedule.h"

namespace lumra::train {
namespace {

using base::saturating_add;

// Plain membership test; order and duplicates in the list do not matter.
bool contains(const std::vector<std::uint64_t>& list, std::uint64_t i) {
  return std::find(list.begin(), list.end(), i) != list.end();
}

}  // namespace

// The driver's stage filter: switched-off kinds are skipped, and an optional
// entry whose subset the corpus cannot fill ends the schedule.
std::vector<StageSpec> included_entries(const TrainConfig& config, std::uint64_t utterances) {
  std::vector<StageSpec> out;
  for (const StageSpec& entry : config.schedule) {
    bool optional = false;
    switch (entry.kind()) {
      // Mono is kept even when other kinds are switched off.
      case StageSpec::Kind::Mono:
        break;
      case StageSpec::Kind::Tri:
        // A switched-off kind is skipped but the entries after it are still considered.
        if (!config.stages.tri) continue;
        break;
      case StageSpec::Kind::Lda:
        if (!config.stages.lda) continue;
        break;
      case StageSpec::Kind::Sat:
        if (!config.stages.sat) continue;
        optional = entry.get_if<StageSpec::Sat>()->optional;
        break;
      case StageSpec::Kind::PronProbs:
        if (!config.stages.pron_probs) continue;
        optional = entry.get_if<StageSpec::PronProbs>()->optional;
        break;
    }
    // A subset of 0 means the whole corpus and never ends the schedule; `break` drops this entry
    // and every later one.
    if (optional && entry.subset() != 0 && entry.subset() > utterances) break;
    out.push_back(entry);
  }
  // Budgets are fitted over the kept entries only, so a dropped SAT round never serves as a later
  // round's previous round.
  fit_sat_budgets(out, utterances, config.subset);
  return out;
}

std::uint64_t stage_utterances(std::uint64_t subset, std::uint64_t utterances, bool use_subsets) {
  // Example: subset 5000 on a 3000-utterance corpus, or subset 3000 on exactly 3000, gives 3000.
  return use_subsets && subset > 0 && subset < utterances ? subset : utterances;
}

void fit_sat_budgets(std::vector<StageSpec>& entries, std::uint64_t utterances, bool use_subsets) {
  const StageSpec::Sat* previous = nullptr;
  std::uint64_t previous_utterances = 0;
  for (StageSpec& entry : entries) {
    auto* sat = entry.get_if<StageSpec::Sat>();
    if (!sat) continue;
    const std::uint64_t used = stage_utterances(entry.subset(), utterances, use_subsets);
    // The utterances the entry's budgets were sized for.
    const std::uint64_t planned = sat->subset > 0 ? sat->subset : utterances;
    if (previous && used < planned && planned > previous_utterances) {
      const double added = used > previous_utterances ? static_cast<double>(used - previous_utterances) : 0.0;
      // Example: previous round used 2000, this one planned 8000 but used 5000, so share = 3000 /
      // 6000 = 0.5; leaves planned at 4500 after 2500 become 2500 + 0.5 × 2000 = 3500. With used ≤
      // 2000 the share is 0 and the previous budgets are kept.
      const double share = added / static_cast<double>(planned - previous_utterances);
      auto grow = [share](std::uint64_t from, std::uint64_t to) {
        // A budget not above the previous round's is kept unchanged.
        if (to <= from) return to;
        return from + static_cast<std::uint64_t>(share * static_cast<double>(to - from));
      };
      sat->num_leaves = grow(previous->num_leaves, sat->num_leaves);
      sat->max_gaussians = grow(previous->max_gaussians, sat->max_gaussians);
    }
    // `previous` points at the already fitted budgets, so the next round grows from these, not
    // from its planned ones.
    previous = sat;
    previous_utterances = used;
  }
}

PlanMixup PlanMixup::of(const MixupSchedule& schedule) {
  return PlanMixup{.gaussians = schedule.start, .increment = schedule.increment, .max_iter_inc = schedule.max_iter_inc};
}

void plan_tree_stage_steps(ProgressPlan& plan, std::uint64_t units, std::uint64_t gaussians, bool lda, bool adapted,
                           std::uint64_t refined_units) {
  plan.add_step("graphs", units, gaussians, true);
  plan.add_step("align (previous model)", units, gaussians, false);
  if (adapted) plan.add_step("align (fmllr)", units, gaussians, false);
  if (refined_units > 0) plan.add_step("refine", refined_units, gaussians, false);
  if (lda) plan.add_step("lda stats", units, gaussians, false);
  plan.add_step("tree stats", units, gaussians, true);
  plan.add_step("convert alignments", units, gaussians, false);
  plan.add_step("graphs", units, gaussians, false);
}

void plan_iteration_steps(ProgressPlan& plan, std::uint64_t units, std::uint64_t num_iterations,
                          const std::vector<std::uint64_t>& realign, const std::optional<PlanHook>& hook,
                          const std::vector<std::uint64_t>& variant_iterations, PlanMixup& mixup) {
  // `i != 0` ends the loop if ++i wraps when num_iterations is the 64-bit maximum.
  for (std::uint64_t i = 1; i <= num_iterations && i != 0; ++i) {
    const bool aligned = contains(realign, i);
    // Within iteration 1, the last argument is true only for its first step: the alignment if it
    // realigns, else the hook, else the accumulation.
    if (aligned) plan.add_step("align", units, mixup.gaussians, i == 1);
    const bool hooked = hook && contains(hook->iterations, i);
    if (hooked) plan.add_step(hook->name, units, mixup.gaussians, i == 1 && !aligned);
    plan.add_step("accumulate", units, mixup.gaussians,
                  contains(variant_iterations, i) || (i == 1 && !aligned && !hooked));
    // Grows after iterations 1 to max_iter_inc, matching MixupSchedule::target(i + 1); with start
    // 2000, increment 266 and max_iter_inc 30, iteration 2 shows 2266 and iteration 31 onward
    // 9980.
    if (i <= mixup.max_iter_inc) mixup.gaussians = saturating_add(mixup.gaussians, mixup.increment);
  }
}

ProgressPlan build_progress_plan(const TrainConfig& config, std::uint64_t utterances, bool align_at_end) {
  const std::vector<StageSpec> entries = included_entries(config, utterances);

  ProgressPlan plan;
  plan.add_stage("features");
  plan.add_step("mfcc", utterances, 0, false);

  std::uint64_t carried = 0;
  bool any_sat = false;
  // Every tree stage moves its first alignment's boundaries to the energy
  // landmarks, over the whole corpus.
  const std::uint64_t refined_units = align::refinable(config.mfcc) ? utterances : 0;
  for (const StageSpec& entry : entries) {
    // Steps of a subset stage count the subset's utterances; the "features" and "final" stages
    // count the whole corpus.
    const std::uint64_t u = stage_utterances(entry.subset(), utterances, config.subset);
    plan.add_stage(entry.key());
    switch (entry.kind()) {
      case StageSpec::Kind::Mono: {
        // The plan cannot know the Gaussian count of the stage's first update;
        // it expects `initial_gaussians`, and iteration 1 one increment above.
        const std::uint64_t g0 = config.mono.initial_gaussians;
        const IterationSchedule schedule = mono_schedule(config.mono, g0);
        plan.add_step("graphs", u, 0, false);
        plan.add_step("equal align", u, 0, false);
        // This first accumulation shows g0; the loop then starts one increment above, since the
        // real count after this update is unknown.
        plan.add_step("accumulate", u, g0, true);
        PlanMixup mixup = PlanMixup::of(schedule.mixup);
        mixup.gaussians = saturating_add(g0, mixup.increment);
        plan_iteration_steps(plan, u, schedule.num_iterations, schedule.realign, std::nullopt, {}, mixup);
        // The Gaussian count after the last iteration becomes the count shown for the next stage's
        // early steps.
        carried = mixup.gaussians;
        break;
      }
      case StageSpec::Kind::Tri: {
        const IterationSchedule schedule = tri_schedule(tri_section(config, *entry.get_if<StageSpec::Tri>()));
        plan.stages.back().leaves = entry.get_if<StageSpec::Tri>()->num_leaves;
        // The steps before the new tree's iterations show the previous stage's final count, as
        // they run with that stage's model.
        plan_tree_stage_steps(plan, u, carried, false, false, refined_units);
        PlanMixup mixup = PlanMixup::of(schedule.mixup);
        plan_iteration_steps(plan, u, schedule.num_iterations, schedule.realign, std::nullopt, {}, mixup);
        carried = mixup.gaussians;
        break;
      }
      case StageSpec::Kind::Lda: {
        const IterationSchedule schedule = lda_schedule(lda_section(config, *entry.get_if<StageSpec::Lda>()));
        plan.stages.back().leaves = entry.get_if<StageSpec::Lda>()->num_leaves;
        plan_tree_stage_steps(plan, u, carried, true, false, refined_units);
        PlanMixup mixup = PlanMixup::of(schedule.mixup);
        plan_iteration_steps(plan, u, schedule.num_iterations, schedule.realign,
                             PlanHook{"mllt", schedule.hook_iterations}, {}, mixup);
        carried = mixup.gaussians;
        break;
      }
      case StageSpec::Kind::Sat: {
        const IterationSchedule schedule = sat_schedule(sat_section(config, *entry.get_if<StageSpec::Sat>()));
        plan.stages.back().leaves = entry.get_if<StageSpec::Sat>()->num_leaves;
        // After an earlier SAT stage the previous model aligns adapted too.
        plan_tree_stage_steps(plan, u, carried, false, any_sat, refined_units);
        // Set after the first SAT stage, so only the second and later SAT stages plan the adapted
        // alignment.
        any_sat = true;
        // fMLLR iterations gather their statistics in the accumulation pass:
        // they mark it rather than add a step.
        PlanMixup mixup = PlanMixup::of(schedule.mixup);
        plan_iteration_steps(plan, u, schedule.num_iterations, schedule.realign, std::nullopt, schedule.hook_iterations,
                             mixup);
        // Comes after the loop and shows the stage's final Gaussian count.
        plan.add_step("two-feats stats", u, mixup.gaussians, false);
        carried = mixup.gaussians;
        break;
      }
      case StageSpec::Kind::PronProbs:
        // Pronunciation-probability stages do not mix up, so `carried` passes through unchanged.
        plan.add_step("graphs", u, carried, false);
        plan.add_step("align", u, carried, false);
        break;
    }
  }

  if (align_at_end) {
    plan.add_stage("final");
    plan.add_step("graphs", utterances, carried, false);
    plan.add_step("final align", utterances, carried, false);
    // Planned only when at least one SAT stage survived the filter.
    if (any_sat) plan.add_step("final align (fmllr)", utterances, carried, false);
  }
  return plan;
}

}  // namespace lumra::train
