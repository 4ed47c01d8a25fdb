/*
 * Builds a phonetic decision tree. A stub map first gives each phone set its leaves, the
 * statistics are divided by stub leaf, and each stub leaf grows its own SplitNode tree.
 * find_best_split scores every key's questions on a node's statistics. DoSplitInternal splits the
 * best leaf of one tree and refreshes best_split_impr along its path. split_decision_tree keeps
 * splitting whichever tree's candidate the heap yields until the threshold or leaf limit stops it.
 * build_tree then optionally clusters leaves, rounds the leaf count down to a multiple of eight
 * and renumbers.
 */
#include "kaldi/tree/build.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <unordered_set>

#include "base/error.h"
#include "base/parallel.h"
#include "kaldi/tree/cluster.h"
#include "kaldi/tree/cluster_map.h"
#include "kaldi/tree/heap.h"

namespace lumra::kaldi {
namespace {

// Per-value sums of a node's statistics for one key, as SplitStatsByKey followed
// by sum_tree_stats would give them, without copying the entries.
struct ValueSums {
  // Slot v stays empty when no event of the node has value v.
  std::vector<std::optional<GaussStats>> sums;  // by value
  std::vector<std::uint32_t> present;           // values with a sum, ascending
};

// False when some event lacks the key.
bool sum_by_value(const TreeStats& stats, std::int32_t key, ValueSums& out) {
  // The first pass only collects values, so a missing key returns false before out is touched.
  std::vector<std::int32_t> values(stats.size());
  std::int32_t largest = 0;
  for (std::size_t k = 0; k < stats.size(); ++k) {
    const auto v = event_value(stats[k].first, key);
    if (!v) return false;
    if (*v < 0) base::fatal("SplitStatsByKey: negative value {} for key {}", *v, key);
    values[k] = *v;
    largest = std::max(largest, *v);
  }
  // Slots span values 0..largest; empty stats get no slots at all.
  out.sums.assign(stats.empty() ? 0 : static_cast<std::size_t>(largest) + 1, std::nullopt);
  out.present.clear();
  for (std::size_t k = 0; k < stats.size(); ++k) {
    auto& slot = out.sums[static_cast<std::size_t>(values[k])];
    if (slot) {
      slot->add(stats[k].second);
    } else {
      // The first stats of a value are copied, later ones added.
      slot = stats[k].second;
    }
  }
  for (std::uint32_t v = 0; v < out.sums.size(); ++v)
    if (out.sums[v]) out.present.push_back(v);
  return true;
}

// Marks the values of `set` below the number of values (1 = yes side).
void mark(std::span<const std::int32_t> set, std::vector<char>& side) {
  for (auto v : set) {
    if (v < 0) base::fatal("assertion failed: v >= 0");
    // A value past the last slot occurs in no event of this node, so it is skipped.
    if (static_cast<std::size_t>(v) < side.size()) side[static_cast<std::size_t>(v)] = 1;
  }
}

// Two clusters in reusable storage.
struct TwoClusters {
  GaussStats c[2];
  bool present[2] = {false, false};

