// What every stage takes from the training state: the utterances it trains on,
// the pronunciations its graphs are compiled from, the corpus-wide alignment
// slots, and the per-position data of a chunk of its utterance list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/error.h"
#include "io/corpus.h"
#include "kaldi/hmm/graph.h"
#include "kaldi/hmm/transition.h"
#include "align/batch.h"
#include "align/chunk.h"
#include "train/pipeline/state.h"

namespace lumra::train {

// The corpus indices the running stage trains on, ascending. When the state's
// `stage_subset` s satisfies 0 < s < number of utterances and the
// configuration's `subset` switch is on: the s utterances with the fewest
// frames of base features (ties to the lower index). Otherwise every index.
std::vector<std::size_t> select_subset(const TrainState& state);

// The pronunciations to compile utterance `index`'s graph from: the corpus's
// lists, or, once pronunciation probabilities are learned, copies whose four
// values come from the word's learned records (a pronunciation beyond the
// word's records, or a word without records, keeps the dictionary's values).
// Safe to call from many threads at once. An index outside the corpus is a
// fatal bounds error.
std::vector<std::vector<io::WordPronunciation>> utterance_pronunciations(const TrainState& state, std::size_t index);

// `n` copies of `slot` (the last one is `slot` itself); empty for n = 0.
std::vector<AlignmentSlot> alignment_slots(AlignmentSlot slot, std::size_t n);

// n absent slots with `results[k]` stored at `indices[k]`. The results are
// consumed. An index not below n is a fatal bounds error, and so are lists of
// different lengths.
std::vector<AlignmentSlot> store_batch_alignments(std::size_t n, std::span<const std::size_t> indices,
                                                  std::vector<AlignmentSlot>&& results);

// The training graph of utterance `index`: its `utterance_pronunciations`
// compiled with the given models and options. A transcript that cannot fit the
// utterance's frames even by its shortest reading is compiled only as far as
// `kaldi::words_worth_compiling` says: the graph still fails to align, as the
// whole one would, at a cost bounded by the frames rather than the transcript.
kaldi::TrainingGraph compile_utterance_graph(const TrainState& state, std::size_t index,
                                             const kaldi::TransitionModel& transition_model,
                                             const kaldi::ContextDependency& tree, const kaldi::GraphOptions& options);

// The graph set of `utterances`: per position, the training graph compiled
// by `compile_utterance_graph` with the model's transition model and tree and
// the state's graph options, and its pdf list; compiled in parallel, in
// list order, each ticking `pass` once. Throws base::Error kNoModelYet without
// a model.
GraphBatch compile_graph_set(const TrainState& state, std::span<const std::size_t> utterances, const PassGuard& pass);

// Recomputes the weights of every graph from the transition model's current
// probabilities (add_transition_probs), in parallel over the graphs.
void refresh_graph_weights(std::span<kaldi::TrainingGraph> graphs, const kaldi::TransitionModel& transition_model,
                           float transition_scale, float self_loop_scale);

// Aligns `subset` with the state's model as it stands (the alignment model of
// a speaker-adapted model, else its acoustic model), with features in the
// model's form (spliced through its LDA transform when it has one, else
// deltas) derived one chunk at a time. Passes "graphs" and "align (previous
// model)" of subset.size() units each; warns "{} of {} utterances failed to
// align with the previous model" when some fail. Returns one slot per subset
// entry, in order. Throws base::Error kNoModelYet without a model, the
// aligner's errors, and Interrupted between chunks.
std::vector<AlignmentSlot> align_with_previous_model(TrainState& state, std::span<const std::size_t> subset);

// The inverse of a pass order: result[order[k]] = k. `order` must be a
// permutation of 0..order.size()-1 (fatal otherwise, as arrange_by_position).
std::vector<std::size_t> inverse_order(std::span<const std::size_t> order);

// Per-position data of a chunk. A stage keeps one graph, one alignment slot and
// so on per position of its utterance list; a chunk's positions are not one
// consecutive run of that list in general (see chunk.h), so they are gathered
// and stored position by position.

// References to `items[p]` for every p of `positions`, in that order. A position
// outside `items` is a fatal bounds error.
template <class T>
std::vector<std::reference_wrapper<const T>> gather_by_position(std::span<const T> items,
                                                                std::span<const std::size_t> positions) {
  std::vector<std::reference_wrapper<const T>> out;
  out.reserve(positions.size());
  for (const std::size_t p : positions) out.push_back(std::cref(base::at(items, p)));
  return out;
}

// `items` moved into the order `order` (result[k] = items[order[k]]), which must
// name each position at most once: a layout in which each chunk of a pass is
// one consecutive range (see `chunk_order`, `chunk_ranges`). A position outside
// `items` is a fatal bounds error; one named twice is fatal "position {} appears
// twice in a pass order".
template <class T>
std::vector<T> arrange_by_position(std::vector<T>&& items, std::span<const std::size_t> order) {
  std::vector<bool> taken(items.size(), false);
  std::vector<T> out;
  out.reserve(order.size());
  for (const std::size_t p : order) {
    if (base::at(taken, p)) base::fatal("position {} appears twice in a pass order", p);
    taken[p] = true;
    out.push_back(std::move(items[p]));
  }
  return out;
}

// Stores `results[k]` into `slots[positions[k]]` for every k. The lists must be
// of equal length and the positions inside `slots` (fatal otherwise).
template <class T>
void store_by_position(std::vector<T>& slots, std::span<const std::size_t> positions, std::vector<T>&& results) {
  base::check_eq(positions.size(), results.size(), "one result per position");
  for (std::size_t k = 0; k < positions.size(); ++k) base::at(slots, positions[k]) = std::move(results[k]);
}

// Visits the chunks of a pass in order, each with the features of its
// utterances derived for that chunk alone (`derive_stage_features`) and released
// once the visit returns, so a pass holds the derived features of one chunk at a
// time. `visit(chunk_index, chunk, features)` may throw; the walk stops there.
template <class Visit>
void for_each_chunk_features(const CorpusFeatures& features, std::span<const PassChunk> chunks,
                             const StageFeatures& stage, Visit&& visit) {
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    std::vector<base::MatrixF> chunk_features = derive_stage_features(features, chunks[c].utterances, stage);
    visit(c, chunks[c], chunk_features);
  }
}

}  // namespace lumra::train
