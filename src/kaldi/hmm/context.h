// Context dependency: an event-map tree together with the width of the phone
// window it expects and the window position of the modelled phone; and the
// builder of the initial (monophone) tree from phone sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kaldi/hmm/event_map.h"
#include "kaldi/hmm/topology.h"

namespace lumra::kaldi {

class ContextDependency {
 public:
  // Window width N and central position P (negative P is taken as 0). Fatal
  // "central position must lie inside the context window" when N <= max(P, 0).
  ContextDependency(std::int32_t context_width, std::int32_t central_position, EventMap to_pdf);

  // As above, but a central position outside the window is an ordinary error
  // (base::Error with the same message); for trees read from files.
  static ContextDependency checked(std::int32_t context_width, std::int32_t central_position, EventMap to_pdf);

  std::size_t context_width() const { return context_width_; }
  std::size_t central_position() const { return central_position_; }
  const EventMap& to_pdf() const { return to_pdf_; }

  // The pdf id of pdf class `pdf_class` for the phone window `window` (N phone ids,
  // 0 beyond the utterance's ends), or nothing when the tree has no answer.
  // Fatal "context window has the wrong width" when the window is not N long.
  std::optional<std::uint32_t> compute(std::span<const std::uint32_t> window, std::int32_t pdf_class) const;

  ContextDependency clone() const { return *this; }
  bool operator==(const ContextDependency&) const = default;

 private:
  std::size_t context_width_;
  std::size_t central_position_;
  EventMap to_pdf_;
};

// The initial tree for `phone_sets` (one set per base phone, in the order leaves
// are to be numbered), one share flag per set, with leaves numbered from
// `leaf_counter`, which is advanced past the leaves used:
// - one set: with its share flag, one leaf for the whole set; otherwise a Table on
//   key -1 (pdf class) with one leaf per pdf class of the set's phones (the largest
//   count among them; a warning when they differ);
// - several single-phone sets, at most twice as many as the largest phone id: a
//   Table on key 0 with (largest phone + 1) positions, each set's subtree at its
//   phone;
// - otherwise a Split on key 0, the first half of the sets (all their phones as the
//   yes set) numbered before the second.
// Fatal "assertion failed: !phone_sets.is_empty()" without sets, on a share-flag
// count that differs from the set count, "phone {} appears in more than one phone
// set" in the table case, and "TopologyForPhone(): phone {} not covered".
EventMap stub_map_for_phone_sets(const std::vector<std::vector<std::uint32_t>>& phone_sets, const Topology& topology,
                                 const std::vector<bool>& share_roots, std::int32_t& leaf_counter);

}  // namespace lumra::kaldi
