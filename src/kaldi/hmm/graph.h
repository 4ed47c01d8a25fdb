// Training graphs: the per-utterance graph that an utterance's frames are aligned
// over, compiled from its transcript words, their alternative pronunciations, the
// topology, the decision tree and the transition model.
//
// Shape of a compiled graph: an optional silence before the first word, every
// pronunciation of every word, an optional silence after every word, each phone
// expanded into its HMM with the pdfs the tree gives its phone window. Costs are
// negative natural logs in single precision (+infinity = impossible). Epsilon arcs
// (ilabel 0) carry the pronunciation and silence costs; emitting arcs (ilabel = a
// transition id) consume one frame each.
//
// State numbering is creation order, and that order is part of the contract: it
// decides ties in Viterbi alignment and the paths equal alignment draws. The
// order: state 0; with an initial silence, the no-silence state 1, then the
// silence start 2 and end 3; then per word and per pronunciation in list order:
// one start state per open end, one state after each phone but the last, one
// exit state per exit (silence first, then the possible next phones ascending),
// then per exit the state after its no-silence arc, or the two states around its
// silence; the inner states of a phone's HMM are created just before its arcs.
// Finally add_self_loops appends the copies of states it splits.
//
// Graphs are plain values owned by their caller; compilation reads only its
// arguments, so utterances compile in parallel against shared models.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kaldi/hmm/graph_options.h"

namespace lumra::kaldi {

class TransitionModel;
class ContextDependency;
struct TopologyEntry;

struct GraphArc {
  // Transition id of an emitting arc; 0 = epsilon (consumes no frame).
  std::uint32_t ilabel = 0;
  // Transcript position of the word whose pronunciation begins on this arc, and
  // that pronunciation's index in the word's list; -1 on every other arc.
  std::int32_t word = -1;
  std::int32_t pron = -1;
  std::uint32_t nextstate = 0;
  // Cost used by the aligners: base_weight plus the scaled transition costs
  // (recomputed by add_transition_probs).
  float weight = 0.0f;
  // Cost fixed at compilation.
  float base_weight = 0.0f;

  bool operator==(const GraphArc&) const = default;
};

struct TrainingGraph {
  // Outgoing arcs per state, in creation order; state 0 is the start state.
  std::vector<std::vector<GraphArc>> states;
  // (state, final cost), at most one entry per state.
  std::vector<std::pair<std::uint32_t, float>> finals;
  // The costs of `finals`, same order (rebuilt by add_self_loops).
  std::vector<float> final_costs;
  // Per state: the transition state of the emitting arcs entering it, whose
  // self-loop the state carries; absent for states entered only by epsilon arcs
  // and for the start state. Written by add_self_loops.
  std::vector<std::optional<std::uint32_t>> self_loop_states;

  std::size_t num_states() const { return states.size(); }

  // The distinct pdf ids of all emitting arcs, ascending (the columns an
  // utterance's log-likelihood matrix must hold, in this order). `id_to_pdf` is
  // the transition model's pdf per transition id; an id outside it is the fatal
  // index error.
  std::vector<std::uint32_t> pdfs(std::span<const std::uint32_t> id_to_pdf) const;

  bool operator==(const TrainingGraph&) const = default;
};

// One alternative pronunciation as compilation reads it: the phones (ids of the
// model's phone table, word-position variants included) and the dictionary's four
// optional numbers.
struct GraphPronunciation {
  std::span<const std::uint32_t> phones;
  std::optional<float> pron_prob;
  std::optional<float> silence_after_prob;
  std::optional<float> silence_before_correction;
  std::optional<float> non_silence_before_correction;
};

// Compiles one utterance's graph. `words` holds, per transcript word in order, its
// pronunciation alternatives (a word may have none; a pronunciation may have no
// phones: both still count in the `word` and `pron` labels). The words at the
// transcript positions in `no_silence_after` get no optional silence after them
// (unless they could then not be left at all). Never fails with an
// error value: an utterance without a usable word, or whose words leave no open
// end, gets the silence graph (silence from state 0 to the final state 1). Ends
// with add_self_loops and add_transition_probs (selfloops.h).
//
// Fatal errors (models that do not fit together): "TopologyForPhone(): phone {}
// not covered"; "context-dependency object produced no answer for pdf-class {},
// window [a, b, c]"; "TupleToTransitionState: no tuple ({}, {}, {}, {}) --
// incompatible tree and model?".
TrainingGraph compile_training_graph(std::span<const std::vector<GraphPronunciation>> words,
                                     const TransitionModel& model, const ContextDependency& ctx,
                                     const GraphOptions& options, std::span<const std::uint32_t> no_silence_after = {});

// The fewest frames in which a phone of `entry` can be spoken: the fewest
// emitting states on a path from state 0 to a state without transitions (1 for
// the usual non-silence entries, whose first state may skip to the end; 0 when
// no emitting state need be visited, or no path ends).
std::size_t min_phone_frames(const TopologyEntry& entry);

// How many leading words of `words` to compile for an utterance of `num_frames`
// frames: all of them when the transcript may fit. When even its shortest
// reading (each word's fewest-frame pronunciation, no optional silence) needs
// more frames than there are, only the shortest prefix that already needs more:
// that graph fails to align for the same reason ("fewer frames than the shortest
// path", "too few frames"), while a transcript far too long for its audio no
// longer costs a graph of every word. Fatal like compile_training_graph for a
// phone without a topology entry.
std::size_t words_worth_compiling(std::span<const std::vector<GraphPronunciation>> words, const TransitionModel& model,
                                  std::size_t num_frames);

// The same for any per-word list of pronunciation records with the members
// `phones`, `pron_prob`, `silence_after_prob`, `silence_before_correction` and
// `non_silence_before_correction` (such as the corpus's WordPronunciation).
template <class Words>
requires requires(const Words& w) {
  w.begin()->begin()->phones;
  w.begin()->begin()->pron_prob;
}
TrainingGraph compile_training_graph(const Words& words, const TransitionModel& model, const ContextDependency& ctx,
                                     const GraphOptions& options,
                                     std::span<const std::uint32_t> no_silence_after = {}) {
  std::vector<std::vector<GraphPronunciation>> view;
  view.reserve(std::size(words));
  for (const auto& word : words) {
    auto& prons = view.emplace_back();
    prons.reserve(std::size(word));
    for (const auto& p : word)
      prons.push_back(GraphPronunciation{std::span<const std::uint32_t>(p.phones), p.pron_prob, p.silence_after_prob,
                                         p.silence_before_correction, p.non_silence_before_correction});
  }
  return compile_training_graph(std::span<const std::vector<GraphPronunciation>>(view), model, ctx, options,
                                no_silence_after);
}

template <class Words>
requires requires(const Words& w) { w.begin()->begin()->phones; }
std::size_t words_worth_compiling(const Words& words, const TransitionModel& model, std::size_t num_frames) {
  std::vector<std::vector<GraphPronunciation>> view;
  view.reserve(std::size(words));
  for (const auto& word : words) {
    auto& prons = view.emplace_back();
    prons.reserve(std::size(word));
    for (const auto& p : word) {
      GraphPronunciation g;
      g.phones = std::span<const std::uint32_t>(p.phones);
      prons.push_back(g);
    }
  }
  return words_worth_compiling(std::span<const std::vector<GraphPronunciation>>(view), model, num_frames);
}

}  // namespace lumra::kaldi
