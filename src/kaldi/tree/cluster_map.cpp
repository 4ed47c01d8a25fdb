/*
 * Maps every statistics entry through the stub and the tree, groups the tree's leaves by stub
 * answer and sums each leaf's statistics (group_points). Both clustering functions then merge
 * those per-leaf sums within each group and turn the cluster numbers into a leaf-to-leaf mapping,
 * applied through copy_with_leaves. renumber_event_map gathers the tree's leaves and maps the k-th
 * smallest to k. Any event that one of the two maps cannot answer raises the SplitStatsByMap fatal
 * error.
 */
#include "kaldi/tree/cluster_map.h"

#include <algorithm>
#include <limits>
#include <map>

#include "base/error.h"
#include "kaldi/tree/cluster.h"

namespace lumra::kaldi {
namespace {

// One per stub answer from 0 to the largest; has_stats stays false for answers that no entry
// reached.
struct Group {
  bool has_stats = false;
  // Ascending because they come from std::map keys; points[p] belongs to leaf_ids[p].
  std::vector<std::uint32_t> leaf_ids;  // ascending
  std::vector<GaussStats> points;       // summed statistics of each leaf
};

std::uint32_t answer_of(const EventMap& map, const Event& event) {
  const auto a = map.map(event);
  if (!a) {
    base::fatal(
        "SplitStatsByMap: could not map event vector {}; check that context-width/central-position match the stats, "
        "and that context-independent phones do not share roots with others",
        format_event(event));
  }
  return *a;
}

// The statistics split by the stub (one group per stub answer up to the largest),
// and within each group summed per tree leaf in input order. The same sums as
// SplitStatsByMap followed by sum_tree_stats, without copying every entry.
std::vector<Group> group_points(const EventMap& tree, const TreeStats& stats, const EventMap& stub) {
  // The first pass only finds the stub answers, so that the number of groups is known before
  // summing.
  std::vector<std::uint32_t> group_of(stats.size());
  std::uint32_t largest = 0;
  for (std::size_t k = 0; k < stats.size(); ++k) {
    group_of[k] = answer_of(stub, stats[k].first);
    largest = std::max(largest, group_of[k]);
  }
  std::vector<Group> groups(stats.empty() ? 0 : static_cast<std::size_t>(largest) + 1);
  std::vector<std::map<std::uint32_t, GaussStats>> sums(groups.size());
  for (std::size_t k = 0; k < stats.size(); ++k) {
    groups[group_of[k]].has_stats = true;
    const std::uint32_t leaf = answer_of(tree, stats[k].first);
    auto& m = sums[group_of[k]];
    auto it = m.find(leaf);
    // A leaf's first entry is copied and its later entries are added in input order.
    if (it == m.end()) {
      m.emplace(leaf, stats[k].second);
    } else {
      it->second.add(stats[k].second);
    }
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (auto& [leaf, s] : sums[g]) {
      groups[g].leaf_ids.push_back(leaf);
      groups[g].points.push_back(std::move(s));
    }
  }
  return groups;
}

}  // namespace

ClusteredMap cluster_event_map_by_threshold(const EventMap& tree, const TreeStats& stats, double thresh,
                                            const EventMap& stub) {
  const auto groups = group_points(tree, stats, stub);
  // With no statistics the tree comes back unchanged and nothing is removed.
  if (groups.empty()) return {tree.clone(), 0};
  std::vector<std::optional<EventMap>> mapping;
  std::uint32_t num_removed = 0;
  for (const auto& g : groups) {
    if (!g.has_stats) continue;
    const BottomUpResult r = cluster_bottom_up(g.points, thresh);
    const std::int64_t num_combined =
        static_cast<std::int64_t>(g.points.size()) - static_cast<std::int64_t>(r.num_clusters);
    if (num_combined < 0) base::fatal("assertion failed: num_combined >= 0");
    num_removed += static_cast<std::uint32_t>(num_combined);
    // mapping grows to the largest leaf id seen; ids never reached stay absent.
    const std::size_t needed = static_cast<std::size_t>(g.leaf_ids.back()) + 1;
    if (mapping.size() < needed) mapping.resize(needed);
    for (std::size_t p = 0; p < g.points.size(); ++p) {
      auto& slot = mapping[g.leaf_ids[p]];
      // Fires when one tree leaf is reached from two stub answers and so is a point of two groups.
      if (slot) base::fatal("overlapping index sets in cluster");
      // Example: leaves {4, 7, 9}, where point 0 merged into point 1, give assignments [0, 0, 1],
      // so 4 and 7 map to 4 and 9 maps to 7.
      slot = EventMap::constant(base::at(g.leaf_ids, r.assignments[p]));
    }
  }
  return {tree.copy_with_leaves(mapping), num_removed};
}

ClusteredMap cluster_event_map_restricted(const EventMap& tree, const TreeStats& stats, std::int64_t required,
                                          const EventMap& stub) {
  const auto groups = group_points(tree, stats, stub);
  // Every group keeps at least one leaf, so fewer required leaves than groups cannot be met.
  if (required < static_cast<std::int64_t>(groups.size())) return {tree.clone(), 0};
  std::vector<std::vector<GaussStats>> points;
  std::vector<const Group*> used;
  std::int64_t total = 0;
  for (const auto& g : groups) {
    if (!g.has_stats) {
      // A group without statistics keeps its leaves and uses one of the required leaves. Example:
      // groups with 5 points, 4 points and none, and required 8, leave 7 for 9 points, so 2
      // merges.
      --required;
      continue;
    }
    points.push_back(g.points);
    used.push_back(&g);
    total += static_cast<std::int64_t>(g.points.size());
  }
  if (required > total) return {tree.clone(), 0};

  // The infinite threshold makes every pair with a finite distance a candidate; merging stops once
  // required clusters remain.
  const auto numbers = cluster_bottom_up_compartmentalized(
      points, std::numeric_limits<double>::infinity(), static_cast<std::size_t>(std::max<std::int64_t>(required, 0)));
  std::uint32_t largest = 0;
  for (const Group* g : used) largest = std::max(largest, g->leaf_ids.back());
  std::vector<std::optional<EventMap>> mapping(used.empty() ? 0 : static_cast<std::size_t>(largest) + 1);
  std::uint32_t num_removed = 0;
  for (std::size_t gi = 0; gi < used.size(); ++gi) {
    const Group& g = *used[gi];
    const auto& num = numbers[gi];
    // Cluster numbers are dense from 0, so the largest plus one is the count.
    const std::uint32_t clusters = num.empty() ? 0 : *std::max_element(num.begin(), num.end()) + 1;
    num_removed += static_cast<std::uint32_t>(g.points.size()) - clusters;
    for (std::size_t p = 0; p < g.points.size(); ++p) {
      auto& slot = mapping[g.leaf_ids[p]];
      if (slot) base::fatal("assertion failed: leaf_mapping[index].is_none()");
      slot = EventMap::constant(base::at(g.leaf_ids, num[p]));
    }
  }
  return {tree.copy_with_leaves(mapping), num_removed};
}

std::pair<EventMap, std::uint32_t> renumber_event_map(const EventMap& tree) {
  std::vector<std::uint32_t> leaves;
  // The leaf answers gathered by multi_map with an empty event are sorted and cleared of repeats.
  tree.multi_map({}, leaves);
  std::sort(leaves.begin(), leaves.end());
  leaves.erase(std::unique(leaves.begin(), leaves.end()), leaves.end());
  if (leaves.empty()) return {tree.clone(), 0};
  const std::uint64_t max_leaf_plus_one = static_cast<std::uint64_t>(leaves.back()) + 1;
  // Answers are unsigned here; one that would read as a negative signed id is refused.
  if (leaves.back() > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
    base::fatal("assertion failed: l >= 0 && l < max_leaf_plus_one");
  // Example: leaves {2, 5, 9} give a mapping of size 10 with 2→0, 5→1 and 9→2.
  std::vector<std::optional<EventMap>> mapping(static_cast<std::size_t>(max_leaf_plus_one));
  for (std::size_t k = 0; k < leaves.size(); ++k)
    mapping[leaves[k]] = EventMap::constant(static_cast<std::uint32_t>(k));
  return {tree.copy_with_leaves(mapping), static_cast<std::uint32_t>(leaves.size())};
}

}  // namespace lumra::kaldi
