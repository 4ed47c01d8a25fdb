// The distance heap, bottom-up and k-means clustering and the top-down tree
// clustering.
#include "kaldi/tree/tree_cluster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <span>

#include "../alloc_counter.h"
#include "../fatal_matchers.h"
#include "base/rng.h"
#include "kaldi/tree/cluster.h"
#include "kaldi/tree/heap.h"
#include "tree_fixture.h"

namespace lumra::test {

using namespace lumra::kaldi;

namespace {

// Used as a threshold that lets every pair merge, and as the starting best distance in the
// reference.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Gives n reproducible statistics with counts cycling through 5..11 and means drawn with a spread
// of 3.
std::vector<GaussStats> random_points(std::uint64_t seed, std::size_t n, std::size_t dim = 2) {
  auto rng = base::Xoshiro256pp::from_seed(seed);
  std::vector<GaussStats> pts;
  for (std::size_t k = 0; k < n; ++k)
    pts.push_back(gauss_stats(rng, dim, 5 + static_cast<int>(k % 7), 3.0 * rng.normal()));
  return pts;
}

// ---------------------------------------------------------------------------
// Heap

TEST(DistanceHeap, TieRules) {
  // Pops the highest score first. Equal scores pop the larger index first, so {5.0, 3} comes
  // before {5.0, 1}.
  DistanceHeap<SplitCandidate> split;
  split.push({5.0, 1});
  split.push({5.0, 3});
  split.push({4.0, 9});
  EXPECT_EQ(split.pop(), (SplitCandidate{5.0, 3}));
  EXPECT_EQ(split.pop(), (SplitCandidate{5.0, 1}));
  EXPECT_EQ(split.pop(), (SplitCandidate{4.0, 9}));
  EXPECT_EQ(split.pop(), std::nullopt);

  // Pops the smallest distance first. Ties go to the smaller i, then to the smaller j.
  DistanceHeap<PairDistance> pairs;
  pairs.push({2.0, 4, 1});
  pairs.push({2.0, 3, 2});
  pairs.push({2.0, 3, 1});
  pairs.push({7.0, 1, 0});
  EXPECT_EQ(pairs.pop(), (PairDistance{2.0, 3, 1}));
  EXPECT_EQ(pairs.pop(), (PairDistance{2.0, 3, 2}));
  EXPECT_EQ(pairs.pop(), (PairDistance{2.0, 4, 1}));
  EXPECT_EQ(pairs.pop(), (PairDistance{7.0, 1, 0}));

  // Pops the smallest distance first. Among equal distances the smaller second field wins, so
  // {1.0, 1, 5, 4} pops before {1.0, 2, 1, 0}.
  DistanceHeap<GroupPairDistance> groups;
  groups.push({1.0, 2, 1, 0});
  groups.push({1.0, 1, 5, 4});
  groups.push({0.5, 3, 9, 8});
  EXPECT_EQ(groups.pop(), (GroupPairDistance{0.5, 3, 9, 8}));
  EXPECT_EQ(groups.pop(), (GroupPairDistance{1.0, 1, 5, 4}));
  EXPECT_EQ(groups.pop(), (GroupPairDistance{1.0, 2, 1, 0}));
}

TEST(DistanceHeap, EquallyRankedChildrenDescendRight) {
  // A NaN score ranks equal to any score of the same index: after the first pop
  // the two children of the root rank equal, and the right one moves up.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  DistanceHeap<SplitCandidate> heap;
  heap.push({9.0, 5});
  heap.push({nan, 1});  // left child
  heap.push({2.0, 1});  // right child
  heap.push({0.5, 0});
  EXPECT_EQ(heap.pop()->score, 9.0);
  // 2.0 coming out before the NaN shows that the right child moved up. Had the left one moved up,
  // the NaN would pop second.
  EXPECT_EQ(heap.pop()->score, 2.0);
  EXPECT_TRUE(std::isnan(heap.pop()->score));
  EXPECT_EQ(heap.pop()->score, 0.5);
}

// Every third round pops, giving 100 pops among the 300 pushes; the rest are drained afterwards. i
// lies in 1..10 and j is below i.
TEST(DistanceHeap, PopsInOrderAfterInterleavedPushes) {
  auto rng = base::Xoshiro256pp::from_seed(11);
  DistanceHeap<PairDistance> heap;
  std::vector<PairDistance> all;
  std::vector<PairDistance> popped;
  for (int round = 0; round < 300; ++round) {
    PairDistance p{static_cast<double>(rng.next() % 20), static_cast<std::uint32_t>(rng.next() % 10 + 1), 0};
    p.j = static_cast<std::uint32_t>(rng.next() % p.i);
    heap.push(p);
    all.push_back(p);
    if (round % 3 == 2) popped.push_back(*heap.pop());
  }
  while (auto p = heap.pop()) popped.push_back(*p);
  ASSERT_EQ(popped.size(), all.size());
  // Every pop returned the best element present at the time; checking the tail
  // (popped after the last push) is in order and the multiset is preserved.
  for (std::size_t k = 200; k + 1 < popped.size(); ++k)
    EXPECT_GE(PairDistance::compare(popped[k], popped[k + 1]), 0) << k;
  // Sorting both lists as (distance, i, j) tuples compares them as multisets: nothing may be lost
  // or duplicated.
  auto key = [](const PairDistance& p) { return std::tuple(p.distance, p.i, p.j); };
  std::vector<std::tuple<double, std::uint32_t, std::uint32_t>> a, b;
  for (auto& p : all) a.push_back(key(p));
  for (auto& p : popped) b.push_back(key(p));
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
}

// ---------------------------------------------------------------------------
// List helpers

TEST(ClusterSlots, Helpers) {
  auto rng = base::Xoshiro256pp::from_seed(1);
  // Three empty slots: ensure_not_null has no present entry to copy a shape from, so it leaves
  // them empty. The sum is absent and the objective sum is 0.
  ClusterSlots none(3);
  ensure_not_null(none);
  EXPECT_EQ(none, ClusterSlots(3));  // no present entry: unchanged
  EXPECT_EQ(sum_clusters(none), std::nullopt);
  EXPECT_EQ(sum_objf(none), 0.0);

  GaussStats a = gauss_stats(rng, 2, 4, 1.0);
  a.var_floor = 0.3;
  const GaussStats b = gauss_stats(rng, 2, 6, -1.0);
  ClusterSlots slots;
  // Appends one empty slot, then two copies of a. b then overwrites the last copy and an empty
  // slot is added, giving [empty, a, b, empty].
  extend_cluster_slots(slots, 1, std::nullopt);
  extend_cluster_slots(slots, 2, a);
  slots[2] = b;
  slots.emplace_back();
  GaussStats total = a;
  total.add(b);
  EXPECT_EQ(sum_clusters(slots), total);
  EXPECT_EQ(sum_objf(slots), a.objf() + b.objf());
  // The empty slots become zero statistics matching the present entries, with dimension 2 and a's
  // floor of 0.3.
  ensure_not_null(slots);
  GaussStats zero(2, 0.3);
  EXPECT_EQ(slots[0], zero);
  EXPECT_EQ(slots[3], zero);
}

// ---------------------------------------------------------------------------
// Bottom-up clustering

// Plain reference: always merge the closest present pair below the threshold.
std::vector<std::uint32_t> reference_bottom_up(const std::vector<std::vector<GaussStats>>& groups, double thresh,
                                               std::size_t min_clust, std::vector<std::uint32_t>* per_group_k) {
  std::vector<std::vector<GaussStats>> cl = groups;
  std::vector<std::vector<std::uint32_t>> into(groups.size());
  std::vector<std::vector<char>> present(groups.size());
  std::size_t total = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    into[g].resize(groups[g].size());
    std::iota(into[g].begin(), into[g].end(), 0u);
    present[g].assign(groups[g].size(), 1);
    total += groups[g].size();
  }
  // min_clust limits the number of survivors summed over all groups, not per group.
  while (total > min_clust) {
    double best = kInf;
    std::size_t bg = 0, bi = 0, bj = 0;
    // Pairs are searched only within a group, in (g, i, j) order. A strictly smaller distance is
    // needed to replace the best, so ties go to the earliest pair.
    for (std::size_t g = 0; g < cl.size(); ++g)
      for (std::size_t i = 1; i < cl[g].size(); ++i)
        for (std::size_t j = 0; j < i; ++j) {
          if (!present[g][i] || !present[g][j]) continue;
          const double d = GaussStats::distance(cl[g][i], cl[g][j]);
          if (d < best) best = d, bg = g, bi = i, bj = j;
        }
    // The test is written as !(best < thresh), so the loop also stops when no pair is left and
    // best stays infinite. A distance equal to the threshold is not merged.
    if (!(best < thresh)) break;
    // The pair merges into the higher index i, and j is retired.
    cl[bg][bi].add(cl[bg][bj]);
    present[bg][bj] = 0;
    into[bg][bj] = static_cast<std::uint32_t>(bi);
    --total;
  }
  std::vector<std::uint32_t> out;
  // Survivors are numbered in index order within each group. Each point then takes the number of
  // the cluster its chain ends in.
  for (std::size_t g = 0; g < cl.size(); ++g) {
    std::vector<std::uint32_t> num(cl[g].size());
    std::uint32_t k = 0;
    for (std::size_t c = 0; c < cl[g].size(); ++c)
      if (present[g][c]) num[c] = k++;
    for (std::size_t p = 0; p < cl[g].size(); ++p) {
      std::size_t c = p;
      while (!present[g][c]) c = into[g][c];
      out.push_back(num[c]);
    }
    if (per_group_k) per_group_k->push_back(k);
  }
  return out;
}

double quantile_distance(const std::vector<GaussStats>& pts, double q) {
  std::vector<double> d;
  for (std::size_t i = 1; i < pts.size(); ++i)
    for (std::size_t j = 0; j < i; ++j) d.push_back(GaussStats::distance(pts[i], pts[j]));
  d.push_back(d.back() * 2 + 1);
  std::sort(d.begin(), d.end());
  // Midway between two distances, so that no distance equals the threshold.
  const auto k = static_cast<std::size_t>(q * static_cast<double>(d.size() - 2));
  return 0.5 * (d[k] + d[k + 1]);
}

// The single-group clustering must reproduce the reference's assignments and cluster count at low,
// middle and high thresholds.
TEST(ClusterBottomUp, MatchesThePlainReference) {
  for (std::size_t n : {1, 2, 3, 7, 17, 40}) {
    const auto pts = random_points(100 + n, n);
    for (double q : {0.05, 0.5, 0.95}) {
      const double thresh = n < 2 ? 1.0 : quantile_distance(pts, q);
      std::vector<std::uint32_t> ks;
      const auto expect = reference_bottom_up({pts}, thresh, 0, &ks);
      const auto got = cluster_bottom_up(pts, thresh);
      EXPECT_EQ(got.assignments, expect) << n << " " << q;
      EXPECT_EQ(got.num_clusters, ks[0]) << n << " " << q;
    }
  }
}

TEST(ClusterBottomUp, NumbersSurvivorsInIndexOrder) {
  auto rng = base::Xoshiro256pp::from_seed(2);
  // Points 0 and 2 are close, point 1 is far away: {0, 2} survive as cluster 2.
  const std::vector<GaussStats> pts = {gauss_stats(rng, 1, 30, 0.0), gauss_stats(rng, 1, 30, 50.0),
                                       gauss_stats(rng, 1, 30, 0.1)};
  const double close = GaussStats::distance(pts[2], pts[0]);
  // Twice the close distance admits the 0-2 merge only. Point 0 joins point 2, and the survivors 1
  // and 2 are numbered 0 and 1 in index order, giving {1, 0, 1}.
  const auto r = cluster_bottom_up(pts, close * 2);
  EXPECT_EQ(r.num_clusters, 2u);
  EXPECT_EQ(r.assignments, (std::vector<std::uint32_t>{1, 0, 1}));
}

TEST(ClusterBottomUp, ThresholdZeroMergesOnlyIdenticalStatistics) {
  auto rng = base::Xoshiro256pp::from_seed(4);
  const GaussStats a = gauss_stats(rng, 2, 10, 0.0);
  const GaussStats b = gauss_stats(rng, 2, 10, 0.5);
  // The two copies of a are at distance exactly 0 and merge even at threshold 0, while b stays
  // alone.
  const auto r = cluster_bottom_up(std::vector<GaussStats>{a, b, a}, 0.0);
  EXPECT_EQ(r.num_clusters, 2u);
  EXPECT_EQ(r.assignments, (std::vector<std::uint32_t>{1, 0, 1}));
  EXPECT_EQ(cluster_bottom_up(std::vector<GaussStats>{a, b}, 0.0).num_clusters, 2u);
  // Empty input gives zero clusters.
  EXPECT_EQ(cluster_bottom_up({}, 1.0).num_clusters, 0u);
}

TEST(ClusterBottomUp, NoAllocationPerMerge) {
  const auto pts = random_points(9, 300);
  // Everything merges: 299 merge steps.
  const std::size_t before = test::thread_allocations();
  const auto r = cluster_bottom_up(pts, kInf);
  const std::size_t used = test::thread_allocations() - before;
  EXPECT_EQ(r.num_clusters, 1u);
  // Copies of the points, a handful of tables, and the heap's geometric growth.
  EXPECT_LT(used, pts.size() + 64) << used;
}

// Merges happen only inside a group, while min_clust counts across all groups. The concatenated
// per-group assignments must equal the reference.
TEST(ClusterBottomUpCompartmentalized, MatchesThePlainReference) {
  std::vector<std::vector<GaussStats>> groups;
  for (std::size_t g = 0; g < 5; ++g) groups.push_back(random_points(40 + g, 3 + 4 * g));
  std::size_t total = 0;
  for (const auto& g : groups) total += g.size();
  for (std::size_t min_clust : {std::size_t{0}, total / 2, total - 3, total}) {
    const auto expect = reference_bottom_up(groups, kInf, min_clust, nullptr);
    const auto got = cluster_bottom_up_compartmentalized(groups, kInf, min_clust);
    std::vector<std::uint32_t> flat;
    for (const auto& g : got) flat.insert(flat.end(), g.begin(), g.end());
    EXPECT_EQ(flat, expect) << min_clust;
  }
  // min_clust equal to the number of points: no merge at all.
  const auto none = cluster_bottom_up_compartmentalized(groups, kInf, total);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::vector<std::uint32_t> identity(groups[g].size());
    std::iota(identity.begin(), identity.end(), 0u);
    EXPECT_EQ(none[g], identity);
  }
}

