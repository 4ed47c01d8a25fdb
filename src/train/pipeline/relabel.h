// Training from the sounds' own boundaries where energy marks them. A
// frame-level model places a phone boundary on the 10 ms grid where its
// models trade places, which lags the sound where a vowel runs into a closure
// or speech into a pause; models trained on those alignments learn the lag,
// and each realignment brings more of it back. So where each tree stage takes
// the previous model's alignments, each boundary that refinement places at an
// energy landmark (align/refine.h: a pause's edges, a closure's start, a
// noise's end, a vowel's onset, a nasal's closing) moves to the frame nearest
// its refined time, and the stage's tree and first models learn the sounds'
// own boundaries there. A boundary refinement places by comparing the models
// stays: that split is the models' own opinion on a finer grid, and training
// on it feeds their leanings back (B, W and Y before a vowel drifted later).
// The stage's own realignments are left as its models make them: moving them
// again feeds refinement's misses back into the models.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "align/context.h"
#include "io/intervals.h"
#include "kaldi/hmm/transition.h"
#include "train/pipeline/state.h"

namespace lumra::train {

inline constexpr const char* kRelabelLogTarget = "lumra_train::pipeline::relabel";

// Moves each phone boundary of `alignment` (a transition id per frame, whose
// phones are those of `grid`, in frames) to the frame nearest the same
// boundary of `refined` (the same phones on a finer grid; a time halfway
// between two frames goes to the earlier). The side that gives frames gives
// them from its self-looped states nearest the boundary, each keeping at least
// one frame (a boundary moves less when they run out); the other side's
// self-looped state nearest the boundary takes them. Every other state keeps
// its frames, and the alignment's transition order (self-loops before or after
// the forward transition) is kept. Returns the number of boundaries moved;
// records of different phone counts, or that do not fit the alignment, move
// nothing.
std::size_t move_to_refined_boundaries(std::vector<std::uint32_t>& alignment, const io::UtteranceIntervals& grid,
                                       const io::UtteranceIntervals& refined, const kaldi::TransitionModel& model);

// Finds the energy landmarks of the boundaries of `alignments` (one slot per
// `subset` entry, made by the state's model on the state's features:
// refinement's landmarks-only mode) and moves each boundary at one to its
// frame (pass "refine", one unit per corpus utterance). Nothing happens
// without the state's audio source or when the configuration's features
// cannot be refined (refinable). Utterances whose audio cannot be read again keep their
// alignment, with a warning naming them.
void refine_training_alignments(TrainState& state, std::span<const std::size_t> subset,
                                std::span<align::AlignmentSlot> alignments);

}  // namespace lumra::train
