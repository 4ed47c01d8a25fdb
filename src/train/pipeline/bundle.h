// The model bundle of a training state: the record a model file holds, built
// after every stage for the intermediate model and once for the final model.
#pragma once

#include "model/model_file/bundle.h"
#include "train/pipeline/state.h"

namespace lumra::train {

// A new bundle that shares nothing with `state`: the corpus's phone table, the
// state's silence phones, graph options and learned pronunciation
// probabilities, the configuration's MFCC options and `position_dependent`,
// copies of the model (its acoustic models with fresh versions), and the
// feature pipeline of the model: deltas from the configuration, or, when the
// model has an LDA transform, the `lda` section's splice context with the
// matrix. A speaker-adapted model (one with an alignment model) also carries
// the `sat` section's fMLLR options. `metadata` holds lumra_version,
// num_gaussians, num_pdfs, num_speakers and num_utterances.
//
// Throws base::Error kNoModelYet when the state has no model.
model::ModelBundle build_model_bundle(const TrainState& state);

}  // namespace lumra::train
