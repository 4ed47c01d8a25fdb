/*
 * Clusters Gaussian statistics. Bottom-up clustering keeps each run's clusters in an
 * Agglomeration, which holds cached objectives, a triangular distance table and merge chains, and
 * feeds candidate pairs through a DistanceHeap; an entry that has gone stale is dropped when
 * popped by checking it against the table. The grouped variant runs one Agglomeration per group
 * against one shared heap. k-means deals the points round-robin along a coprime stride, then calls
 * refine_clusters, which moves single points within a fixed shortlist of clusters per point, using
 * cached objectives that carry timestamps. cluster_kmeans repeats whole tries from a generator
 * seeded with 0.
 */
#include "kaldi/tree/cluster.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/error.h"
#include "kaldi/tree/heap.h"

namespace lumra::kaldi {
namespace {

// Position of the pair (i, j), j < i, in a triangular table.
inline std::size_t tri(std::size_t i, std::size_t j) { return i * (i - 1) / 2 + j; }

// A popped pair is still current when it matches the latest stored distance.
inline bool current(double stored, double d) { return std::abs(stored - d) <= 1e-5 * std::abs(d); }

// The clusters of one bottom-up run (or of one group), with cached objectives so
// that a distance costs one objective evaluation instead of three.
struct Agglomeration {
  // One entry per point at the start; a merge adds the absorbed cluster into its survivor's entry
  // and leaves the absorbed entry unused.
  std::vector<GaussStats> clusters;
  // objf[k] caches clusters[k].objf() and is refreshed by merge, so a distance only needs the
  // merged objective.
  std::vector<double> objf;
  std::vector<char> present;
  // The cluster each merged cluster joined; that survivor may merge later itself, so numbering
  // follows chains.
  std::vector<std::uint32_t> merged_into;
  // Distance of pair (i, j), i > j, at tri(i, j); n points take n(n-1)/2 entries (4 points take
  // 6), and fewer than 2 points take none.
  std::vector<double> table;

  explicit Agglomeration(std::span<const GaussStats> points)
      : clusters(points.begin(), points.end()),
        objf(points.size()),
        present(points.size(), 1),
        merged_into(points.size()),
        table(points.size() < 2 ? 0 : tri(points.size(), 0)) {
    for (std::size_t k = 0; k < clusters.size(); ++k) objf[k] = clusters[k].objf();
    std::iota(merged_into.begin(), merged_into.end(), 0u);
  }

  std::size_t size() const { return clusters.size(); }

  // Recomputes and stores the distance of (i, j), i > j.
  double update_distance(std::size_t i, std::size_t j) {
    const double d = GaussStats::distance(clusters[i], objf[i], clusters[j], objf[j]);
    table[tri(i, j)] = d;
    return d;
  }

  // Cluster j joins cluster i (i survives).
  void merge(std::size_t i, std::size_t j) {
    clusters[i].add(clusters[j]);
    objf[i] = clusters[i].objf();
    present[j] = 0;
    merged_into[j] = static_cast<std::uint32_t>(i);
  }

  // Surviving clusters numbered in ascending index; every point follows its chain.
  std::vector<std::uint32_t> numbering(std::uint32_t* num_clusters = nullptr) const {
    // Example: three points where pair (1, 0) merged with 1 surviving; clusters 1 and 2 get
    // numbers 0 and 1, point 0 follows its chain to 1, and the result is [0, 0, 1].
    const std::size_t n = size();
    std::vector<std::uint32_t> number(n, 0);
    std::uint32_t next = 0;
    for (std::size_t c = 0; c < n; ++c)
      if (present[c]) number[c] = next++;
    std::vector<std::uint32_t> out(n);
    for (std::size_t p = 0; p < n; ++p) {
      std::size_t c = p;
      while (!present[c]) c = merged_into[c];
      out[p] = number[c];
    }
    if (num_clusters) *num_clusters = next;
    return out;
  }
};

// Stores the distance of clusters i > j of group g and queues it when below the
// threshold; nothing when either cluster is gone.
void set_cluster_distance(std::vector<Agglomeration>& groups, DistanceHeap<GroupPairDistance>& heap, std::uint32_t g,
                          double thresh, std::uint32_t i, std::uint32_t j) {
  Agglomeration& a = groups[g];
  if (!a.present[i] || !a.present[j]) return;
  const double d = a.update_distance(i, j);
  // The comparison is strict: with an infinite threshold every finite distance is queued, and a
  // NaN distance never is.
  if (thresh > d) heap.push(GroupPairDistance{d, g, i, j});
}

// Ascending by value, equal values by cluster; NaN values last (they only arise
// from infinite statistics).
struct CandidateLess {
  bool operator()(const std::pair<double, std::uint32_t>& a, const std::pair<double, std::uint32_t>& b) const {
    const bool na = std::isnan(a.first), nb = std::isnan(b.first);
    // A NaN value sorts after every number; two NaNs fall back to the cluster index.
    if (na != nb) return nb;
    if (!na && a.first != b.first) return a.first < b.first;
    return a.second < b.second;
  }
};

}  // namespace

void extend_cluster_slots(ClusterSlots& slots, std::size_t n, const std::optional<GaussStats>& value) {
  slots.reserve(slots.size() + n);
  for (std::size_t k = 0; k < n; ++k) slots.push_back(value);
}

std::optional<GaussStats> sum_clusters(const ClusterSlots& slots) {
  std::optional<GaussStats> total;
  for (const auto& s : slots) {
    if (!s) continue;
    if (total) {
      total->add(*s);
    } else {
      total = *s;
    }
  }
  return total;
}

double sum_objf(const ClusterSlots& slots) {
  double sum = 0.0;
  for (const auto& s : slots)
    if (s) sum += s->objf();
  return sum;
}

void ensure_not_null(ClusterSlots& slots) {
  const auto first = std::find_if(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); });
  if (first == slots.end()) return;
  // One zero statistics object takes its dimension and var_floor from the first present entry and
  // is copied into each absent slot.
  GaussStats zero(first->value().dim(), first->value().var_floor);
  for (auto& s : slots)
    if (!s) s = zero;
}

