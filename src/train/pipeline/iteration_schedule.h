// The iteration schedule of the GMM stages: how many iterations a stage runs,
// which of them realign, at which its adaptation hook (MLLT, fMLLR) runs, and
// how its Gaussian target grows (the mix-up). Each stage fills its `IterConfig`
// from here and the progress plan replays the same schedule, so the plan cannot
// drift from what the stages run.
//
// Arithmetic is unsigned 64-bit; subtractions are floored at 0 and divisions
// are integer divisions.
#pragma once

#include <cstdint>
#include <vector>

#include "train/config/sections.h"
#include "train/config/stage_spec.h"
#include "train/config/train_config.h"

namespace lumra::train {

// Iterations a stage keeps its target without growth, at the end of the loop.
inline constexpr std::uint64_t kMixupReserve = 10;
inline constexpr std::uint64_t kQuickMixupReserve = 5;

struct MixupSchedule {
  std::uint64_t start = 0;         // Gaussian target of iteration 1
  std::uint64_t increment = 0;     // growth after each of the first max_iter_inc iterations
  std::uint64_t max_iter_inc = 0;  // the last iteration after which the target grows

  // n iterations of which the last `reserve` do not grow, from `start` towards
  // `max`: max_iter_inc = n - reserve, increment = (max - start) / max_iter_inc
  // (0 when max_iter_inc is 0).
  static MixupSchedule make(std::uint64_t n, std::uint64_t reserve, std::uint64_t start, std::uint64_t max);

  // The target of iteration i (from 1): start + min(i - 1, max_iter_inc) ×
  // increment, saturating.
  std::uint64_t target(std::uint64_t iteration) const;
};

struct IterationSchedule {
  std::uint64_t num_iterations = 0;
  std::vector<std::uint64_t> realign;          // iterations that realign first
  std::vector<std::uint64_t> hook_iterations;  // MLLT (lda) or fMLLR (sat) iterations; empty otherwise
  MixupSchedule mixup;
};

// The section the driver hands a tree stage: the configuration's section with
// the entry's `num_leaves` and `max_gaussians` (Sat also `num_iterations` and
// `quick`).
TriConfig tri_section(const TrainConfig& config, const StageSpec::Tri& entry);
LdaConfig lda_section(const TrainConfig& config, const StageSpec::Lda& entry);
SatConfig sat_section(const TrainConfig& config, const StageSpec::Sat& entry);

// The monophone loop mixes up from `start`, the Gaussian count after the
// stage's first update; the progress plan, which runs before it, uses the
// section's `initial_gaussians` instead.
IterationSchedule mono_schedule(const MonoConfig& section, std::uint64_t start);
IterationSchedule tri_schedule(const TriConfig& section);
IterationSchedule lda_schedule(const LdaConfig& section);
// Quick: realignment at 10 and 15, fMLLR at 2, 6 and 12, the target starting at
// the larger of num_leaves and max_gaussians / 2 and growing until 5
// iterations before the end.
IterationSchedule sat_schedule(const SatConfig& section);

}  // namespace lumra::train
