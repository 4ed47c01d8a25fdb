// Tree statistics: the (Event, GaussStats) pairs a decision tree grows from, one
// per distinct (phone window, pdf class), and the operations the question
// building, clustering and tree building apply to them.
//
// While accumulating, statistics live in a hash map (`TreeStatsMap`) whose
// iteration order is unspecified; the caller merges the workers' maps and turns
// the result into a list in event order (`tree_stats_from_map`), which is what
// every later step reads. The split and filter operations return copies and
// leave their input unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kaldi/hmm/event_map.h"
#include "kaldi/tree/clusterable.h"

namespace lumra::kaldi {

struct EventHash {
  std::size_t operator()(const Event& e) const noexcept;
};

using TreeStatsMap = std::unordered_map<Event, GaussStats, EventHash>;
using TreeStats = std::vector<std::pair<Event, GaussStats>>;

// Adds every entry of `source` into the entry of `target` with an equal event
// (the target's floor kept), or moves it in when the target lacks the event.
void merge_tree_stats(TreeStatsMap& target, TreeStatsMap&& source);

// Orders pairs by event: pair by pair, by key then value (signed); a prefix first.
void sort_tree_stats(TreeStats& stats);

// The entries of a merged map as a list in event order.
TreeStats tree_stats_from_map(TreeStatsMap&& map);

// One list per answer of `map` (1 + the largest answer of any event), each entry
// copied to the bin of its answer in input order. Fatal "SplitStatsByMap: could not
// map event vector {}; check that ..." for an event without an answer.
std::vector<TreeStats> SplitStatsByMap(const TreeStats& stats, const EventMap& map);

// One list per value of `key` (1 + the largest value), entries copied in input
// order. Fatal "SplitStatsByKey: key {} not present in event {}" for an event
// without the key, and "SplitStatsByKey: negative value {} for key {}".
std::vector<TreeStats> SplitStatsByKey(const TreeStats& stats, std::int32_t key);

// Copies of the entries whose value of `key` is in `values` (ascending) exactly
// when `include` is true. Fatal "FilterStatsByKey: key {} not present in event {}".
TreeStats FilterStatsByKey(const TreeStats& stats, std::int32_t key, std::span<const std::int32_t> values,
                           bool include);

// A copy of the first entry's statistics (its floor kept) with the others added in
// order; nothing for an empty list.
std::optional<GaussStats> sum_tree_stats(const TreeStats& stats);

// "-1=0 0=3 1=17 2=5": key=value pairs joined by single blanks.
std::string format_event(const Event& event);

}  // namespace lumra::kaldi