BottomUpResult cluster_bottom_up(std::span<const GaussStats> points, double thresh) {
  const std::size_t n = points.size();
  Agglomeration a(points);
  DistanceHeap<PairDistance> heap;
  for (std::uint32_t i = 1; i < n; ++i) {
    for (std::uint32_t j = 0; j < i; ++j) {
      const double d = a.update_distance(i, j);
      if (d <= thresh) heap.push(PairDistance{d, i, j});
    }
  }
  // Example: 10 points rebuild at 100 heap entries, while only 45 pairs exist, so a rebuild brings
  // the heap back to at most 45 entries.
  const std::size_t limit = n * n;
  std::size_t active = n;
  // active counts the surviving clusters; the loop normally ends when the heap runs empty.
  while (active > 0) {
    const auto top = heap.pop();
    if (!top) break;
    const auto [d, i, j] = *top;
    // An entry is stale when either cluster is gone or when the stored distance changed after the
    // push; the comparison tolerates a relative difference of 1e-5.
    if (!a.present[i] || !a.present[j] || !current(a.table[tri(i, j)], d)) continue;
    // Pairs are always pushed as (larger, smaller) index, so the larger index survives.
    a.merge(i, j);
    --active;
    // After a merge only the distances that involve i change; they are recomputed and queued
    // again, and older entries that involve i become stale.
    for (std::uint32_t k = 0; k < n; ++k) {
      if (k == i || !a.present[k]) continue;
      const std::uint32_t hi = std::max(i, k), lo = std::min(i, k);
      const double dk = a.update_distance(hi, lo);
      if (dk < thresh) {
        heap.push(PairDistance{dk, hi, lo});
        if (heap.size() >= limit) {
          heap.clear();
          // The rebuild reads the stored distances instead of recomputing them.
          for (std::uint32_t x = 1; x < n; ++x) {
            if (!a.present[x]) continue;
            for (std::uint32_t y = 0; y < x; ++y) {
              if (!a.present[y]) continue;
              const double dxy = a.table[tri(x, y)];
              if (dxy <= thresh) heap.push(PairDistance{dxy, x, y});
            }
          }
        }
      }
    }
  }
  BottomUpResult result;
  result.assignments = a.numbering(&result.num_clusters);
  return result;
}

std::vector<std::vector<std::uint32_t>> cluster_bottom_up_compartmentalized(
    const std::vector<std::vector<GaussStats>>& groups, double thresh, std::size_t min_clust) {
  std::vector<Agglomeration> aggs;
  aggs.reserve(groups.size());
  std::size_t total = 0;
  for (const auto& g : groups) {
    aggs.emplace_back(g);
    total += g.size();
  }
  DistanceHeap<GroupPairDistance> heap;
  // Every present pair's distance is recomputed through set_cluster_distance, both at the start
  // and on every rebuild.
  auto queue_all = [&] {
    for (std::uint32_t g = 0; g < aggs.size(); ++g)
      for (std::uint32_t i = 1; i < aggs[g].size(); ++i)
        for (std::uint32_t j = 0; j < i; ++j) set_cluster_distance(aggs, heap, g, thresh, i, j);
  };
  queue_all();
  // total counts the clusters over all groups; nothing merges unless it starts above min_clust.
  if (total > min_clust) {
    for (;;) {
      const auto top = heap.pop();
      if (!top) break;
      const auto [d, g, i, j] = *top;
      Agglomeration& a = aggs[g];
      if (!a.present[i] || !a.present[j] || !current(a.table[tri(i, j)], d)) continue;
      a.merge(i, j);
      for (std::uint32_t k = 0; k < a.size(); ++k) {
        if (k == i || !a.present[k]) continue;
        set_cluster_distance(aggs, heap, g, thresh, std::max(i, k), std::min(i, k));
      }
      --total;
      // The rebuild limit shrinks as clusters merge: with 5 clusters left, the heap is rebuilt at
      // 25 entries.
      if (heap.size() >= total * total) {
        heap.clear();
        queue_all();
      }
      if (total <= min_clust) break;
    }
  }
  std::vector<std::vector<std::uint32_t>> out;
  out.reserve(aggs.size());
  // Cluster numbers restart at 0 in each group.
  for (const auto& a : aggs) out.push_back(a.numbering());
  return out;
}