  // Only the flags are cleared; c keeps its storage and assign overwrites it on next use.
  void reset() { present[0] = present[1] = false; }
  void add_to(int k, const GaussStats& s) {
    if (present[k]) {
      c[k].add(s);
    } else {
      c[k].assign(s);
      present[k] = true;
    }
  }
  double sum_objf() const {
    double sum = 0.0;
    for (int k = 0; k < 2; ++k)
      if (present[k]) sum += c[k].objf();
    return sum;
  }
};

// Sums the per-value sums into the two sides. When one side holds more than half
// of the values with a sum, it starts from the total and the other side's values
// are subtracted from it, so at most half of the values are summed.
void sum_by_majority(const ValueSums& vs, const std::vector<char>& side, const GaussStats& total, TwoClusters& out) {
  out.reset();
  std::size_t count[2] = {0, 0};
  for (auto v : vs.present) ++count[side[v] ? 1 : 0];
  const std::size_t n = vs.present.size();
  int majority = -1;
  for (int k = 0; k < 2; ++k) {
    // Example: 10 present values with 7 marked yes gives 14 > 10. Yes starts from the total, and
    // each of the 3 no values is added to no and subtracted from yes. With exactly half on each
    // side there is no majority, and both sides are summed directly.
    if (count[k] * 2 > n) {
      majority = k;
      break;
    }
  }
  if (majority >= 0) {
    out.c[majority].assign(total);
    out.present[majority] = true;
    for (auto v : vs.present) {
      const int k = side[v] ? 1 : 0;
      if (k == majority) continue;
      out.add_to(k, *vs.sums[v]);
      out.c[majority].sub(*vs.sums[v]);
    }
  } else {
    for (auto v : vs.present) out.add_to(side[v] ? 1 : 0, *vs.sums[v]);
  }
}

struct KeyChoice {
  double gain = 0.0;
  std::vector<std::int32_t> yes_set;
};

KeyChoice best_question(const TreeStats& stats, const KeyQuestions& kq, ValueSums& vs, bool* has_key,
                        std::int32_t key) {
  KeyChoice choice;
  *has_key = sum_by_value(stats, key, vs);
  if (!*has_key) return choice;
  std::optional<GaussStats> total;
  for (auto v : vs.present) {
    if (total) {
      total->add(*vs.sums[v]);
    } else {
      total = *vs.sums[v];
    }
  }
  // No present values means empty stats: gain 0 and an empty yes_set.
  if (!total) return choice;
  const double unsplit = total->objf();
  std::vector<char> side(vs.sums.size(), 0);
  TwoClusters clusters;
  // Starting at 0 admits only improving questions, and the strict comparison keeps the earliest of
  // equal ones; if none improves, yes_set stays empty.
  double best_change = 0.0;
  const std::vector<std::int32_t>* best = nullptr;
  for (const auto& q : kq.question_sets) {
    mark(q, side);
    sum_by_majority(vs, side, *total, clusters);
    const double change = clusters.sum_objf() - unsplit;
    if (change > best_change) {
      best_change = change;
      best = &q;
    }
    // mark only sets flags, so side is zeroed before the next question.
    std::fill(side.begin(), side.end(), 0);
  }
  choice.gain = best_change;
  if (best) choice.yes_set = *best;

  // Refinement starts from the best question's split, with yes as cluster 1, marked again onto the
  // zeroed side.
  if (kq.refine.num_iters >= 1) {
    mark(choice.yes_set, side);
    std::vector<std::uint32_t> assign(vs.sums.size());
    for (std::size_t v = 0; v < side.size(); ++v) assign[v] = side[v] ? 1 : 0;
    ClusterSlots two(2);
    for (std::size_t v = 0; v < vs.sums.size(); ++v) {
      if (!vs.sums[v]) continue;
      auto& c = two[assign[v]];
      if (c) {
        c->add(*vs.sums[v]);
      } else {
        c = *vs.sums[v];
      }
    }
    ensure_not_null(vs.sums);
    ensure_not_null(two);
    std::vector<GaussStats> points;
    points.reserve(vs.sums.size());
    // The entries of vs.sums are moved out, so vs holds moved-from stats until sum_by_value
    // reassigns it for the next key.
    for (auto& s : vs.sums) points.push_back(std::move(*s));
    std::vector<GaussStats> cl;
    for (auto& c : two) cl.push_back(std::move(*c));
    // The refinement's improvement is added to the question's gain, and yes_set is rebuilt from
    // cluster 1 in ascending value order.
    choice.gain += refine_clusters(points, cl, assign, kq.refine.num_iters, kq.refine.top_n);
    choice.yes_set.clear();
    for (std::size_t v = 0; v < assign.size(); ++v)
      if (assign[v] == 1) choice.yes_set.push_back(static_cast<std::int32_t>(v));
  }
  return choice;
}

// Builds the map for phone sets [begin, end), numbering leaves from next_leaf in set order; key is
// the central-position key.
EventMap stub_rec(const PhoneSets& sets, const std::vector<bool>& share, std::size_t begin, std::size_t end,
                  std::span<const std::size_t> num_pdf_classes, std::int32_t& next_leaf, std::int32_t key) {
  const std::size_t n = end - begin;
  if (n == 1) {
    // A shared root gets one leaf for all of its pdf classes.
    if (share[begin]) return EventMap::constant(static_cast<std::uint32_t>(next_leaf++));
    // An unshared root gets a table on key -1 (pdf class) with one leaf per class, up to the
    // largest count among its phones. For example, phones with 3 and 5 classes get the 5 leaves
    // next_leaf..next_leaf+4.
    std::size_t len = 0;
    for (auto p : sets[begin]) {
      const std::size_t l = base::at(num_pdf_classes, p);
      if (l == 0) base::fatal("assertion failed: len > 0");
      len = std::max(len, l);
    }
    std::vector<std::optional<EventMap>> children;
    children.reserve(len);
    for (std::size_t c = 0; c < len; ++c)
      children.emplace_back(EventMap::constant(static_cast<std::uint32_t>(next_leaf + static_cast<std::int32_t>(c))));
    next_leaf += static_cast<std::int32_t>(len);
    return EventMap::table(-1, std::move(children));
  }
  bool singletons = true;
  std::uint32_t highest = 0;
  for (std::size_t s = begin; s < end; ++s) {
    if (sets[s].size() != 1) singletons = false;
    for (auto p : sets[s]) highest = std::max(highest, p);
  }
  // With only singleton sets and n <= 2 * highest, the map is one table indexed by phone, with
  // highest + 1 slots. Example: {1}, {2}, {3} gives n 3 and highest 3, so four slots with slot 0
  // empty.
  if (singletons && n <= 2 * static_cast<std::uint64_t>(highest)) {
    std::vector<std::optional<EventMap>> children(static_cast<std::size_t>(highest) + 1);
    for (std::size_t s = begin; s < end; ++s)
      children[sets[s][0]] = stub_rec(sets, share, s, s + 1, num_pdf_classes, next_leaf, key);
    return EventMap::table(key, std::move(children));
  }
  // Otherwise the range is halved: the first half's phones, sorted, form the yes set. Yes is built
  // before no, so leaf numbers follow set order.
  const std::size_t half = n / 2;
  std::vector<std::int32_t> yes_set;
  for (std::size_t s = begin; s < begin + half; ++s)
    for (auto p : sets[s]) yes_set.push_back(static_cast<std::int32_t>(p));
  std::sort(yes_set.begin(), yes_set.end());
  EventMap yes = stub_rec(sets, share, begin, begin + half, num_pdf_classes, next_leaf, key);
  EventMap no = stub_rec(sets, share, begin + half, end, num_pdf_classes, next_leaf, key);
  return EventMap::split(key, std::move(yes_set), std::move(yes), std::move(no));
}

}  // namespace

std::unique_ptr<SplitNode> SplitNode::find_best_split(std::int32_t leaf, TreeStats stats, const Questions& questions) {
  auto node = std::make_unique<SplitNode>();
  node->stats = std::move(stats);
  node->leaf = leaf;
  // A single event cannot be divided, so nodes with fewer than two events keep no split.
  if (node->stats.size() >= 2) {
    ValueSums vs;
    // vs is reused for every key. Keys missing from some event are skipped, and a later key must
    // strictly beat the gain so far.
    for (const auto& [key, kq] : questions.entries()) {
      bool has_key = false;
      KeyChoice choice = best_question(node->stats, kq, vs, &has_key, key);
      if (!has_key) continue;
      if (choice.gain > node->best_split_impr) {
        node->best_split_impr = choice.gain;
        node->key = key;
        node->yes_set = std::move(choice.yes_set);
      }
    }
  }
  return node;
}

EventMap SplitNode::to_event_map() const {
  // Only nodes with both children become splits; all others are leaves.
  if (yes && no) return EventMap::split(key, yes_set, yes->to_event_map(), no->to_event_map());
  return EventMap::constant(static_cast<std::uint32_t>(leaf));
}

void DoSplitInternal(SplitNode& node, std::int32_t& next_leaf, const Questions& questions) {
  std::vector<SplitNode*> path;
  SplitNode* at = &node;
  // Each internal node's best_split_impr is the larger of its children's, so following the larger
  // child (yes on ties) ends at the leaf holding that value.
  while (at->yes && at->no) {
    path.push_back(at);
    at = at->yes->best_split_impr >= at->no->best_split_impr ? at->yes.get() : at->no.get();
  }
  if (!(at->best_split_impr > 0.0)) base::fatal("assertion failed: self.best_split_impr > 0.0");
  const std::int32_t yes_leaf = at->leaf;
  // Yes keeps the node's leaf id and no takes a fresh one, so each split adds exactly one leaf.
  const std::int32_t no_leaf = next_leaf++;
  at->leaf = -1;
  TreeStats yes_stats, no_stats;
  for (auto& entry : at->stats) {
    const auto v = event_value(entry.first, at->key);
    if (!v) base::fatal("DoSplitInternal: key has no value");
    // binary_search needs yes_set ascending, as set when find_best_split chose this split.
    if (std::binary_search(at->yes_set.begin(), at->yes_set.end(), *v)) {
      yes_stats.push_back(std::move(entry));
    } else {
      no_stats.push_back(std::move(entry));
    }
  }
  // The statistics now live in the children; only leaves hold statistics.
  at->stats = TreeStats();
  at->yes = SplitNode::find_best_split(yes_leaf, std::move(yes_stats), questions);
  at->no = SplitNode::find_best_split(no_leaf, std::move(no_stats), questions);
  at->best_split_impr = std::fmax(at->yes->best_split_impr, at->no->best_split_impr);
  // Ancestors are updated bottom-up, so each sees its children's new maxima.
  for (auto it = path.rbegin(); it != path.rend(); ++it)
    (*it)->best_split_impr = std::fmax((*it)->yes->best_split_impr, (*it)->no->best_split_impr);
}

SplitTree split_decision_tree(const EventMap& stub, const TreeStats& stats, const Questions& questions, double thresh,
                              std::int32_t max_leaves, std::int32_t& next_leaf) {
  // The stub numbered its leaves from 0, so at least one leaf exists.
  if (!(next_leaf > 0)) base::fatal("assertion failed: *num_leaves > 0");
  // split[i] holds the statistics reaching stub leaf i, and builder i keeps i as its root leaf id.
  std::vector<TreeStats> split = SplitStatsByMap(stats, stub);
  if (split.empty()) base::fatal("assertion failed: !split_stats.is_empty()");

  // The builders of the stub leaves are independent; each lands at its own index,
  // so the result does not depend on the number of threads. Every builder runs, so
  // a failure is reported for the lowest failing index whatever the scheduling.
  std::vector<std::unique_ptr<SplitNode>> builders(split.size());
  std::vector<std::exception_ptr> failures(split.size());
  base::parallel_for_each_index(split.size(), [&](std::size_t i) {
    try {
      builders[i] = SplitNode::find_best_split(static_cast<std::int32_t>(i), std::move(split[i]), questions);
    } catch (...) {
      failures[i] = std::current_exception();
    }
  });
  for (const auto& f : failures)
    if (f) std::rethrow_exception(f);

  DistanceHeap<SplitCandidate> queue;
  for (std::uint32_t i = 0; i < builders.size(); ++i) queue.push(SplitCandidate{builders[i]->best_split_impr, i});
  SplitTree out;
  out.smallest_split = 1e20;
  for (;;) {
    const SplitCandidate* top = queue.top();
    if (!top) break;
    // Stops at the first candidate not above thresh (NaN included), or once the leaf count reaches
    // max_leaves when that is positive.
    if (!(top->score > thresh)) break;
    if (max_leaves > 0 && next_leaf >= max_leaves) break;
    const SplitCandidate c = *queue.pop();
    // Tracks the smallest improvement accepted; it stays 1e20 when nothing is split.
    out.smallest_split = std::fmin(out.smallest_split, c.score);
    DoSplitInternal(*builders[c.index], next_leaf, questions);
    // The same tree is queued again with its new best, since its other leaves may still split.
    queue.push(SplitCandidate{builders[c.index]->best_split_impr, c.index});
  }

  std::vector<std::optional<EventMap>> leaves(builders.size());
  for (std::size_t i = 0; i < builders.size(); ++i) leaves[i] = builders[i]->to_event_map();
  builders.clear();
  // Stub leaf i is replaced by builder i's map.
  out.tree = stub.copy_with_leaves(leaves);
  return out;
}

EventMap stub_map_with_shared_roots(const PhoneSets& phone_sets, std::span<const std::size_t> num_pdf_classes,
                                    const std::vector<bool>& share_roots, std::int32_t& next_leaf,
                                    std::int32_t central_position) {
  if (phone_sets.empty()) base::fatal("assertion failed: !phone_sets.is_empty()");
  if (share_roots.size() != phone_sets.size()) base::fatal("assertion failed: share_roots.len() == phone_sets.len()");
  return stub_rec(phone_sets, share_roots, 0, phone_sets.size(), num_pdf_classes, next_leaf, central_position);
}

// Concatenates the non-empty lists of both arguments in order, each passed through sorted_copy;
// every root is shared and split.
NormalizedPhoneSets normalize_phone_sets(const PhoneSets& first, const PhoneSets& second) {
  NormalizedPhoneSets out;
  for (const PhoneSets* lists : {&first, &second}) {
    for (const auto& list : *lists) {
      if (list.empty()) continue;
      out.phone_sets.push_back(sorted_copy(list));
    }
  }
  out.share_roots.assign(out.phone_sets.size(), true);
  out.do_split.assign(out.phone_sets.size(), true);
  return out;
}

void sort_phone_sets(PhoneSets& sets) {
  std::sort(sets.begin(), sets.end(), [](const auto& a, const auto& b) {
    // Phones are compared as signed 32-bit values, so those of 2^31 and above sort before small
    // ones.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](std::uint32_t x, std::uint32_t y) {
      return static_cast<std::int32_t>(x) < static_cast<std::int32_t>(y);
    });
  });
}

