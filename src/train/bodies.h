// The stage bodies a training run dispatches its schedule entries to.
//
// The driver looks each kept schedule entry up here before the run starts and
// refuses a schedule with an entry whose body this build lacks ("stage {key} is
// not available yet"), so a run never stops half-way for that reason. Tests
// substitute their own bodies through TrainOptions.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/matrix.h"
#include "kaldi/device/fmllr.h"
#include "train/config/sections.h"
#include "train/pipeline/state.h"

namespace lumra::train {

struct StageBodies {
  // Entry kind Mono: the monophone stage with the `mono` section.
  std::function<StageResult(TrainState&, const MonoConfig&)> mono;
  // Kinds Tri, Lda and Sat: a copy of the section with the entry's own
  // `num_leaves` and `max_gaussians` (and for Sat `num_iterations` and `quick`).
  std::function<StageResult(TrainState&, const TriConfig&)> tri;
  std::function<StageResult(TrainState&, const LdaConfig&)> lda;
  // A Sat entry also gets its key ("sat", "sat_2", ...), which names it in the
  // progress.
  std::function<StageResult(TrainState&, const SatConfig&, std::string_view key)> sat;
  // Kind PronProbs: re-estimates the state's pronunciation and silence values
  // and stores its own alignments; `key` as for Sat.
  std::function<void(TrainState&, std::string_view key)> pron_probs;
  // The per-speaker transforms of the final pass of a speaker-adapted model,
  // from the statistics of its first alignment (one entry per speaker).
  std::function<std::vector<std::optional<base::MatrixF>>(const kaldi::SpeakerFmllrStats&, TrainState&,
                                                          const SatConfig&)>
      estimate_fmllr_transforms;
};

// The bodies of this build.
StageBodies available_stage_bodies();

}  // namespace lumra::train
