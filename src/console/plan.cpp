/*
 * Builds a progress plan: each step joins the latest added stage, whose unit count grows by the
 * step's units; sums saturate instead of wrapping.
 */
#include "console/plan.h"

#include "base/error.h"
#include "base/saturating.h"

namespace lumra::console {

using base::saturating_add;

void ProgressPlan::add_stage(std::string key, std::uint64_t leaves) {
  stages.push_back(PlanStage{std::move(key), 0, leaves});
}

void ProgressPlan::add_step(std::string_view step, std::uint64_t units, std::uint64_t gaussians, bool variant) {
  // A step needs an open stage, so add_stage must come first.
  if (stages.empty()) throw base::Fatal("a stage is open");
  PlanStage& stage = stages.back();
  steps.push_back(PlanStep{stage.key, std::string(step), units, gaussians, variant});
  stage.units = saturating_add(stage.units, units);
}

std::uint64_t ProgressPlan::total() const {
  std::uint64_t sum = 0;
  for (const PlanStage& s : stages) sum = saturating_add(sum, s.units);
  return sum;
}

}  // namespace lumra::console