BuildTreeResult build_tree(const Questions& questions, const PhoneSets& phone_sets,
                           std::span<const std::size_t> num_pdf_classes, const std::vector<bool>& share_roots,
                           const std::vector<bool>& do_split, const TreeStats& stats, double thresh,
                           std::int32_t max_leaves, double cluster_thresh, const BuildTreeOptions& options) {
  // A non-positive thresh is allowed when max_leaves is nonzero.
  if (!(thresh > 0.0 || max_leaves != 0)) base::fatal("assertion failed: thresh > 0.0 || max_leaves > 0");
  if (stats.empty()) base::fatal("assertion failed: !stats.is_empty()");
  if (phone_sets.empty() || phone_sets.size() != share_roots.size() || do_split.size() != phone_sets.size()) {
    base::fatal(
        "assertion failed: !phone_sets.is_empty() && phone_sets.len() == share_roots.len() &&\n"
        "    do_split.len() == phone_sets.len()");
  }
  std::unordered_set<std::uint32_t> seen;
  // Each set must be non-empty, strictly ascending and disjoint from every other set.
  for (const auto& set : phone_sets) {
    if (set.empty()) base::fatal("assertion failed: !set.is_empty()");
    for (std::size_t k = 1; k < set.size(); ++k)
      if (!(set[k - 1] < set[k])) base::fatal("phone set not sorted/uniq");
    for (auto p : set)
      if (!seen.insert(p).second) base::fatal("phone {} in more than one root", p);
  }
  const std::int32_t central = options.central_position;

  // The stub numbers its leaves from 0; next_leaf then counts leaves through all later splitting.
  std::int32_t next_leaf = 0;
  const EventMap stub = stub_map_with_shared_roots(phone_sets, num_pdf_classes, share_roots, next_leaf, central);

  std::vector<std::int32_t> nonsplit;
  for (std::size_t s = 0; s < phone_sets.size(); ++s)
    if (!do_split[s])
      for (auto p : phone_sets[s]) nonsplit.push_back(static_cast<std::int32_t>(p));
  std::sort(nonsplit.begin(), nonsplit.end());
  if (std::adjacent_find(nonsplit.begin(), nonsplit.end()) != nonsplit.end())
    base::fatal("assertion failed: nonsplit phones are sorted and unique");
  // Only the splitting sees the filtered statistics; the clustering below reads the full stats.
  const TreeStats filtered = FilterStatsByKey(stats, central, nonsplit, false);

  SplitTree split;
  // With nothing to split, the stub is kept and smallest_split is 0, so a negative cluster_thresh
  // then skips clustering.
  if (!filtered.empty()) {
    split = split_decision_tree(stub, filtered, questions, thresh, max_leaves, next_leaf);
  } else {
    split.tree = stub.clone();
    split.smallest_split = 0.0;
  }

  // A negative cluster_thresh means the smallest accepted split improvement, which is 1e20 when no
  // split happened.
  const double t = cluster_thresh < 0.0 ? split.smallest_split : cluster_thresh;
  EventMap clustered;
  std::int32_t target = 0;
  if (t != 0.0) {
    ClusteredMap c = cluster_event_map_by_threshold(split.tree, stats, t, stub);
    clustered = std::move(c.map);
    // Example: 1003 leaves with 10 removed gives 993 / 8 * 8 = 992.
    target = (next_leaf - static_cast<std::int32_t>(c.num_removed)) / 8 * 8;
  } else {
    clustered = std::move(split.tree);
    target = next_leaf / 8 * 8;
  }
  // The leaf target is used only when rounding is requested.
  EventMap rounded = options.round_num_leaves ? cluster_event_map_restricted(clustered, stats, target, stub).map
                                              : std::move(clustered);
  auto [tree, n] = renumber_event_map(rounded);
  return {std::move(tree), n};
}

}  // namespace lumra::kaldi
