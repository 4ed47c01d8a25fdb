// Equal alignment: a first alignment of an utterance before any acoustic model
// exists. One path is drawn through the utterance's training graph from the start
// state to a final state, and the frames are spread over it: one frame per
// emitting arc on the path, the rest as evenly as possible over the phone visits
// on the path that have self-loops, and within a visit over its self-loop
// positions (earlier visits and positions take the remainders). A silence of
// five looping states so gets the share of a phone, not five times it.
//
// The path is pseudo-random but reproducible: the generator (xoshiro256++) is
// seeded from the seed and the utterance's index only, so the result does not
// depend on which thread runs which utterance. Up to 20 walks are drawn; the
// first ten prefer the forward transition of each HMM, all of them otherwise
// choose uniformly (stopping at a final state being one of the choices).
//
// A failure is a WARN event (target "lumra_kaldi::align::equal") and no result:
// "EqualAlign: empty graph", "EqualAlign: could not draw a path reaching a final
// state", "EqualAlign: utterance has too few frames to align" {attempted,
// num_frames}, "EqualAlign: no self-loops on the chosen path; cannot match
// length", "EqualAlign: produced the wrong number of frames" {got, want}.
// The caller counts one unit of progress per call, whatever the outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "kaldi/align/result.h"
#include "kaldi/hmm/graph.h"

namespace lumra::kaldi {

class TransitionModel;

// Equally aligns `num_frames` frames of utterance `utterance_index` (its position
// in the caller's utterance list, which seeds the generator together with
// `seed`) to `graph`. Fatal "TopologyForPhone(): phone {} not covered" for a
// phone without topology entry, and an index error for an arc naming a state or
// transition id that does not exist.
std::optional<AlignResult> equal_align(const TrainingGraph& graph, std::size_t num_frames, const TransitionModel& model,
                                       std::uint64_t seed, std::uint64_t utterance_index);

inline std::optional<AlignResult> EqualAlign(const TrainingGraph& graph, std::size_t num_frames,
                                             const TransitionModel& model, std::uint64_t seed,
                                             std::uint64_t utterance_index) {
  return equal_align(graph, num_frames, model, seed, utterance_index);
}

}  // namespace lumra::kaldi
