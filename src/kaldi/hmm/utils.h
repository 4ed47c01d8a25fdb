// Operations that read alignments (one transition id per frame) against a
// transition model: the self-loop order of an alignment, its split into one run
// per phone, and the conversion of an alignment to a new tree and transition
// model.
//
// Self-loop order: within one visit of a transition state an alignment holds the
// state's self-loops and the one forward transition that leaves it. An alignment
// is "reordered" when the forward transition comes first in each visit and the
// self-loops follow it; it is not reordered when the self-loops come first.
//
// All operations only read the models and may run for many utterances at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumra::kaldi {

class TransitionModel;
class ContextDependency;

// Whether a non-empty alignment is reordered (forward transition before the
// self-loops). An empty alignment gives false.
bool is_reordered(const TransitionModel& model, std::span<const std::uint32_t> alignment);

struct PhoneSplit {
  // Consecutive runs of transition ids, together covering the alignment in order.
  std::vector<std::vector<std::uint32_t>> runs;
  // False for an implausible alignment: a phone change without a final
  // transition, an alignment that does not end in a final transition, or a phone
  // that starts in a non-initial emitting state. The runs are produced anyway.
  bool ok = true;
};

// Splits an alignment into one run per phone. Fatal "TopologyForPhone(): phone {}
// not covered" for a phone without topology entry; fatal index error for a
// transition id outside the model.
PhoneSplit split_to_phones(const TransitionModel& model, std::span<const std::uint32_t> alignment);

// Swaps the self-loop order in place: in each maximal run of ids of one
// transition state, a forward transition at the front moves to the back, one at
// the back moves to the front; other runs stay as they are.
void change_reordering(const TransitionModel& model, std::span<std::uint32_t> alignment);

// Carries an alignment made with `old_model` over to `new_model` and its tree
// `new_tree`. The result always has the reordered order and the old length.
// Nothing when the alignment cannot be converted: a broken phone split, a phone
// without a topology entry in either model, unequal topology entries (logged as
// WARN "ConvertAlignment: topology mismatch, unsupported"), no answer from the
// tree, a pdf class outside the phone's classes, or a transition state the new
// model lacks.
std::optional<std::vector<std::uint32_t>> ConvertAlignment(const TransitionModel& old_model,
                                                           const TransitionModel& new_model,
                                                           const ContextDependency& new_tree,
                                                           std::span<const std::uint32_t> alignment);

}  // namespace lumra::kaldi
