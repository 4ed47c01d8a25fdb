// The triphone stage, and the tree-stage path it shares with the
// speaker-adaptive stage: realign the stage's utterances with the previous
// model, build a decision tree and first model over phone triples, convert the
// alignments to the new tree, install the new parts, compile graphs and run
// the iteration loop.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "train/config/sections.h"
#include "train/pipeline/iterate.h"
#include "train/pipeline/state.h"
#include "train/stages/tree.h"

namespace lumra::train {

// What a tree stage plugs into the shared path.
struct TreeStagePath {
  TreeStageOptions tree;
  // Features of the tree statistics and of every iteration.
  FeatureSource source;
  // Drop the model's LDA+MLLT transform when the new parts are installed (a
  // stage that trains on delta features).
  bool drop_lda = false;
  // Align with the previous model adapted to each speaker when it is a
  // speaker-adapted model, and keep those transforms for the tree statistics
  // and the first iterations (align_with_previous_model with `adapt`).
  bool adapt_previous = false;
};

// Runs the shared path on `subset` (the stage has already been started):
// passes "graphs" and "align (previous model)", the tree passes, "convert
// alignments" (warning "{} alignments could not be converted to the new tree"
// when some are lost), "graphs", then `run_iterations` with `iter` (its
// `utterances` set to the subset) and `hook`. Installing the new parts drops the
// speaker-independent alignment model of the old tree and, with drop_lda, the
// transform and every speaker transform. Errors of the steps are returned
// unchanged; before the parts are installed the state's model is untouched.
StageResult run_tree_stage(TrainState& state, std::span<const std::size_t> subset, const TreeStagePath& path,
                           IterConfig& iter, AdaptationHook& hook);

// The triphone stage ("tri") with the `tri` section whose num_leaves and
// max_gaussians are the entry's.
StageResult train_tri(TrainState& state, const TriConfig& section);

}  // namespace lumra::train
