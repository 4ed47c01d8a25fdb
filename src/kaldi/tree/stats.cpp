/*
 * Implements tree-statistics bookkeeping: hashing events for the accumulation map, merging worker
 * maps, turning a map into an event-ordered list, and splitting, filtering and summing such lists.
 * Both split functions make two passes. The first pass computes every entry's bin and the largest
 * bin, so the bin vector is sized once. The second pass copies the entries in input order.
 */
#include "kaldi/tree/stats.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/error.h"

namespace lumra::kaldi {

std::size_t EventHash::operator()(const Event& e) const noexcept {
  // The hash is seeded with the event length and mixes in each key/value pair packed into one
  // 64-bit word, key high and value low, so equal events always get equal hashes.
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ e.size();
  for (const auto& [k, v] : e) {
    const std::uint64_t x =
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(k)) << 32) | static_cast<std::uint32_t>(v);
    h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h *= 0xbf58476d1ce4e5b9ULL;
  }
  return static_cast<std::size_t>(h ^ (h >> 31));
}

void merge_tree_stats(TreeStatsMap& target, TreeStatsMap&& source) {
  for (auto& [event, gs] : source) {
    auto it = target.find(event);
    if (it != target.end()) {
      it->second.add(gs);
    } else {
      target.emplace(event, std::move(gs));
    }
  }
  // Cleared because moved entries would otherwise remain in source in a moved-from state.
  source.clear();
}

void sort_tree_stats(TreeStats& stats) {
  std::sort(stats.begin(), stats.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

TreeStats tree_stats_from_map(TreeStatsMap&& map) {
  TreeStats out;
  out.reserve(map.size());
  for (auto& entry : map) out.emplace_back(entry.first, std::move(entry.second));
  map.clear();
  // Map iteration order is unspecified; sorting makes the list independent of it. Events are
  // unique map keys, so the unstable sort meets no ties.
  sort_tree_stats(out);
  return out;
}

std::vector<TreeStats> SplitStatsByMap(const TreeStats& stats, const EventMap& map) {
  std::vector<TreeStats> bins;
  if (stats.empty()) return bins;
  std::vector<std::uint32_t> answers;
  answers.reserve(stats.size());
  std::uint32_t largest = 0;
  for (const auto& [event, gs] : stats) {
    const auto a = map.map(event);
    if (!a) {
      base::fatal(
          "SplitStatsByMap: could not map event vector {}; check that context-width/central-position match the "
          "stats, and that context-independent phones do not share roots with others",
          format_event(event));
    }
    answers.push_back(*a);
    largest = std::max(largest, *a);
  }
  // Example: answers 0, 2, 0 give three bins, with the middle one empty.
  bins.resize(static_cast<std::size_t>(largest) + 1);
  for (std::size_t k = 0; k < stats.size(); ++k) bins[answers[k]].push_back(stats[k]);
  return bins;
}

std::vector<TreeStats> SplitStatsByKey(const TreeStats& stats, std::int32_t key) {
  std::vector<TreeStats> bins;
  if (stats.empty()) return bins;
  std::vector<std::int32_t> values;
  values.reserve(stats.size());
  std::int32_t largest = 0;
  for (const auto& [event, gs] : stats) {
    const auto v = event_value(event, key);
    if (!v) base::fatal("SplitStatsByKey: key {} not present in event {}", key, format_event(event));
    // Values index the bins directly, so a negative value cannot be placed.
    if (*v < 0) base::fatal("SplitStatsByKey: negative value {} for key {}", *v, key);
    values.push_back(*v);
    largest = std::max(largest, *v);
  }
  bins.resize(static_cast<std::size_t>(largest) + 1);
  for (std::size_t k = 0; k < stats.size(); ++k) bins[static_cast<std::size_t>(values[k])].push_back(stats[k]);
  return bins;
}

TreeStats FilterStatsByKey(const TreeStats& stats, std::int32_t key, std::span<const std::int32_t> values,
                           bool include) {
  TreeStats out;
  for (const auto& entry : stats) {
    const auto v = event_value(entry.first, key);
    if (!v) base::fatal("FilterStatsByKey: key {} not present in event {}", key, format_event(entry.first));
    // binary_search is only correct when values is ascending.
    const bool in = std::binary_search(values.begin(), values.end(), *v);
    if (in == include) out.push_back(entry);
  }
  return out;
}

std::optional<GaussStats> sum_tree_stats(const TreeStats& stats) {
  if (stats.empty()) return std::nullopt;
  // Copying the first entry takes its dimension and floor; add then stops fatally on any entry of
  // another dimension.
  GaussStats total = stats.front().second;
  for (std::size_t k = 1; k < stats.size(); ++k) total.add(stats[k].second);
  return total;
}

std::string format_event(const Event& event) {
  std::string out;
  for (const auto& [k, v] : event) {
    if (!out.empty()) out.push_back(' ');
    fmt::format_to(std::back_inserter(out), "{}={}", k, v);
  }
  return out;
}

}  // namespace lumra::kaldi
