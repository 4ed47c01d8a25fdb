// The common core of the tree stages (triphone, LDA+MLLT, speaker-adaptive):
// tree statistics from the previous model's alignments, phone roots and
// questions, the decision tree over phone triples, and a first model with one
// GMM per leaf. Also the alignment conversion and graph passes these stages
// share.
//
// build_stage_tree reads the state's model but never changes it: the caller
// converts its alignments to the new tree first and then installs the parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/symbol_table.h"
#include "kaldi/gmm/am.h"
#include "kaldi/hmm/context.h"
#include "kaldi/hmm/transition.h"
#include "kaldi/tree/stats.h"
#include "train/pipeline/iterate.h"
#include "train/pipeline/state.h"

namespace lumra::train {

using align::AlignmentSlot;

inline constexpr const char* kTreeLogTarget = "lumra_train::tri";

// The error of tree statistics in which no phone has frames in its middle HMM
// state, so no phonetic question can be asked.
inline constexpr const char* kNoTreeDataMessage =
    "cannot build the phonetic decision tree: no phone has any frames in its middle HMM state (the corpus is too "
    "small, its audio is silent, or its phone models have a single state)";

// The error of tree statistics that give the phone clustering no split: every
// phone group looks the same to it, so no phonetic question can be asked.
inline constexpr const char* kNoTreeSplitMessage =
    "cannot build the phonetic decision tree: the statistics tell no two phone groups apart (the lexicon has at most "
    "one phone besides silence, or the audio holds no speech)";

struct TreeStageOptions {
  // Largest number of leaves (0: no limit besides tree_thresh).
  std::size_t num_leaves = 0;
  // Least likelihood gain of a split.
  double tree_thresh = 300.0;
  // Merge threshold after splitting: < 0 the smallest split gain, 0 none.
  double cluster_threshold = -1.0;
  // Variance floor of the tree statistics and of the initial Gaussians.
  double tree_var_floor = 0.01;
  // Gaussians the new model is brought to after initialisation; 0: unchanged.
  std::size_t target_gaussians = 0;
  // Each leaf copies the previous model's GMM of the pdf that covered most of
  // its data, instead of one Gaussian from the statistics.
  bool quick = false;
};

struct TreeStageParts {
  kaldi::TransitionModel transition_model;
  kaldi::AmDiagGmm am;
  kaldi::ContextDependency context_dependency;
};

// The tree roots: one single-phone set per silence phone (in list order), then
// the other phones 1..size-1 grouped by base name (the symbol without a
// trailing "_B", "_E", "_I" or "_S"), groups in byte order of the base names;
// sets sorted, repeats and empty sets dropped.
std::vector<std::vector<std::uint32_t>> tree_phone_sets(const base::SymbolTable& phones,
                                                        std::span<const std::uint32_t> silence_phones);

// The question sets of a stage's tree (kaldi::obtain_questions), with
// statistics that give the clustering no split (a single phone group, or groups
// that look alike) refused as base::Error kNoTreeSplitMessage.
std::vector<std::vector<std::uint32_t>> stage_question_sets(const kaldi::TreeStats& stats,
                                                            const std::vector<std::vector<std::uint32_t>>& phone_sets);

// Builds the tree and first model of a stage. `alignments` has one slot per
// subset position, made with the state's model; `source` gives the stage's
// features of the whole subset (called once). Passes "tree stats" (subset
// units), "tree questions", "build tree", "init model" (no units). The result
// depends only on the statistics, never on the thread count or the run's
// generator. Errors: kNoModelYet, "no tree statistics were accumulated; the
// previous stage produced no alignments", kNoTreeDataMessage,
// kNoTreeSplitMessage, "no tree statistics at all", and the fatal errors of the tree and model operations.
TreeStageParts build_stage_tree(const TrainState& state, std::span<const std::size_t> subset,
                                std::span<const AlignmentSlot> alignments, const FeatureSource& source,
                                const TreeStageOptions& options);

// Pass "convert alignments": every present slot converted from the state's
// model to `parts` (a slot that cannot be converted becomes absent), one tick
// per slot. Returns the converted slots; `lost` receives the number of slots
// that were present and became absent.
std::vector<AlignmentSlot> convert_stage_alignments(const TrainState& state, const TreeStageParts& parts,
                                                    std::vector<AlignmentSlot> alignments, std::size_t& lost);

// Warns "{} alignments could not be converted to the new tree" when lost > 0.
void warn_lost_alignments(const TrainState& state, std::size_t lost);

// Installs a new tree, transition model and GMMs into the state's model and
// drops what belonged to the old tree: the speaker-independent alignment
// model. The topology stays.
void install_tree_parts(TrainState& state, TreeStageParts&& parts);

// Drops every speaker's fMLLR transform (they belong to a feature space a
// stage is leaving).
void drop_speaker_transforms(TrainState& state);

}  // namespace lumra::train