// ---------------------------------------------------------------------------
// k-means

std::uint32_t first_stride(base::Xoshiro256pp rng, std::uint32_t n) {
  // Reproduces the first stride drawn for n points: the upper 32 bits of the first draw, modulo n
  // - 1, plus 1. This gives a stride in 1..n-1.
  return 1 + static_cast<std::uint32_t>(rng.next() >> 32) % (n - 1);
}

TEST(ClusterKMeans, DealsPointsAlongACoprimeStride) {
  const auto pts = random_points(6, 5);
  // top_n 1 turns refinement off, so the result is the initial deal.
  const KMeansConfig deal_only{RefineConfig{5, 1}, 3, 1};
  const auto r = cluster_kmeans(pts, 2, deal_only);
  // The expectation assumes that cluster_kmeans draws from a generator seeded with 0. Point (m *
  // s) mod 5 gets cluster m mod 2, so the points are dealt round-robin along the stride.
  const std::uint32_t s = first_stride(base::Xoshiro256pp::from_seed(0), 5);
  std::vector<std::uint32_t> expect(5);
  for (std::uint32_t m = 0; m < 5; ++m) expect[(m * s) % 5] = m % 2;
  EXPECT_EQ(r.assignments, expect);
  ClusterSlots slots(r.clusters.begin(), r.clusters.end());
  // The improvement is the sum of the cluster objectives minus the objective of their total.
  EXPECT_EQ(r.improvement, sum_objf(slots) - sum_clusters(slots)->objf());

  // Four points: a drawn stride of 2 is not coprime and becomes 3.
  std::uint64_t seed = 0;
  while (first_stride(base::Xoshiro256pp::from_seed(seed), 4) != 2) ++seed;
  auto rng = base::Xoshiro256pp::from_seed(seed);
  const auto four = cluster_kmeans_once(random_points(7, 4), 3, deal_only, rng);
  // Stride 3 deals m mod 3 to the points 0, 3, 2, 1 in turn. Points 0 and 1 get 0, point 3 gets 1
  // and point 2 gets 2.
  EXPECT_EQ(four.assignments, (std::vector<std::uint32_t>{0, 0, 2, 1}));  // visits 0, 3, 2, 1
}

