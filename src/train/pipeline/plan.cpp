#include "train/pipeline/plan.h"

#include <algorithm>
#include <limits>

#include "base/error.h"

namespace lumra::train {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }
std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

bool contains(const std::vector<std::uint64_t>& list, std::uint64_t i) {
  return std::find(list.begin(), list.end(), i) != list.end();
}

}  // namespace

// The driver's stage filter: switched-off kinds are skipped, and an optional
// entry whose subset the corpus cannot fill ends the schedule.
std::vector<const StageSpec*> included_entries(const TrainConfig& config, std::uint64_t utterances) {
  std::vector<const StageSpec*> out;
  for (const StageSpec& entry : config.schedule) {
    bool optional = false;
    switch (entry.kind()) {
      case StageSpec::Kind::Mono:
        break;
      case StageSpec::Kind::Tri:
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
    if (optional && entry.subset() != 0 && entry.subset() > utterances) break;
    out.push_back(&entry);
  }
  return out;
}

void ProgressPlan::add_stage(std::string key) { stages.push_back(PlanStage{std::move(key), 0}); }

void ProgressPlan::add_step(std::string_view step, std::uint64_t units, std::uint64_t gaussians, bool variant) {
  if (stages.empty()) throw base::Fatal("a stage is open");
  PlanStage& stage = stages.back();
  steps.push_back(PlanStep{stage.key, std::string(step), units, gaussians, variant});
  stage.units = add_sat(stage.units, units);
}

std::uint64_t ProgressPlan::total() const {
  std::uint64_t sum = 0;
  for (const PlanStage& s : stages) sum = add_sat(sum, s.units);
  return sum;
}

PlanMixup PlanMixup::make(std::uint64_t n, std::uint64_t reserve, std::uint64_t g0, std::uint64_t max,
                          std::uint64_t start) {
  PlanMixup m;
  m.max_iter_inc = sub_sat(n, reserve);
  m.increment = m.max_iter_inc > 0 ? sub_sat(max, g0) / m.max_iter_inc : 0;
  m.gaussians = start;
  return m;
}

void plan_tree_stage_steps(ProgressPlan& plan, std::uint64_t units, std::uint64_t gaussians, bool lda) {
  plan.add_step("graphs", units, gaussians, true);
  plan.add_step("align (previous model)", units, gaussians, false);
  if (lda) plan.add_step("lda stats", units, gaussians, false);
  plan.add_step("tree stats", units, gaussians, true);
  plan.add_step("convert alignments", units, gaussians, false);
  plan.add_step("graphs", units, gaussians, false);
}

void plan_iteration_steps(ProgressPlan& plan, std::uint64_t units, std::uint64_t num_iterations,
                          const std::vector<std::uint64_t>& realign, const std::optional<PlanHook>& hook,
                          const std::vector<std::uint64_t>& variant_iterations, PlanMixup& mixup) {
  for (std::uint64_t i = 1; i <= num_iterations && i != 0; ++i) {
    const bool aligned = contains(realign, i);
    if (aligned) plan.add_step("align", units, mixup.gaussians, i == 1);
    const bool hooked = hook && contains(hook->iterations, i);
    if (hooked) plan.add_step(hook->name, units, mixup.gaussians, i == 1 && !aligned);
    plan.add_step("accumulate", units, mixup.gaussians,
                  contains(variant_iterations, i) || (i == 1 && !aligned && !hooked));
    if (i <= mixup.max_iter_inc) mixup.gaussians = add_sat(mixup.gaussians, mixup.increment);
  }
}

ProgressPlan build_progress_plan(const TrainConfig& config, std::uint64_t utterances, bool align_at_end) {
  const std::vector<const StageSpec*> entries = included_entries(config, utterances);

  ProgressPlan plan;
  plan.add_stage("features");
  plan.add_step("mfcc", utterances, 0, false);

  std::uint64_t carried = 0;
  bool any_sat = false;
  for (const StageSpec* entry : entries) {
    const std::uint64_t subset = entry->subset();
    const std::uint64_t u = config.subset && subset > 0 && subset < utterances ? subset : utterances;
    plan.add_stage(entry->key());
    switch (entry->kind()) {
      case StageSpec::Kind::Mono: {
        const MonoConfig& mono = config.mono;
        const std::uint64_t g0 = mono.initial_gaussians;
        plan.add_step("graphs", u, 0, false);
        plan.add_step("equal align", u, 0, false);
        plan.add_step("accumulate", u, g0, true);
        PlanMixup mixup = PlanMixup::make(mono.num_iterations, 10, g0, mono.max_gaussians, 0);
        mixup.gaussians = add_sat(g0, mixup.increment);
        plan_iteration_steps(plan, u, mono.num_iterations, mono_realign_iterations(mono.num_iterations), std::nullopt,
                             {}, mixup);
        carried = mixup.gaussians;
        break;
      }
      case StageSpec::Kind::Tri: {
        const auto& tri = *entry->get_if<StageSpec::Tri>();
        plan_tree_stage_steps(plan, u, carried, false);
        const std::uint64_t n = config.tri.num_iterations;
        PlanMixup mixup = PlanMixup::make(n, 10, tri.num_leaves, tri.max_gaussians, tri.num_leaves);
        plan_iteration_steps(plan, u, n, realign_iterations(n), std::nullopt, {}, mixup);
        carried = mixup.gaussians;
        break;
      }
      case StageSpec::Kind::Lda: {
        const auto& lda = *entry->get_if<StageSpec::Lda>();
        plan_tree_stage_steps(plan, u, carried, true);
        const std::uint64_t n = config.lda.num_iterations;
        PlanMixup mixup = PlanMixup::make(n, 10, lda.num_leaves, lda.max_gaussians, lda.num_leaves);
        plan_iteration_steps(plan, u, n, realign_iterations(n), PlanHook{"mllt", config.lda.mllt_iterations}, {},
                             mixup);
        carried = mixup.gaussians;
        break;
      }
      case StageSpec::Kind::Sat: {
        const auto& sat = *entry->get_if<StageSpec::Sat>();
        any_sat = true;
        plan_tree_stage_steps(plan, u, carried, false);
        const std::uint64_t n = sat.num_iterations;
        const std::uint64_t half = sat.max_gaussians / 2;
        const std::uint64_t g0 = sat.quick && half >= sat.num_leaves ? half : sat.num_leaves;
        PlanMixup mixup = PlanMixup::make(n, sat.quick ? 5 : 10, g0, sat.max_gaussians, g0);
        const std::vector<std::uint64_t> variants =
            sat.quick ? std::vector<std::uint64_t>{2, 6, 12} : config.sat.fmllr_iterations;
        plan_iteration_steps(plan, u, n, sat_realign_iterations(n, sat.quick), std::nullopt, variants, mixup);
        plan.add_step("two-feats stats", u, mixup.gaussians, false);
        carried = mixup.gaussians;
        break;
      }
      case StageSpec::Kind::PronProbs:
        plan.add_step("graphs", u, carried, false);
        plan.add_step("align", u, carried, false);
        break;
    }
  }

  if (align_at_end) {
    plan.add_stage("final");
    plan.add_step("graphs", utterances, carried, false);
    plan.add_step("final align", utterances, carried, false);
    if (any_sat) plan.add_step("final align (fmllr)", utterances, carried, false);
  }
  return plan;
}

}  // namespace lumra::train
