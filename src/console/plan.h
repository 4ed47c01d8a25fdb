// The plan of a run's progress: its stages and, in order, the passes (steps)
// each stage makes, counted in utterance-passes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumra::console {

struct PlanStage {
  std::string key;           // "features", a schedule entry's key, or "final"
  std::uint64_t units = 0;   // the sum of the units of this stage's steps
  std::uint64_t leaves = 0;  // the leaf budget of a tree-building stage's tree (0: none)
};

struct PlanStep {
  std::string stage;            // key of the stage the step belongs to
  std::string step;             // "mfcc", "graphs", "equal align", "accumulate", "align", ...
  std::uint64_t units = 0;      // utterances the pass processes
  std::uint64_t gaussians = 0;  // Gaussians the model is expected to have meanwhile
  // Separates passes sharing a name in the timing history: the first step of an
  // iteration loop, the tree stage's first "graphs" and its "tree stats", the
  // monophone "accumulate" before the loop, SAT accumulations that also gather
  // fMLLR statistics.
  bool variant = false;

  bool operator==(const PlanStep&) const = default;
};

struct ProgressPlan {
  std::vector<PlanStage> stages;
  std::vector<PlanStep> steps;

  void add_stage(std::string key, std::uint64_t leaves = 0);
  // Appends a step to the last stage. Fatal "a stage is open" when there is no stage.
  void add_step(std::string_view step, std::uint64_t units, std::uint64_t gaussians, bool variant);
  // The sum of the stage units (saturating).
  std::uint64_t total() const;
};

}  // namespace lumra::console