TEST(ClusterKMeans, FindsSeparatedGroups) {
  auto rng = base::Xoshiro256pp::from_seed(8);
  std::vector<GaussStats> pts;
  // Points with k % 3 == 0 have mean -6 and the rest +6, so the split must be 4 points against 8.
  for (int k = 0; k < 12; ++k) pts.push_back(gauss_stats(rng, 3, 20, k % 3 == 0 ? -6.0 : 6.0));
  const auto r = cluster_kmeans(pts, 2, KMeansConfig{});
  for (int k = 0; k < 12; ++k) EXPECT_EQ(r.assignments[k] == r.assignments[0], k % 3 == 0) << k;
  ClusterSlots slots(r.clusters.begin(), r.clusters.end());
  EXPECT_NEAR(r.improvement, sum_objf(slots) - sum_clusters(slots)->objf(), 1e-6 * std::abs(r.improvement));
  EXPECT_GT(r.improvement, 0.0);
  // Same input, same result.
  EXPECT_EQ(cluster_kmeans(pts, 2, KMeansConfig{}).assignments, r.assignments);
}

TEST(ClusterKMeans, Preconditions) {
  const auto pts = random_points(1, 3);
  EXPECT_FATAL(cluster_kmeans(pts, 2, KMeansConfig{RefineConfig{}, 1, 0}),
               "assertion failed: cfg.num_tries >= 1 && cfg.num_iters >= 1");
  EXPECT_FATAL(cluster_kmeans(pts, 2, KMeansConfig{RefineConfig{}, 0, 1}),
               "assertion failed: cfg.num_tries >= 1 && cfg.num_iters >= 1");
  // Four clusters from three points is rejected.
  EXPECT_FATAL(cluster_kmeans(pts, 4, KMeansConfig{}), "assertion failed: num_clust <= num_points");
}