double refine_clusters(std::span<const GaussStats> points, std::vector<GaussStats>& clusters,
                       std::vector<std::uint32_t>& assignments, std::int32_t num_iters, std::int32_t top_n) {
  // t is top_n capped at the number of clusters (top_n 5 with 3 clusters gives t = 3); below 2, a
  // point has no other cluster to try, so nothing changes.
  if (num_iters <= 0) return 0.0;
  const std::size_t num_clust = clusters.size();
  const std::int64_t t64 = std::min<std::int64_t>(top_n, static_cast<std::int64_t>(num_clust));
  if (t64 <= 1) return 0.0;
  const std::size_t t = static_cast<std::size_t>(t64);
  const std::size_t n = points.size();
  if (assignments.size() != n) base::fatal("refine_clusters: {} assignments for {} points", assignments.size(), n);
  for (auto c : assignments)
    if (c >= num_clust) base::index_out_of_bounds(num_clust, c);

  // objective caches each cluster's objf; stamp[c] is the value of now when c last changed, and
  // now counts the moves made.
  std::vector<double> objective(num_clust);
  for (std::size_t c = 0; c < num_clust; ++c) objective[c] = clusters[c].objf();
  std::vector<std::int32_t> stamp(num_clust, 0);
  std::int32_t now = 0;

  struct Slot {
    std::uint32_t cluster;
    double objf;  // objective of the cluster with the point added (own cluster: removed)
    std::int32_t time;
  };
  // Each point has t slots: the first t-1 hold its best other clusters and the last holds its own
  // cluster; own[p] records which slot holds its current cluster.
  std::vector<Slot> slots(n * t);
  std::vector<std::size_t> own(n, t - 1);
  std::vector<std::pair<double, std::uint32_t>> cand;
  cand.reserve(num_clust);
  std::vector<double> plus(num_clust, 0.0);
  for (std::size_t p = 0; p < n; ++p) {
    const std::uint32_t a = assignments[p];
    cand.clear();
    for (std::uint32_t c = 0; c < num_clust; ++c) {
      if (c == a) continue;
      plus[c] = clusters[c].objf_plus(points[p]);
      // The key is smaller the more the point raises c's objective, so ascending order puts the
      // most promising clusters first; cand holds num_clust-1 entries, never fewer than t-1.
      cand.emplace_back(objective[c] - plus[c], c);
    }
    std::sort(cand.begin(), cand.end(), CandidateLess{});
    Slot* s = &slots[p * t];
    // Time 0 matches the initial stamps of 0, so the cached values count as fresh until their
    // cluster changes.
    for (std::size_t k = 0; k + 1 < t; ++k) s[k] = Slot{cand[k].second, plus[cand[k].second], 0};
    s[t - 1] = Slot{a, clusters[a].objf_minus(points[p]), 0};
  }

  double improvement = 0.0;
  for (std::int32_t iter = 0; iter < num_iters; ++iter) {
    const std::int32_t before = now;
    for (std::size_t p = 0; p < n; ++p) {
      // A point's shortlist is fixed for the whole call; only the slot that counts as its own
      // moves.
      Slot* s = &slots[p * t];
      Slot& mine = s[own[p]];
      const std::uint32_t a = mine.cluster;
      // The own slot needs objf_minus. After a move, the new own slot still holds an objf_plus
      // value cached before stamp[c] was raised, so it is recomputed here.
      if (mine.time < stamp[a]) {
        mine.objf = clusters[a].objf_minus(points[p]);
        mine.time = now;
      }
      const double base_gain = mine.objf - objective[a];
      for (std::size_t k = 0; k < t; ++k) {
        if (k == own[p]) continue;
        Slot& other = s[k];
        const std::uint32_t c = other.cluster;
        // A former own slot holds objf_minus with an old time, so it is recomputed as objf_plus
        // before use.
        if (other.time < stamp[c]) {
          other.objf = clusters[c].objf_plus(points[p]);
          other.time = now;
        }
        // The total objective change of moving p from a to c; for example, c rising by 3.0 while a
        // falls by 1.0 gives 2.0 and the move is made.
        const double gain = other.objf - objective[c] + base_gain;
        // The first slot with a positive gain, in slot order, is taken, not the largest gain.
        if (gain > 0.0) {
          ++now;
          own[p] = k;
          assignments[p] = c;
          clusters[a].sub(points[p]);
          clusters[c].add(points[p]);
          objective[a] = clusters[a].objf();
          objective[c] = clusters[c].objf();
          // Raising both stamps to the new now makes every cached slot of a or c, for every point,
          // stale.
          stamp[a] = now;
          stamp[c] = now;
          improvement += gain;
          break;
        }
      }
    }
    // A pass that moved no point ends the refinement.
    if (now == before) break;
  }
  return improvement;
}

