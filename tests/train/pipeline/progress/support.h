// Helpers shared by the progress tests: a clock the test moves by hand, and a
// run that drives a reporter through a plan the way the pipeline does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "align/progress.h"
#include "train/pipeline/plan.h"

namespace lumra::test {

using namespace lumra::train;
using namespace lumra::console;

class ManualClock {
 public:
  using Clock = std::chrono::steady_clock;
  std::function<Clock::time_point()> source() const {
    return [ns = ns_, base = base_] { return base + std::chrono::nanoseconds(ns->load()); };
  }
  void advance(double seconds) { ns_->fetch_add(static_cast<std::int64_t>(seconds * 1e9)); }
  double seconds() const { return static_cast<double>(ns_->load()) / 1e9; }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> ns_ = std::make_shared<std::atomic<std::int64_t>>(0);
  Clock::time_point base_ = Clock::now();
};

// The pass text the pipeline opens for a plan step: loop steps carry the
// iteration ("iter 3/40 · align").
struct SimPass {
  const PlanStep* step;
  std::string text;
  std::uint64_t iteration;       // 0 outside a loop
  std::uint64_t num_iterations;  // of the stage's loop
};

inline bool is_loop_step(const PlanStep& s, std::size_t index_in_stage) {
  if (s.stage.rfind("pronprob", 0) == 0 || s.stage == "final" || s.stage == "features") return false;
  if (s.step != "align" && s.step != "accumulate" && s.step != "mllt") return false;
  return !(s.stage == "mono" && index_in_stage < 3);
}

inline std::vector<SimPass> simulated_passes(const ProgressPlan& plan) {
  std::vector<SimPass> out;
  for (const auto& stage : plan.stages) {
    std::vector<const PlanStep*> steps;
    for (const auto& s : plan.steps)
      if (s.stage == stage.key) steps.push_back(&s);
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < steps.size(); ++i)
      if (is_loop_step(*steps[i], i) && steps[i]->step == "accumulate") ++n;
    std::uint64_t iteration = 1;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (!is_loop_step(*steps[i], i)) {
        out.push_back(SimPass{steps[i], steps[i]->step, 0, n});
        continue;
      }
      out.push_back(SimPass{steps[i],
                            "iter " + std::to_string(iteration) + "/" + std::to_string(n) + " · " + steps[i]->step,
                            iteration, n});
      if (steps[i]->step == "accumulate") ++iteration;
    }
  }
  return out;
}

}  // namespace lumra::test