TEST(RefineClusters, MovesPointsToBetterClusters) {
  auto rng = base::Xoshiro256pp::from_seed(12);
  std::vector<GaussStats> pts;
  for (int k = 0; k < 8; ++k) pts.push_back(gauss_stats(rng, 2, 15, k < 4 ? -5.0 : 5.0));
  // Start with points 3 and 4 on the wrong side.
  std::vector<std::uint32_t> assign = {0, 0, 0, 1, 0, 1, 1, 1};
  std::vector<GaussStats> clusters(2, GaussStats(2, 0.01));
  for (int k = 0; k < 8; ++k) clusters[assign[k]].add(pts[k]);
  const double before = clusters[0].objf() + clusters[1].objf();

  auto same = assign;
  auto copy = clusters;
  // With top_n 1, no passes or a single cluster, refinement must return 0 and change neither the
  // assignments nor the clusters.
  EXPECT_EQ(refine_clusters(pts, copy, same, 5, 1), 0.0);  // top_n 1
  EXPECT_EQ(refine_clusters(pts, copy, same, 0, 5), 0.0);  // no passes
  std::vector<GaussStats> one = {clusters[0]};
  std::vector<std::uint32_t> zeros(8, 0);
  EXPECT_EQ(refine_clusters(pts, one, zeros, 5, 5), 0.0);  // a single cluster
  EXPECT_EQ(same, assign);
  EXPECT_EQ(copy, clusters);

  // Moving point 3 to cluster 0 and point 4 to cluster 1 fixes both sides. The reported gain must
  // equal the change in the summed objectives.
  const double gain = refine_clusters(pts, clusters, assign, 10, 2);
  EXPECT_EQ(assign, (std::vector<std::uint32_t>{0, 0, 0, 0, 1, 1, 1, 1}));
  const double after = clusters[0].objf() + clusters[1].objf();
  EXPECT_NEAR(gain, after - before, 1e-9 * std::abs(gain));
  EXPECT_GT(gain, 0.0);
}

