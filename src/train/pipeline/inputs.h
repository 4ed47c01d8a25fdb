// What every stage takes from the training state: the utterances it trains on,
// their graph set, the corpus-wide alignment slots and the alignment with the
// previous stage's model. Graph compilation and the per-position data of a
// chunk live on the align road (align/graphs.h, align/chunk.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "align/batch.h"
#include "align/chunk.h"
#include "align/graphs.h"
#include "base/error.h"
#include "io/corpus.h"
#include "kaldi/hmm/graph.h"
#include "kaldi/hmm/transition.h"
#include "train/pipeline/state.h"

namespace lumra::train {

using align::AlignmentSlot;

// The corpus indices the running stage trains on, ascending. When the state's
// `stage_subset` s satisfies 0 < s < number of utterances and the
// configuration's `subset` switch is on: the s utterances with the fewest
// frames of base features (ties to the lower index). Otherwise every index.
std::vector<std::size_t> select_subset(const TrainState& state);

// n absent slots with `results[k]` stored at `indices[k]`. The results are
// consumed. An index not below n is a fatal bounds error, and so are lists of
// different lengths.
std::vector<AlignmentSlot> store_batch_alignments(std::size_t n, std::span<const std::size_t> indices,
                                                  std::vector<AlignmentSlot>&& results);

// The graph set of `utterances`: per position, the training graph compiled
// by `compile_utterance_graph` with the model's transition model and tree and
// the state's graph options, and its pdf list; compiled in parallel, in
// list order, each ticking `pass` once. Throws base::Error kNoModelYet without
// a model.
align::GraphBatch compile_graph_set(const TrainState& state, std::span<const std::size_t> utterances,
                                    const console::PassGuard& pass);

// Recomputes the weights of every graph from the transition model's current
// probabilities (add_transition_probs), in parallel over the graphs.
void refresh_graph_weights(std::span<kaldi::TrainingGraph> graphs, const kaldi::TransitionModel& transition_model,
                           float transition_scale, float self_loop_scale);

// Aligns `subset` with the state's model as it stands (the alignment model of
// a speaker-adapted model, else its acoustic model), with features in the
// model's form (spliced through its LDA transform when it has one, else
// deltas) derived one chunk at a time: the first pass of `align_two_pass`. Passes "graphs" and "align (previous
// model)" of subset.size() units each; warns "{} of {} utterances failed to
// align with the previous model" when some fail. Returns one slot per subset
// entry, in order. Throws base::Error kNoModelYet without a model, the
// aligner's errors, and Interrupted between chunks.
//
// With `adapt` and a speaker-adapted model, both passes of `align_two_pass`
// run, as in the final alignment: the alignment model's alignment gives each
// speaker an fMLLR transform (the `sat` section's options and silence weight),
// and the acoustic model aligns the adapted features ("align (fmllr)"); the
// new transforms are stored in the state's features (on unadapted features,
// with none before them), so that the stage's tree statistics and its first
// iterations see adapted features too. Without a speaker-adapted model,
// `adapt` advances the progress by the second pass's units.
//
// The alignments' phone boundaries that refinement places at an energy
// landmark then move there (refine_training_alignments, pass "refine").
//
// An utterance's first alignment here holds its words' pronunciations for the
// rest of training (the state's `held_prons`): with the usual schedule, the
// monophones' choice. A context-dependent model compares a word's
// pronunciations through leaves trained on unequal data: a voice unlike the
// majority drifts to the pronunciation whose contexts the majority never has
// (its leaves learn that voice's own frames once its alignments take it, and
// win more of them in each later stage), where the monophones still compare
// the sounds themselves. The final alignment chooses freely again.
std::vector<AlignmentSlot> align_with_previous_model(TrainState& state, std::span<const std::size_t> subset,
                                                     bool adapt = false);

// Visits the chunks of a pass in order, each with the features of its
// utterances derived for that chunk alone (`derive_stage_features`) and released
// once the visit returns, so a pass holds the derived features of one chunk at a
// time. `visit(chunk_index, chunk, features)` may throw; the walk stops there.
template <class Visit>
void for_each_chunk_features(const align::CorpusFeatures& features, std::span<const align::PassChunk> chunks,
                             const align::StageFeatures& stage, Visit&& visit) {
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    std::vector<base::MatrixF> chunk_features = align::derive_stage_features(features, chunks[c].utterances, stage);
    visit(c, chunks[c], chunk_features);
  }
}

}  // namespace lumra::train
