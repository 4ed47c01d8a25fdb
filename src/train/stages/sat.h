// The speaker-adaptive stages ("sat", "sat_2", ...): the shared tree-stage
// path with features adapted per speaker, the FmllrHook that estimates one
// fMLLR transform per speaker at the listed iterations, and, after the
// iterations, the speaker-independent alignment model (posteriors from the
// adapted features, statistics from the unadapted ones) that later stages and
// the aligner use to align before adaptation.
//
// Every SAT stage starts without speaker transforms. A stage in which no
// speaker gets a transform builds no alignment model; the model of an earlier
// SAT stage, which belonged to the replaced tree, is dropped all the same.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/matrix.h"
#include "kaldi/device/fmllr.h"
#include "train/config/sections.h"
#include "train/pipeline/iterate.h"
#include "train/pipeline/state.h"

namespace lumra::train {

// Adapted features: spliced through the model's transform and each speaker's
// fMLLR transform; delta features (no speaker transform) for a model without
// an LDA transform.
FeatureSource sat_feature_source();

// Gathers fMLLR statistics at the fMLLR iterations (2, 6 and 12 for a quick
// stage) and replaces each adapted speaker's transform by the new estimate
// composed after it.
class FmllrHook final : public AdaptationHook {
 public:
  // `iterations`: the fMLLR iterations of the stage's schedule.
  FmllrHook(const SatConfig& section, std::vector<std::uint64_t> iterations)
      : section_(section), iterations_(std::move(iterations)) {}

  bool begin_iteration(TrainState& state, std::uint64_t iteration) override;
  void accumulate(TrainState& state, std::uint64_t iteration, std::span<const std::size_t> utterances,
                  std::span<const align::AlignmentSlot> slots, std::span<const base::MatrixF> features) override;
  void end_iteration(TrainState& state, std::uint64_t iteration) override;

 private:
  SatConfig section_;
  std::vector<std::uint64_t> iterations_;
  std::optional<kaldi::SpeakerFmllrStats> stats_;
};

// One optional new transform per speaker of `stats`, composed after the
// speaker's current transform in the state (see train/sat_fmllr.h).
std::vector<std::optional<base::MatrixF>> estimate_state_fmllr_transforms(const kaldi::SpeakerFmllrStats& stats,
                                                                          TrainState& state, const SatConfig& section);

// A SAT stage with the `sat` section whose num_leaves, max_gaussians,
// num_iterations and quick are the entry's; `key` names it in the progress. A
// stage that trains on no more utterances than the SAT stage before it builds
// a tree of at most that stage's leaves.
StageResult train_sat(TrainState& state, const SatConfig& section, std::string_view key);

}  // namespace lumra::train