KMeansResult cluster_kmeans_once(std::span<const GaussStats> points, std::size_t num_clust, const KMeansConfig& cfg,
                                 base::Xoshiro256pp& rng) {
  const std::size_t n = points.size();
  if (num_clust > n) base::fatal("assertion failed: num_clust <= num_points");
  ClusterSlots slots(num_clust);
  KMeansResult r;
  r.assignments.assign(n, 0);

  // Each try takes one 64-bit draw and uses its high 32 bits.
  const std::uint32_t u = static_cast<std::uint32_t>(rng.next() >> 32);
  const std::uint32_t n32 = static_cast<std::uint32_t>(n);
  // The stride lies in 1..n-1; the guard avoids a modulo by zero when n < 2.
  std::uint32_t skip = n32 >= 2 ? 1 + u % (n32 - 1) : 1;
  // Example n = 6 with u % 5 = 1: the stride goes 2, 3, 4, 5 (gcds 2, 3, 2, 1) and ends at 5;
  // wrapping to 1 always ends the loop, since gcd(1, n) = 1.
  while (std::gcd(skip, n32) != 1) {
    skip += 1;
    if (skip >= n32) skip = 1;
  }
  if (num_clust == 0 && n > 0) base::fatal("non-empty");
  std::size_t at = 0;
  // A stride coprime with n visits each point once: n = 6, stride 5 visits 0,5,4,3,2,1, dealt to
  // clusters 0,1,2,0,1,2 when there are 3 clusters. Because num_clust <= n, every cluster gets a
  // point.
  for (std::size_t m = 0; m < n; ++m) {
    const std::size_t c = m % num_clust;
    if (slots[c]) {
      slots[c]->add(points[at]);
    } else {
      slots[c] = points[at];
    }
    r.assignments[at] = static_cast<std::uint32_t>(c);
    at = (at + skip) % n;
  }
  const auto total = sum_clusters(slots);
  if (!total) base::fatal("non-empty");
  // Starts as the objectives of the dealt clusters minus the objective of all points pooled in
  // one.
  r.improvement = sum_objf(slots) - total->objf();
  r.clusters.reserve(num_clust);
  for (auto& s : slots) {
    if (!s) base::fatal("filled");
    r.clusters.push_back(std::move(*s));
  }
  // A call that gains exactly 0 ends the try early.
  for (std::int32_t k = 0; k < cfg.num_iters; ++k) {
    const double gain = refine_clusters(points, r.clusters, r.assignments, cfg.refine.num_iters, cfg.refine.top_n);
    r.improvement += gain;
    if (gain == 0.0) break;
  }
  return r;
}

KMeansResult cluster_kmeans(std::span<const GaussStats> points, std::size_t num_clust, const KMeansConfig& cfg) {
  if (!(cfg.num_tries >= 1 && cfg.num_iters >= 1))
    base::fatal("assertion failed: cfg.num_tries >= 1 && cfg.num_iters >= 1");
  // The fixed seed makes results repeatable across calls; the tries draw successive values, so
  // each can deal along a different stride.
  auto rng = base::Xoshiro256pp::from_seed(0);
  if (cfg.num_tries == 1) return cluster_kmeans_once(points, num_clust, cfg, rng);
  std::optional<KMeansResult> best;
  for (std::int32_t k = 0; k < cfg.num_tries; ++k) {
    KMeansResult r = cluster_kmeans_once(points, num_clust, cfg, rng);
    // The strict comparison keeps the earliest of equally good tries.
    if (!best || r.improvement > best->improvement) best = std::move(r);
  }
  if (!best) base::fatal("at least one try");
  return std::move(*best);
}

}  // namespace lumra::kaldi
