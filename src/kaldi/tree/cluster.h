// Clustering of Gaussian statistics: bottom-up agglomeration under a distance
// threshold (alone or within groups), k-means with single-point refinement, and
// the list helpers on optional statistics.
//
// Points and clusters are `GaussStats`; lists of clusters may hold absent
// entries (no data, objective 0). Quality is `GaussStats::objf`, distance
// `GaussStats::distance`. Every function is a pure function of its inputs: the
// k-means generator starts from the same fixed state on every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/rng.h"
#include "kaldi/tree/clusterable.h"

namespace lumra::kaldi {

using ClusterSlots = std::vector<std::optional<GaussStats>>;

// Passes over the points, and candidate clusters kept per point (its own included).
struct RefineConfig {
  std::int32_t num_iters = 100;
  std::int32_t top_n = 5;
  bool operator==(const RefineConfig&) const = default;
};

struct KMeansConfig {
  RefineConfig refine{};
  // The largest number of refine_clusters calls in one try.
  std::int32_t num_iters = 20;
  std::int32_t num_tries = 10;
};

// Appends n copies of `value` (absent stays absent).
void extend_cluster_slots(ClusterSlots& slots, std::size_t n, const std::optional<GaussStats>& value);
// Nothing when no entry is present; else a copy of the first present entry (its
// floor kept) with every later present entry added.
std::optional<GaussStats> sum_clusters(const ClusterSlots& slots);
// The sum of the objectives of the present entries.
double sum_objf(const ClusterSlots& slots);
// When some entry is present, every absent entry becomes zero statistics shaped
// like the first present one (its floor); otherwise nothing changes.
void ensure_not_null(ClusterSlots& slots);

struct BottomUpResult {
  // Cluster number 0..num_clusters-1 of every point.
  std::vector<std::uint32_t> assignments;
  std::uint32_t num_clusters = 0;
};

// Agglomerative clustering: repeatedly merges the closest pair whose distance is
// within `thresh` (the larger index survives). The present clusters in ascending
// surviving index become 0..k-1. Memory stays quadratic: one triangular distance
// table and a lazily pruned heap rebuilt once it holds n² entries.
BottomUpResult cluster_bottom_up(std::span<const GaussStats> points, double thresh);

// The same within each group at once, never across groups, merging until at most
// `min_clust` clusters remain in total or no pair is left. Returns the cluster
// number (within its group) of every point of every group.
std::vector<std::vector<std::uint32_t>> cluster_bottom_up_compartmentalized(
    const std::vector<std::vector<GaussStats>>& groups, double thresh, std::size_t min_clust);

struct KMeansResult {
  std::vector<GaussStats> clusters;  // all present
  std::vector<std::uint32_t> assignments;
  double improvement = 0.0;  // objective gained over one cluster holding every point
};

// k-means with `cfg.num_tries` tries, keeping the first best. Fatal
// "assertion failed: cfg.num_tries >= 1 && cfg.num_iters >= 1" and
// "assertion failed: num_clust <= num_points". Needs at least 2 points.
KMeansResult cluster_kmeans(std::span<const GaussStats> points, std::size_t num_clust, const KMeansConfig& cfg);

// One try of k-means with the caller's generator: one draw picks a stride coprime
// with the number of points, the points are dealt round-robin along it, then
// refine_clusters runs until it gains nothing or `cfg.num_iters` calls are made.
KMeansResult cluster_kmeans_once(std::span<const GaussStats> points, std::size_t num_clust, const KMeansConfig& cfg,
                                 base::Xoshiro256pp& rng);

// Moves single points to better clusters (up to `num_iters` passes, `top_n`
// candidates per point); returns the objective gained. Clusters and assignments
// are updated in place; `clusters` must hold one entry per cluster index used.
double refine_clusters(std::span<const GaussStats> points, std::vector<GaussStats>& clusters,
                       std::vector<std::uint32_t>& assignments, std::int32_t num_iters, std::int32_t top_n);

}  // namespace lumra::kaldi
