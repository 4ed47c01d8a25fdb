/*
 * Clusters points top-down into a binary tree. Each leaf with at least two points is tried with a
 * two-way k-means, and a positive improvement queues it in a max-heap by gain, ties going to the
 * larger node id. The loop pops the best leaf, hands its points and the k-means totals to two new
 * nodes, and scores both, until max_clust leaves exist or nothing is queued. Leaves are then
 * numbered by leaf index and inner nodes follow with the root last; each cluster records its
 * parent's number, and the root records its own.
 */
#include "kaldi/tree/tree_cluster.h"

#include <optional>

#include "base/error.h"
#include "kaldi/tree/heap.h"

namespace lumra::kaldi {
namespace {

struct Node {
  std::optional<std::size_t> parent;
  bool is_leaf = true;
  std::uint32_t index = 0;  // leaf index while a leaf, inner-node index once split
  std::optional<GaussStats> total;
  // While a leaf:
  std::vector<GaussStats> points;
  std::vector<std::uint32_t> point_ids;
  double best_gain = 0.0;
  KMeansResult split;
};

}  // namespace

TreeClusterResult tree_cluster(std::span<const GaussStats> points, std::size_t max_clust, const KMeansConfig& cfg) {
  std::vector<Node> nodes;
  DistanceHeap<SplitCandidate> queue;
  std::uint32_t num_leaves = 1;
  std::uint32_t num_inner = 0;

  auto find_split = [&](std::size_t id) {
    Node& node = nodes[id];
    node.best_gain = 0.0;
    if (node.points.size() < 2) return;
    node.split = cluster_kmeans(node.points, 2, cfg);
    node.best_gain = node.split.improvement;
    // A zero, negative or NaN gain fails this test, so such a leaf is never split.
    if (node.best_gain > 0.0) queue.push(SplitCandidate{node.best_gain, static_cast<std::uint32_t>(id)});
  };

  {
    Node root;
    root.points.assign(points.begin(), points.end());
    root.point_ids.resize(points.size());
    for (std::uint32_t p = 0; p < points.size(); ++p) root.point_ids[p] = p;
    ClusterSlots slots(points.begin(), points.end());
    root.total = sum_clusters(slots);
    nodes.push_back(std::move(root));
  }
  find_split(0);

  while (num_leaves < max_clust) {
    const auto top = queue.pop();
    if (!top) break;
    const std::size_t id = top->index;
    const std::size_t c0 = nodes.size(), c1 = c0 + 1;
    nodes.emplace_back();
    nodes.emplace_back();
    Node& parent = nodes[id];
    Node& child0 = nodes[c0];
    // References are taken only after both emplace_back calls, since growing nodes may move every
    // element.
    Node& child1 = nodes[c1];
    child0.parent = id;
    child1.parent = id;
    child0.index = parent.index;
    // child0 inherits the parent's leaf number and child1 takes a new one, which keeps leaf
    // indices dense in 0..num_leaves-1.
    child1.index = num_leaves++;
    child0.total = std::move(parent.split.clusters[0]);
    child1.total = std::move(parent.split.clusters[1]);
    for (std::size_t k = 0; k < parent.points.size(); ++k) {
      Node& to = parent.split.assignments[k] == 0 ? child0 : child1;
      to.points.push_back(std::move(parent.points[k]));
      to.point_ids.push_back(parent.point_ids[k]);
    }
    parent.is_leaf = false;
    parent.index = num_inner++;
    parent.points = {};
    parent.point_ids = {};
    parent.split = {};
    find_split(c0);
    find_split(c1);
  }

  const std::uint32_t total_clusters = num_leaves + num_inner;
  auto number_of = [&](const Node& node) {
    // Inner node k gets num_leaves + num_inner − 1 − k, so the root (inner 0) is last and later
    // splits get smaller numbers. Example: one split gives leaves 0 and 1, root 2, and parents [2,
    // 2, 2].
    return node.is_leaf ? node.index : num_leaves + num_inner - 1 - node.index;
  };
  TreeClusterResult r;
  r.num_leaves = num_leaves;
  r.assignments.assign(points.size(), 0);
  r.clust_assignments.assign(total_clusters, 0);
  std::vector<std::optional<GaussStats>> totals(total_clusters);
  for (std::size_t id = 0; id < nodes.size(); ++id) {
    const Node& node = nodes[id];
    const std::uint32_t num = number_of(node);
    r.clust_assignments[num] = node.parent ? number_of(nodes[*node.parent]) : num;
    if (node.is_leaf)
      for (auto p : node.point_ids) r.assignments[p] = node.index;
    totals[num] = node.total;
  }
  r.clusters.reserve(total_clusters);
  for (auto& t : totals) {
    if (!t) base::fatal("every node has a total");
    r.clusters.push_back(std::move(*t));
  }
  return r;
}

}  // namespace lumra::kaldi