// Plain reference of the refinement: each point keeps the candidate list chosen
// at the start (the t - 1 other clusters with the smallest objective(c) -
// objective(c + p), ties by cluster, then its own cluster), and every objective
// is recomputed from scratch instead of cached.
double reference_refine(std::span<const GaussStats> pts, std::vector<GaussStats>& cl, std::vector<std::uint32_t>& as,
                        int iters, int top_n) {
  // The candidate count t is capped by the number of clusters. With t <= 1 a point has no other
  // cluster to try.
  const int t = std::min<int>(top_n, static_cast<int>(cl.size()));
  if (iters <= 0 || t <= 1) return 0.0;
  auto plus = [](GaussStats s, const GaussStats& p) { return s.add(p), s.objf(); };
  auto minus = [](GaussStats s, const GaussStats& p) { return s.sub(p), s.objf(); };
  std::vector<std::vector<std::uint32_t>> cand(pts.size());
  // own[p] is the position of the point's current cluster in its candidate list, which is last at
  // the start.
  std::vector<std::size_t> own(pts.size(), static_cast<std::size_t>(t - 1));
  for (std::size_t p = 0; p < pts.size(); ++p) {
    std::vector<std::pair<double, std::uint32_t>> v;
    for (std::uint32_t c = 0; c < cl.size(); ++c)
      if (c != as[p]) v.emplace_back(cl[c].objf() - plus(cl[c], pts[p]), c);
    std::sort(v.begin(), v.end());
    for (int k = 0; k + 1 < t; ++k) cand[p].push_back(v[static_cast<std::size_t>(k)].second);
    cand[p].push_back(as[p]);
  }
  double gain_total = 0.0;
  for (int it = 0; it < iters; ++it) {
    bool moved = false;
    for (std::size_t p = 0; p < pts.size(); ++p) {
      const std::uint32_t a = as[p];
      // base is the objective change from removing p from its current cluster.
      const double base = minus(cl[a], pts[p]) - cl[a].objf();
      for (std::size_t k = 0; k < cand[p].size(); ++k) {
        if (k == own[p]) continue;
        const std::uint32_t c = cand[p][k];
        const double gain = plus(cl[c], pts[p]) - cl[c].objf() + base;
        // The first candidate with a positive gain is taken, not the best one. own is updated, so
        // the old cluster stays in the list as a place to move back to.
        if (gain > 0.0) {
          own[p] = k;
          as[p] = c;
          cl[a].sub(pts[p]);
          cl[c].add(pts[p]);
          gain_total += gain;
          moved = true;
          break;
        }
      }
    }
    // Stops early after a pass with no move.
    if (!moved) break;
  }
  return gain_total;
}

