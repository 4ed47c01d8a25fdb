// Top-down binary clustering: the leaf with the largest two-way k-means gain is
// split until `max_clust` leaves exist or no split gains anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kaldi/tree/cluster.h"

namespace lumra::kaldi {

struct TreeClusterResult {
  // The leaf (0..num_leaves-1) holding each point.
  std::vector<std::uint32_t> assignments;
  // The parent of every cluster. Leaves are numbered first by leaf index, then the
  // inner nodes in reverse order of creation, so the root (when split) is last;
  // the root is its own parent.
  std::vector<std::uint32_t> clust_assignments;
  std::uint32_t num_leaves = 0;
  // The total statistics of every cluster, by cluster number.
  std::vector<GaussStats> clusters;
};

// Splits are chosen greatest gain first, equal gains the later node; child 0
// keeps its parent's leaf index, child 1 takes the next one.
TreeClusterResult tree_cluster(std::span<const GaussStats> points, std::size_t max_clust, const KMeansConfig& cfg);

}  // namespace lumra::kaldi
