/*
 * Tests for context-dependency trees: construction checks on the window width and central
 * position, pdf lookups through a small split tree, and the stub maps that stub_map_for_phone_sets
 * builds from phone sets and a topology. Each stub test passes a leaf counter by reference and
 * then checks how far it advanced, which shows how many leaves were handed out and in what order.
 */
#include "kaldi/hmm/context.h"

#include <gtest/gtest.h>

#include "../fatal_matchers.h"
#include "base/log.h"

namespace lumra::test {

using namespace lumra::kaldi;

namespace {

using Sets = std::vector<std::vector<std::uint32_t>>;
using Answers = std::vector<std::uint32_t>;

Topology three_state(std::vector<std::uint32_t> phones) {
  Topology t;
  t.entries.push_back(TopologyEntry::non_silence(phones, 3));
  return t;
}

// A Table on key -1 whose child i answers first + i, so the pdf class picks the leaf.
EventMap leaves_table(std::uint32_t first, std::uint32_t count) {
  std::vector<std::optional<EventMap>> c;
  for (std::uint32_t i = 0; i < count; ++i) c.emplace_back(EventMap::constant(first + i));
  return EventMap::table(-1, std::move(c));
}

TEST(ContextDependency, ConstructAndCompute) {
  ContextDependency cd(3, -2, EventMap::constant(4));
  EXPECT_EQ(cd.context_width(), 3u);
  EXPECT_EQ(cd.central_position(), 0u);
  // Width 1 leaves only position 0, so a central position of 1 lies outside the window.
  EXPECT_FATAL(ContextDependency(1, 1, EventMap{}), "central position must lie inside the context window");
  EXPECT_FATAL(ContextDependency(0, 0, EventMap{}), "central position must lie inside the context window");
  EXPECT_FATAL(ContextDependency(-1, -1, EventMap{}), "central position must lie inside the context window");
  // checked reports the same fault as a thrown base::Error instead of a fatal stop.
  EXPECT_THROW(ContextDependency::checked(1, 1, EventMap{}), base::Error);
  EXPECT_EQ(ContextDependency::checked(3, 1, EventMap{}).central_position(), 1u);

  // Triphone-like tree: split on the left phone (key 0), then pdf class.
  const ContextDependency tri(3, 1, EventMap::split(0, {2}, leaves_table(10, 3), leaves_table(20, 3)));
  const std::vector<std::uint32_t> w1 = {2, 5, 0}, w2 = {0, 5, 7};
  // Left phone 2 is in the yes set, so pdf class 1 gives 10 + 1 = 11; w2 has left phone 0, takes
  // the no branch and gives 20 + 2 = 22.
  EXPECT_EQ(tri.compute(w1, 1), 11u);
  EXPECT_EQ(tri.compute(w2, 2), 22u);
  // The leaf table has children only for classes 0 to 2, so class 3 finds no answer.
  EXPECT_EQ(tri.compute(w2, 3), std::nullopt);
  const std::vector<std::uint32_t> short_window = {1, 2};
  EXPECT_FATAL_PREFIX(tri.compute(short_window, 0), "context window has the wrong width");
  EXPECT_EQ(tri.clone(), tri);
}

TEST(StubMap, PhoneTable) {
  std::int32_t counter = 0;
  const auto m = stub_map_for_phone_sets(Sets{{1}, {2}}, three_state({1, 2}), {false, false}, counter);
  // Neither set is shared, so each phone gets one leaf per state of its three-state entry: 2 × 3 =
  // 6.
  EXPECT_EQ(counter, 6);
  std::vector<std::optional<EventMap>> children(3);
  children[1] = leaves_table(0, 3);
  children[2] = leaves_table(3, 3);
  EXPECT_EQ(m, EventMap::table(0, std::move(children)));
  const ContextDependency cd(1, 0, m);
  const std::vector<std::uint32_t> p2 = {2};
  // Width 1 with centre 0 looks only at the phone itself: phone 2, class 1 gives 3 + 1 = 4.
  EXPECT_EQ(cd.compute(p2, 1), 4u);
}

TEST(StubMap, SplitAndSharing) {
  std::int32_t counter = 0;
  const auto m = stub_map_for_phone_sets(Sets{{4, 5}, {6}}, three_state({4, 5, 6}), {false, false}, counter);
  EXPECT_EQ(counter, 6);
  EXPECT_EQ(m, EventMap::split(0, {4, 5}, leaves_table(0, 3), leaves_table(3, 3)));

  counter = 7;
  // A shared set takes a single constant leaf whatever its HMM length, numbered from the counter's
  // current value.
  EXPECT_EQ(stub_map_for_phone_sets(Sets{{7}}, three_state({7}), {true}, counter), EventMap::constant(7));
  EXPECT_EQ(counter, 8);

  // Mixed sets: split into halves, single-phone halves tabled by phone, a shared
  // set taking one leaf; leaves stay in set order.
  counter = 0;
  const auto mixed = stub_map_for_phone_sets(Sets{{1}, {2, 3}, {4}, {9}}, three_state({1, 2, 3, 4, 9}),
                                             {false, true, false, false}, counter);
  // 3 + 1 + 3 + 3 leaves, because the shared set {2, 3} takes only one.
  EXPECT_EQ(counter, 10);
  Answers all;
  mixed.multi_map({}, all);
  EXPECT_EQ(all, (Answers{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  const auto& top = std::get<EventMap::Split>(mixed.node());
  // The first two sets form the yes half.
  EXPECT_EQ(top.yes_set, (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(*top.yes, EventMap::split(0, {1}, leaves_table(0, 3), EventMap::constant(3)));
  const auto& table = std::get<EventMap::Table>(top.no->node());
  // The no half is a table indexed by phone up to the largest, 9, hence ten children.
  EXPECT_EQ(table.children.size(), 10u);
  EXPECT_EQ(table.children[9], leaves_table(7, 3));
}

TEST(StubMap, MismatchedLengthsWarn) {
  Topology t;
  t.entries.push_back(TopologyEntry::silence(std::vector<std::uint32_t>{1}, 5));
  t.entries.push_back(TopologyEntry::non_silence(std::vector<std::uint32_t>{2}, 3));
  base::log::CaptureLog log;
  std::int32_t counter = 0;
  const auto m = stub_map_for_phone_sets(Sets{{1, 2}}, t, {false}, counter);
  // Leaves are allotted for the longest HMM in the set, 5, and the shorter length is only
  // reported.
  EXPECT_EQ(counter, 5);
  EXPECT_EQ(m, leaves_table(0, 5));
  const auto events =
      log.find("mismatching HMM lengths within a phone set (unusual but not fatal)", base::log::Level::Warn);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "lumra_kaldi::hmm::context");
  EXPECT_EQ(events[0].field("len"), "3");
  EXPECT_EQ(events[0].field("max_len"), "5");
}

TEST(StubMap, Errors) {
  std::int32_t counter = 0;
  const auto topo = three_state({1, 2});
  EXPECT_FATAL(stub_map_for_phone_sets(Sets{}, topo, {}, counter), "assertion failed: !phone_sets.is_empty()");
  // One phone set but two sharing flags.
  EXPECT_FATAL_PREFIX(stub_map_for_phone_sets(Sets{{1}}, topo, {false, false}, counter), "assertion failed");
  EXPECT_FATAL(stub_map_for_phone_sets(Sets{{1}, {1}}, topo, {false, false}, counter),
               "phone 1 appears in more than one phone set");
  EXPECT_FATAL(stub_map_for_phone_sets(Sets{{1}, {3}}, topo, {false, false}, counter),
               "TopologyForPhone(): phone 3 not covered");
  // A shared set with no phones fails when its first phone is read.
  EXPECT_FATAL(stub_map_for_phone_sets(Sets{{1}, {}}, topo, {false, true}, counter),
               "index out of bounds: the len is 0 but the index is 0");
}

}  // namespace
}  // namespace lumra::test