TEST(RefineClusters, CachedCandidatesMatchAPlainReference) {
  // More clusters than candidates per point, several passes: the time-stamped
  // cache must give exactly what recomputing every objective gives.
  int runs_with_moves = 0;
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    auto rng = base::Xoshiro256pp::from_seed(500 + seed);
    // n ranges over 7..29 and k over 3..7, so some runs have more clusters than candidates per
    // point.
    const std::size_t n = 7 + seed % 23, k = 3 + seed % 5;
    std::vector<GaussStats> pts;
    for (std::size_t p = 0; p < n; ++p)
      pts.push_back(gauss_stats(rng, 3, 3 + static_cast<int>(p % 9), 4.0 * rng.normal()));
    std::vector<std::uint32_t> assign(n);
    // The first k points seed one cluster each, so no cluster starts empty.
    for (std::size_t p = 0; p < n; ++p) assign[p] = p < k ? static_cast<std::uint32_t>(p) : rng.next() % k;
    std::vector<GaussStats> clusters(k, GaussStats(3, 0.01));
    for (std::size_t p = 0; p < n; ++p) clusters[assign[p]].add(pts[p]);
    const int top_n = 2 + static_cast<int>(seed % 3), iters = 1 + static_cast<int>(seed % 4);
    auto ref_clusters = clusters;
    auto ref_assign = assign;
    const double expect = reference_refine(pts, ref_clusters, ref_assign, iters, top_n);
    EXPECT_EQ(refine_clusters(pts, clusters, assign, iters, top_n), expect) << seed;
    EXPECT_EQ(assign, ref_assign) << seed;
    EXPECT_EQ(clusters, ref_clusters) << seed;
    runs_with_moves += expect > 0.0;
  }
  // Requires moves in more than half of the 40 runs, so that the comparison covers moves and not
  // only no-ops.
  EXPECT_GT(runs_with_moves, 20);
}

