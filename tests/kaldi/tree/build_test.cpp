// Decision-tree building: the stub map, greedy splitting with its tie rules, leaf
// clustering and renumbering, and the whole build.
#include "kaldi/tree/build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "../fatal_matchers.h"
#include "kaldi/tree/cluster_map.h"
#include "tree_fixture.h"

namespace lumra::test {

using namespace lumra::kaldi;

namespace {

using Leaves = std::vector<std::uint32_t>;
using SignedSets = std::vector<std::vector<std::int32_t>>;

EventMap C(std::uint32_t a) { return EventMap::constant(a); }

EventMap table(std::int32_t key, std::vector<std::optional<EventMap>> children) {
  return EventMap::table(key, std::move(children));
}

Leaves leaves_of(const EventMap& m) {
  Leaves out;
  m.multi_map({}, out);
  return out;
}

// num_pdf_classes for phones 0..n-1: 3 each, 0 for phone 0.
std::vector<std::size_t> three_classes(std::size_t n) {
  std::vector<std::size_t> v(n, 3);
  v[0] = 0;
  return v;
}

// Questions asking about every single phone and about {1..k} prefixes.
Questions simple_questions(std::uint32_t num_phones) {
  std::vector<std::vector<std::uint32_t>> sets;
  for (std::uint32_t p = 1; p <= num_phones; ++p) sets.push_back({p});
  for (std::uint32_t k = 2; k < num_phones; ++k) {
    std::vector<std::uint32_t> s;
    for (std::uint32_t p = 1; p <= k; ++p) s.push_back(p);
    sets.push_back(s);
  }
  return Questions::for_tree(sets, test::MonophoneModel::make_topology(num_phones));
}

// ---------------------------------------------------------------------------
// Stub map

TEST(StubMap, Shapes) {
  const auto classes = three_classes(12);
  std::int32_t next = 0;
  EXPECT_EQ(stub_map_with_shared_roots({{1, 2}}, classes, {true}, next), C(0));
  EXPECT_EQ(next, 1);

  next = 0;
  std::vector<std::optional<EventMap>> by_class;
  for (std::uint32_t c = 0; c < 3; ++c) by_class.emplace_back(C(c));
  EXPECT_EQ(stub_map_with_shared_roots({{1, 2}}, classes, {false}, next), table(-1, by_class));
  EXPECT_EQ(next, 3);

  // Ten singleton sets: a table on the central phone, phone 0 empty.
  std::vector<std::vector<std::uint32_t>> ten;
  for (std::uint32_t p = 1; p <= 10; ++p) ten.push_back({p});
  next = 0;
  std::vector<std::optional<EventMap>> by_phone(11);
  for (std::uint32_t p = 1; p <= 10; ++p) by_phone[p] = C(p - 1);
  EXPECT_EQ(stub_map_with_shared_roots(ten, classes, std::vector<bool>(10, true), next), table(1, by_phone));
  EXPECT_EQ(next, 10);

  // Sparse singletons still make a table, sized by the highest phone.
  next = 0;
  std::vector<std::optional<EventMap>> sparse(10);
  sparse[2] = C(0);
  sparse[9] = C(1);
  EXPECT_EQ(stub_map_with_shared_roots({{2}, {9}}, classes, {true, true}, next), table(1, sparse));

  next = 0;
  const EventMap expect = EventMap::split(1, {1, 2}, C(0), EventMap::split(1, {3}, C(1), C(2)));
  EXPECT_EQ(stub_map_with_shared_roots({{1, 2}, {3}, {4, 5}}, classes, {true, true, true}, next), expect);
  EXPECT_EQ(next, 3);

  // Mixed share flags number leaves in set order, classes ascending.
  next = 5;
  const EventMap mixed = stub_map_with_shared_roots({{2}, {1}}, classes, {false, true}, next);
  EXPECT_EQ(mixed.map({{-1, 2}, {1, 2}}), 7u);
  EXPECT_EQ(mixed.map({{-1, 0}, {1, 1}}), 8u);
  EXPECT_EQ(next, 9);
}

TEST(StubMap, Failures) {
  std::vector<std::size_t> classes = {0, 3, 0, 3};
  std::int32_t next = 0;
  EXPECT_FATAL(stub_map_with_shared_roots({{1, 2}}, classes, {false}, next), "assertion failed: len > 0");
  EXPECT_FATAL(stub_map_with_shared_roots({{7}}, classes, {false}, next),
               "index out of bounds: the len is 4 but the index is 7");
}

TEST(PhoneSets, NormalizeAndSort) {
  const auto n = normalize_phone_sets({{3, 1, 3}, {}}, {{9, 4}});
  EXPECT_EQ(n.phone_sets, (PhoneSets{{1, 3}, {4, 9}}));
  EXPECT_EQ(n.share_roots, (std::vector<bool>{true, true}));
  EXPECT_EQ(n.do_split, (std::vector<bool>{true, true}));
  PhoneSets s = {{4}, {1, 5}, {1}, {0x80000000u}, {1, 2}};
  sort_phone_sets(s);
  EXPECT_EQ(s, (PhoneSets{{0x80000000u}, {1}, {1, 2}, {1, 5}, {4}}));  // signed: the large id is negative
}

// ---------------------------------------------------------------------------
// Finding and performing splits

TEST(FindBestSplit, SmallerKeyWinsTies) {
  // Left and right phone always equal, so keys 0 and 2 give identical gains.
  TreeStats stats;
  auto rng = base::Xoshiro256pp::from_seed(3);
  for (std::int32_t ctx : {1, 2, 3})
    for (int rep = 0; rep < 2; ++rep)
      stats.emplace_back(Event{{-1, rep}, {0, ctx}, {1, 1}, {2, ctx}},
                         test::gauss_stats(rng, 2, 10, ctx == 1 ? -4.0 : 4.0));
  const auto node = SplitNode::find_best_split(0, stats, simple_questions(3));
  EXPECT_EQ(node->key, 0);
  EXPECT_EQ(node->yes_set, (std::vector<std::int32_t>{1}));
  EXPECT_GT(node->best_split_impr, 0.0);
  EXPECT_EQ(node->leaf, 0);
}

TEST(FindBestSplit, EarlierQuestionWinsTies) {
  // Values 1 and 2 only: the questions {1} and {2} make the same two clusters.
  TreeStats stats;
  auto rng = base::Xoshiro256pp::from_seed(4);
  stats.emplace_back(Event{{-1, 0}, {1, 1}}, test::gauss_stats(rng, 2, 10, -2.0));
  stats.emplace_back(Event{{-1, 0}, {1, 2}}, test::gauss_stats(rng, 2, 10, 2.0));
  Questions q;
  q.set_questions_of(1, KeyQuestions{{{2}, {1}}, RefineConfig{0, 2}});
  EXPECT_EQ(SplitNode::find_best_split(0, stats, q)->yes_set, (std::vector<std::int32_t>{2}));
  q.set_questions_of(1, KeyQuestions{{{1}, {2}}, RefineConfig{0, 2}});
  EXPECT_EQ(SplitNode::find_best_split(0, stats, q)->yes_set, (std::vector<std::int32_t>{1}));
  // Fewer than two pairs: nothing is considered.
  const auto single = SplitNode::find_best_split(3, TreeStats{stats[0]}, q);
  EXPECT_EQ(single->best_split_impr, 0.0);
  EXPECT_TRUE(single->yes_set.empty());
  // A key missing from some event is skipped.
  Questions other;
  other.set_questions_of(0, KeyQuestions{{{1}}, RefineConfig{0, 2}});
  EXPECT_EQ(SplitNode::find_best_split(0, stats, other)->best_split_impr, 0.0);
  // A negative question value is refused.
  Questions negative;
  negative.set_questions_of(1, KeyQuestions{{{-1, 1}}, RefineConfig{0, 2}});
  EXPECT_FATAL(SplitNode::find_best_split(0, stats, negative), "assertion failed: v >= 0");
}

TEST(FindBestSplit, MajorityRuleMatchesPlainSums) {
  // The gain of the chosen question equals the objective change computed from
  // plainly summed clusters (up to rounding of the subtraction).
  const TreeStats stats =
      test::triphone_stats(7, {1, 2, 3, 4, 5}, 1, 3, 3,
                           [](std::uint32_t l, std::uint32_t, std::uint32_t, int) { return l <= 2 ? -1.0 : 1.0; });
  const auto node = SplitNode::find_best_split(0, stats, simple_questions(5));
  ASSERT_EQ(node->key, 0);
  GaussStats yes(3, 0.01), no(3, 0.01), all(3, 0.01);
  for (const auto& [e, g] : stats) {
    (std::binary_search(node->yes_set.begin(), node->yes_set.end(), e[1].second) ? yes : no).add(g);
    all.add(g);
  }
  EXPECT_NEAR(node->best_split_impr, yes.objf() + no.objf() - all.objf(), 1e-6 * node->best_split_impr);
  EXPECT_EQ(node->yes_set, (std::vector<std::int32_t>{1, 2}));
}

TEST(FindBestSplit, RefinementImprovesAQuestion) {
  // Only {1, 2} vs the rest separates the data, but the questions offer {1} and {2}.
  const TreeStats stats = test::triphone_stats(
      8, {1, 2, 3, 4}, 1, 2, 3,
      [](std::uint32_t l, std::uint32_t, std::uint32_t, int) { return l == 1 || l == 2 ? -3.0 : 3.0; });
  Questions q;
  q.set_questions_of(0, KeyQuestions{{{1}, {2}}, RefineConfig{0, 2}});
  const auto plain = SplitNode::find_best_split(0, stats, q);
  q.set_questions_of(0, KeyQuestions{{{1}, {2}}, RefineConfig{5, 2}});
  const auto refined = SplitNode::find_best_split(0, stats, q);
  EXPECT_GT(refined->best_split_impr, plain->best_split_impr);
  EXPECT_EQ(refined->yes_set, (std::vector<std::int32_t>{1, 2}));
}

TEST(DoSplitInternal, NumbersLeavesAndDescends) {
  const TreeStats stats = test::triphone_stats(
      9, {1, 2, 3, 4}, 1, 2, 3,
      [](std::uint32_t l, std::uint32_t, std::uint32_t r, int) { return 6.0 * (l > 2) + 2.0 * (r > 2); });
  const Questions q = simple_questions(4);
  auto root = SplitNode::find_best_split(2, stats, q);
  std::int32_t next = 7;
  DoSplitInternal(*root, next, q);
  EXPECT_EQ(next, 8);
  EXPECT_EQ(root->leaf, -1);
  EXPECT_TRUE(root->stats.empty());
  ASSERT_TRUE(root->yes && root->no);
  EXPECT_EQ(root->yes->leaf, 2);
  EXPECT_EQ(root->no->leaf, 7);
  EXPECT_EQ(root->yes->stats.size() + root->no->stats.size(), stats.size());
  EXPECT_EQ(root->best_split_impr, std::max(root->yes->best_split_impr, root->no->best_split_impr));
  DoSplitInternal(*root, next, q);
  const EventMap m = root->to_event_map();
  Leaves l = leaves_of(m);
  std::sort(l.begin(), l.end());
  EXPECT_EQ(l, (Leaves{2, 7, 8}));

  // Children with equal gains: the yes side is split.
  SplitNode twin;
  twin.leaf = -1;
  twin.yes = SplitNode::find_best_split(0, stats, q);
  twin.no = SplitNode::find_best_split(1, stats, q);
  twin.best_split_impr = twin.yes->best_split_impr;
  ASSERT_EQ(twin.yes->best_split_impr, twin.no->best_split_impr);
  std::int32_t twin_next = 2;
  DoSplitInternal(twin, twin_next, q);
  ASSERT_TRUE(twin.yes->no);
  EXPECT_EQ(twin.yes->no->leaf, 2);
  EXPECT_FALSE(twin.no->yes);

  // A leaf without a positive gain cannot be split.
  auto flat = SplitNode::find_best_split(0, TreeStats{stats[0]}, q);
  EXPECT_FATAL(DoSplitInternal(*flat, next, q), "assertion failed: self.best_split_impr > 0.0");
}

// Four stub leaves (phones 1..4, shared roots) whose statistics depend on the
// left phone.
struct FourRoots {
  TreeStats stats = test::triphone_stats(
      10, {1, 2, 3, 4}, 3, 2, 4,
      [](std::uint32_t l, std::uint32_t p, std::uint32_t, int) { return 5.0 * (l > 2) + 0.3 * p; });
  Questions questions = simple_questions(4);
  PhoneSets sets = {{1}, {2}, {3}, {4}};
  std::vector<bool> yes = std::vector<bool>(4, true);
};

TEST(SplitDecisionTree, LeafBudgetAllowsExactlyOneSplit) {
  FourRoots f;
  std::int32_t next = 0;
  const auto classes = three_classes(5);
  const EventMap stub = stub_map_with_shared_roots(f.sets, classes, f.yes, next);
  ASSERT_EQ(next, 4);
  const SplitTree t = split_decision_tree(stub, f.stats, f.questions, 1.0, 5, next);
  EXPECT_EQ(next, 5);
  Leaves l = leaves_of(t.tree);
  ASSERT_EQ(l.size(), 5u);
  std::sort(l.begin(), l.end());
  EXPECT_EQ(l, (Leaves{0, 1, 2, 3, 4}));  // the split's no side is leaf 4
  EXPECT_GT(t.smallest_split, 1.0);
  EXPECT_LT(t.smallest_split, 1e20);
  // Without a budget and with a huge threshold nothing splits.
  next = 4;
  const SplitTree none = split_decision_tree(stub, f.stats, f.questions, 1e15, 0, next);
  EXPECT_EQ(none.tree, stub);
  EXPECT_EQ(none.smallest_split, 1e20);
  // A top gain equal to the threshold is not split; one just below it is.
  double top = 0.0;
  const auto lists = SplitStatsByMap(f.stats, stub);
  for (std::size_t i = 0; i < lists.size(); ++i)
    top =
        std::max(top, SplitNode::find_best_split(static_cast<std::int32_t>(i), lists[i], f.questions)->best_split_impr);
  next = 4;
  EXPECT_EQ(split_decision_tree(stub, f.stats, f.questions, top, 0, next).tree, stub);
  EXPECT_EQ(next, 4);
  EXPECT_EQ(split_decision_tree(stub, f.stats, f.questions, std::nextafter(top, 0.0), 5, next).smallest_split, top);
  EXPECT_EQ(next, 5);
  std::int32_t zero = 0;
  EXPECT_FATAL(split_decision_tree(stub, f.stats, f.questions, 1.0, 0, zero), "assertion failed: *num_leaves > 0");
}

TEST(SplitDecisionTree, EqualGainsSplitTheHigherBuilderFirst) {
  // Stub leaves 0 and 1 see identical statistics, so their best gains are equal.
  TreeStats stats;
  auto rng = base::Xoshiro256pp::from_seed(12);
  TreeStats one;
  for (std::int32_t l : {1, 2, 3})
    one.emplace_back(Event{{-1, 0}, {0, l}, {1, 1}, {2, 1}}, test::gauss_stats(rng, 2, 8, 3.0 * l));
  for (std::int32_t central : {1, 2})
    for (const auto& [e, g] : one) {
      Event e2 = e;
      e2[2].second = central;
      stats.emplace_back(e2, g);
    }
  sort_tree_stats(stats);
  std::int32_t next = 0;
  const EventMap stub = stub_map_with_shared_roots({{1}, {2}}, three_classes(3), {true, true}, next);
  const SplitTree t = split_decision_tree(stub, stats, simple_questions(3), 1.0, 3, next);
  EXPECT_EQ(t.tree.map({{-1, 0}, {0, 1}, {1, 1}, {2, 1}}), 0u);  // builder 0 untouched
  EXPECT_EQ(leaves_of(t.tree).size(), 3u);
  std::vector<std::uint32_t> phone2;
  t.tree.multi_map({{1, 2}}, phone2);
  std::sort(phone2.begin(), phone2.end());
  EXPECT_EQ(phone2, (Leaves{1, 2}));
}

// ---------------------------------------------------------------------------
// Leaf clustering and renumbering

TEST(RenumberEventMap, KeepsOrder) {
  const EventMap m = EventMap::split(0, {1}, C(9), table(1, {C(3), std::nullopt, C(7), C(3)}));
  const auto [r, n] = renumber_event_map(m);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(r, EventMap::split(0, {1}, C(2), table(1, {C(0), std::nullopt, C(1), C(0)})));
  const auto [empty, zero] = renumber_event_map(table(1, {}));
  EXPECT_EQ(zero, 0u);
  EXPECT_EQ(empty, table(1, {}));
}

// A one-group stub (a shared root) and a tree with one leaf per value of key 0.
struct Fan {
  EventMap stub = C(0);
  EventMap tree;
  TreeStats stats;
  explicit Fan(std::uint32_t n) {
    auto rng = base::Xoshiro256pp::from_seed(n);
    std::vector<std::optional<EventMap>> leaves;
    for (std::uint32_t v = 0; v < n; ++v) {
      leaves.emplace_back(C(v));
      stats.emplace_back(Event{{0, static_cast<std::int32_t>(v)}}, test::gauss_stats(rng, 2, 5, 0.1 * v));
    }
    tree = table(0, std::move(leaves));
  }
};

TEST(ClusterEventMap, RestrictedRoundsToTheRequiredCount) {
  const Fan f(1237);
  const std::int64_t target = (1237 / 8) * 8;
  EXPECT_EQ(target, 1232);
  const ClusteredMap r = cluster_event_map_restricted(f.tree, f.stats, target, f.stub);
  EXPECT_EQ(r.num_removed, 5u);
  EXPECT_EQ(renumber_event_map(r.map).second, 1232u);
  // A required count below the number of groups, or above the number of points:
  // unchanged.
  const Fan small(5);
  const EventMap two_groups = EventMap::split(0, {0, 1}, C(0), C(1));
  EXPECT_EQ(cluster_event_map_restricted(small.tree, small.stats, 1, two_groups).map, small.tree);
  EXPECT_EQ(cluster_event_map_restricted(small.tree, small.stats, 6, small.stub).map, small.tree);
  EXPECT_EQ(cluster_event_map_restricted(small.tree, small.stats, 6, small.stub).num_removed, 0u);
}

TEST(ClusterEventMap, GroupWithoutStatisticsKeepsItsLeaves) {
  // Stub: values 0..4 -> group 0, values 5..9 -> group 1 (no statistics), 10.. -> group 2.
  Fan f(15);
  TreeStats stats;
  for (auto& e : f.stats)
    if (e.first[0].second < 5 || e.first[0].second >= 10) stats.push_back(e);
  const EventMap stub = EventMap::split(0, {0, 1, 2, 3, 4}, C(0), EventMap::split(0, {5, 6, 7, 8, 9}, C(1), C(2)));
  // 10 points and one group without statistics: 4 required leaves 3 clusters of points.
  const ClusteredMap r = cluster_event_map_restricted(f.tree, stats, 4, stub);
  EXPECT_EQ(r.num_removed, 7u);
  for (std::uint32_t v = 5; v < 10; ++v) EXPECT_EQ(r.map.map({{0, static_cast<std::int32_t>(v)}}), v);
  // Merges stay within groups.
  for (std::int32_t v = 0; v < 15; ++v) {
    const auto a = *r.map.map({{0, v}});
    EXPECT_EQ(a < 5, v < 5);
    EXPECT_EQ(a >= 10, v >= 10);
  }
}

TEST(ClusterEventMap, ByThreshold) {
  auto rng = base::Xoshiro256pp::from_seed(31);
  // Leaves 0, 1 close together, leaf 2 far away; leaf 3 alone in its group.
  TreeStats stats;
  const double means[] = {0.0, 0.05, 20.0, 0.0};
  for (std::int32_t v = 0; v < 4; ++v) stats.emplace_back(Event{{0, v}}, test::gauss_stats(rng, 2, 50, means[v]));
  const EventMap tree = table(0, {C(0), C(1), C(2), C(3)});
  const EventMap stub = EventMap::split(0, {0, 1, 2}, C(0), C(1));
  const double close = GaussStats::distance(stats[1].second, stats[0].second);
  const ClusteredMap r = cluster_event_map_by_threshold(tree, stats, close * 1.5, stub);
  EXPECT_EQ(r.num_removed, 1u);
  // Survivors in index order: {0, 1} is cluster 0 and takes the id of point 0;
  // leaf 2 is cluster 1 and takes the id of point 1.
  EXPECT_EQ(r.map, table(0, {C(0), C(0), C(1), C(3)}));
  const ClusteredMap tight = cluster_event_map_by_threshold(tree, stats, close * 0.5, stub);
  EXPECT_EQ(tight.num_removed, 0u);
  EXPECT_EQ(tight.map, tree);
  EXPECT_EQ(cluster_event_map_by_threshold(tree, {}, 1.0, stub).map, tree);
}

// ---------------------------------------------------------------------------
// The whole build

TEST(BuildTree, ArgumentChecks) {
  FourRoots f;
  const auto classes = three_classes(5);
  auto build = [&](const PhoneSets& sets, std::vector<bool> share, std::vector<bool> split, const TreeStats& stats,
                   double thresh, std::int32_t max_leaves) {
    return build_tree(f.questions, sets, classes, share, split, stats, thresh, max_leaves, -1.0);
  };
  EXPECT_FATAL(build(f.sets, f.yes, f.yes, f.stats, 0.0, 0), "assertion failed: thresh > 0.0 || max_leaves > 0");
  EXPECT_FATAL(build(f.sets, f.yes, f.yes, {}, 1.0, 0), "assertion failed: !stats.is_empty()");
  const char* lengths =
      "assertion failed: !phone_sets.is_empty() && phone_sets.len() == share_roots.len() &&\n"
      "    do_split.len() == phone_sets.len()";
  EXPECT_FATAL(build({}, {}, {}, f.stats, 1.0, 0), lengths);
  EXPECT_FATAL(build(f.sets, {true}, f.yes, f.stats, 1.0, 0), lengths);
  EXPECT_FATAL(build(f.sets, f.yes, {true}, f.stats, 1.0, 0), lengths);
  EXPECT_FATAL(build({{1}, {}}, {true, true}, {true, true}, f.stats, 1.0, 0), "assertion failed: !set.is_empty()");
  EXPECT_FATAL(build({{2, 1}}, {true}, {true}, f.stats, 1.0, 0), "phone set not sorted/uniq");
  EXPECT_FATAL(build({{1, 1}}, {true}, {true}, f.stats, 1.0, 0), "phone set not sorted/uniq");
  EXPECT_FATAL(build({{1, 2}, {2, 3}}, {true, true}, {true, true}, f.stats, 1.0, 0), "phone 2 in more than one root");
  // Statistics the stub cannot map (phone 4 has no root).
  EXPECT_FATAL_PREFIX(build({{1}, {2}, {3}}, {true, true, true}, {true, true, true}, f.stats, 1.0, 0),
                      "SplitStatsByMap: could not map event vector");
  // A negative threshold with a budget beyond what positive gains can reach.
  EXPECT_FATAL(build(f.sets, f.yes, f.yes, f.stats, -1.0, 100000), "assertion failed: self.best_split_impr > 0.0");
}

TEST(BuildTree, SingleEventPerRootDoesNotSplit) {
  auto rng = base::Xoshiro256pp::from_seed(40);
  TreeStats stats;
  PhoneSets sets;
  for (std::int32_t p = 1; p <= 13; ++p) {
    stats.emplace_back(Event{{-1, 0}, {0, 0}, {1, p}, {2, 0}}, test::gauss_stats(rng, 2, 5, p));
    sets.push_back({static_cast<std::uint32_t>(p)});
  }
  const std::vector<bool> yes(13, true);
  const auto r = build_tree(simple_questions(13), sets, three_classes(14), yes, yes, stats, 1.0, 0, -1.0);
  // 13 leaves: the target 8 is below the 13 stub groups, so nothing merges.
  EXPECT_EQ(r.num_leaves, 13u);
  std::int32_t next = 0;
  EXPECT_EQ(r.tree, stub_map_with_shared_roots(sets, three_classes(14), yes, next));
}

TEST(BuildTree, AllSetsUnsplitGiveTheStub) {
  FourRoots f;
  const std::vector<bool> no(4, false);
  const auto classes = three_classes(5);
  const auto r = build_tree(f.questions, f.sets, classes, f.yes, no, f.stats, 1.0, 0, -1.0);
  std::int32_t next = 0;
  EXPECT_EQ(r.tree, stub_map_with_shared_roots(f.sets, classes, f.yes, next));
  EXPECT_EQ(r.num_leaves, 4u);
}

TEST(BuildTree, RoundsTheLeafCountDownToAMultipleOfEight) {
  // One root whose statistics split into many leaves.
  const TreeStats stats = test::triphone_stats(
      41, {1, 2, 3, 4, 5, 6}, 3, 2, 6,
      [](std::uint32_t l, std::uint32_t, std::uint32_t r, int c) { return 4.0 * l + 2.0 * r + c; });
  const PhoneSets sets = {{1, 2, 3, 4, 5, 6}};
  const auto classes = three_classes(7);
  const Questions q = simple_questions(6);
  const auto unrounded = build_tree(q, sets, classes, {true}, {true}, stats, 1.0, 13, 0.0, BuildTreeOptions{1, false});
  EXPECT_EQ(unrounded.num_leaves, 13u);
  const auto rounded = build_tree(q, sets, classes, {true}, {true}, stats, 1.0, 13, 0.0);
  EXPECT_EQ(rounded.num_leaves, 8u);
  Leaves l = leaves_of(rounded.tree);
  std::sort(l.begin(), l.end());
  l.erase(std::unique(l.begin(), l.end()), l.end());
  EXPECT_EQ(l, (Leaves{0, 1, 2, 3, 4, 5, 6, 7}));
  // Threshold clustering with the smallest split gain merges at least the pair
  // that split last; a rounding target of 0 (below the one stub group) then
  // leaves the count alone.
  const auto clustered = build_tree(q, sets, classes, {true}, {true}, stats, 1.0, 13, -1.0);
  EXPECT_LT(clustered.num_leaves, 13u);
  EXPECT_TRUE(clustered.num_leaves % 8 == 0 || clustered.num_leaves < 8) << clustered.num_leaves;
  // The rounding target counts the leaves that threshold clustering removed:
  // 16 split leaves less the merged ones round down to 8, not 16.
  const auto merged = build_tree(q, sets, classes, {true}, {true}, stats, 1.0, 16, 100.0, BuildTreeOptions{1, false});
  ASSERT_GT(merged.num_leaves, 8u);
  ASSERT_LT(merged.num_leaves, 16u);
  EXPECT_EQ(build_tree(q, sets, classes, {true}, {true}, stats, 1.0, 16, 100.0).num_leaves, 8u);
}

}  // namespace
}  // namespace lumra::test
