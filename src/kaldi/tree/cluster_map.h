// Clustering the leaves of a split decision tree back together, and renumbering
// its leaves.
//
// Leaves are grouped by the stub-map leaf their statistics map to, and merging
// never crosses groups. A point is the summed statistics of one tree leaf within
// a group; leaves that no statistics reach are not points and keep their ids. A
// merged cluster takes the leaf id of the group's c-th point (c its cluster
// number), so ids are only reused within a group. Trees are changed only through
// EventMap::copy_with_leaves.
#pragma once

#include <cstdint>
#include <utility>

#include "kaldi/hmm/event_map.h"
#include "kaldi/tree/stats.h"

namespace lumra::kaldi {

struct ClusteredMap {
  EventMap map;
  std::uint32_t num_removed = 0;  // leaves merged away
};

// Bottom-up clustering of each group's leaves under the distance threshold.
// Fatal "assertion failed: num_combined >= 0", "overlapping index sets in
// cluster", and the fatal error of SplitStatsByMap.
ClusteredMap cluster_event_map_by_threshold(const EventMap& tree, const TreeStats& stats, double thresh,
                                            const EventMap& stub);

// Merges leaves within groups, cheapest first, until `required` leaves remain in
// total (each group without statistics counts as one). The tree comes back
// unchanged when `required` is below the number of groups or above the number of
// points. Fatal "assertion failed: leaf_mapping[index].is_none()".
ClusteredMap cluster_event_map_restricted(const EventMap& tree, const TreeStats& stats, std::int64_t required,
                                          const EventMap& stub);

// Renumbers the reachable leaves to 0..n-1 keeping their order; returns the tree
// and n. Fatal "assertion failed: l >= 0 && l < max_leaf_plus_one".
std::pair<EventMap, std::uint32_t> renumber_event_map(const EventMap& tree);

}  // namespace lumra::kaldi