// ---------------------------------------------------------------------------
// Top-down tree clustering

TEST(TreeCluster, OnePoint) {
  const auto pts = random_points(3, 1);
  // With one point nothing can split: it is the single leaf, and the root maps to itself.
  const auto r = tree_cluster(pts, 5, KMeansConfig{});
  EXPECT_EQ(r.num_leaves, 1u);
  EXPECT_EQ(r.clust_assignments, std::vector<std::uint32_t>{0});
  EXPECT_EQ(r.assignments, std::vector<std::uint32_t>{0});
  EXPECT_EQ(r.clusters, pts);
}

TEST(TreeCluster, TwoPointsSplit) {
  auto rng = base::Xoshiro256pp::from_seed(13);
  const std::vector<GaussStats> pts = {gauss_stats(rng, 2, 10, -4.0), gauss_stats(rng, 2, 10, 4.0)};
  const auto r = tree_cluster(pts, 2, KMeansConfig{});
  EXPECT_EQ(r.num_leaves, 2u);
  // Leaves 0 and 1 and the root 2 all map to the root. clust_assignments gives each node's parent,
  // with the root as its own parent.
  EXPECT_EQ(r.clust_assignments, (std::vector<std::uint32_t>{2, 2, 2}));
  const auto km = cluster_kmeans(pts, 2, KMeansConfig{});
  // The single split must equal a direct two-way k-means run.
  EXPECT_EQ(r.assignments, km.assignments);
  GaussStats total = pts[0];
  total.add(pts[1]);
  ASSERT_EQ(r.clusters.size(), 3u);
  // The root node holds the statistics of all points.
  EXPECT_EQ(r.clusters[2], total);
  // max_clust 1: nothing is split.
  EXPECT_EQ(tree_cluster(pts, 1, KMeansConfig{}).num_leaves, 1u);
}

TEST(TreeCluster, NumbersInnerNodesRootLast) {
  auto rng = base::Xoshiro256pp::from_seed(14);
  // One point far from two that are apart from each other: the root splits
  // {0} from {1, 2}, then {1, 2} splits.
  const std::vector<GaussStats> pts = {gauss_stats(rng, 2, 40, -50.0), gauss_stats(rng, 2, 40, 3.0),
                                       gauss_stats(rng, 2, 40, 9.0)};
  const auto r = tree_cluster(pts, 3, KMeansConfig{});
  EXPECT_EQ(r.num_leaves, 3u);
  // Leaves take 0..2 and the inner nodes 3 and 4, with the root last.
  ASSERT_EQ(r.clust_assignments.size(), 5u);
  EXPECT_EQ(r.clust_assignments[4], 4u);  // root
  EXPECT_EQ(r.clust_assignments[3], 4u);  // the {1, 2} node
  EXPECT_EQ(r.clust_assignments[r.assignments[0]], 4u);
  EXPECT_EQ(r.clust_assignments[r.assignments[1]], 3u);
  EXPECT_EQ(r.clust_assignments[r.assignments[2]], 3u);
  EXPECT_NE(r.assignments[1], r.assignments[2]);
  GaussStats inner = pts[1];
  inner.add(pts[2]);
  // Only the counts of node 3 are compared with the summed copy.
  EXPECT_EQ(r.clusters[3].count, inner.count);
}

}  // namespace
}  // namespace lumra::test
