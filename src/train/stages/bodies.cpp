#include "train/stages/bodies.h"

#include "train/sat_fmllr.h"
#include "train/stages/mono.h"

namespace lumra::train {

StageBodies available_stage_bodies() {
  StageBodies bodies;
  bodies.mono = train_mono;
  bodies.estimate_fmllr_transforms = [](const kaldi::SpeakerFmllrStats& stats, TrainState& state,
                                        const SatConfig& sat) {
    return estimate_fmllr_transforms(stats, state.features.fmllr, sat.fmllr, *state.reporter);
  };
  return bodies;
}

}  // namespace lumra::train
