#include "kaldi/hmm/event_map.h"

#include <gtest/gtest.h>

namespace lumra::test {

using namespace lumra::kaldi;

namespace {

using Answers = std::vector<std::uint32_t>;

Answers multi(const EventMap& m, const Event& e) {
  Answers out;
  m.multi_map(e, out);
  return out;
}

TEST(EventMap, ConstantAnswersEverything) {
  const auto c = EventMap::constant(9);
  EXPECT_EQ(c.map({}), 9u);
  EXPECT_EQ(c.map({{-1, 2}, {0, 4}}), 9u);
  EXPECT_EQ(multi(c, {}), Answers{9});
  EXPECT_EQ(EventMap{}, EventMap::constant(0));
}

TEST(EventMap, Table) {
  std::vector<std::optional<EventMap>> children(2);
  children[1] = EventMap::constant(5);
  const auto t = EventMap::table(0, std::move(children));
  EXPECT_EQ(t.map({{0, 1}}), 5u);
  for (const Event& e : {Event{{0, 0}}, Event{{0, 2}}, Event{{0, -1}}, Event{{-1, 0}}, Event{}})
    EXPECT_EQ(t.map(e), std::nullopt);
  EXPECT_EQ(multi(t, {{-1, 0}}), Answers{5});  // key missing: every present child
  EXPECT_EQ(multi(t, {{0, 0}}), Answers{});
  EXPECT_EQ(multi(t, {{0, 7}}), Answers{});
  EXPECT_EQ(multi(t, {{-1, 3}, {0, 1}}), Answers{5});
}

EventMap sample_split() {
  // Split on key 0, yes {1, 3} -> Table on -1 with leaves 0, 1; no -> 2.
  std::vector<std::optional<EventMap>> leaves;
  leaves.emplace_back(EventMap::constant(0));
  leaves.emplace_back(EventMap::constant(1));
  return EventMap::split(0, {1, 3}, EventMap::table(-1, std::move(leaves)), EventMap::constant(2));
}

TEST(EventMap, Split) {
  const auto s = sample_split();
  EXPECT_EQ(s.map({{-1, 1}, {0, 3}}), 1u);
  EXPECT_EQ(s.map({{-1, 1}, {0, 2}}), 2u);
  EXPECT_EQ(s.map({{-1, 1}}), std::nullopt);
  EXPECT_EQ(s.map({}), std::nullopt);
  EXPECT_EQ(multi(s, {}), (Answers{0, 1, 2}));  // yes answers before no answers
  EXPECT_EQ(multi(s, {{-1, 0}}), (Answers{0, 2}));
  EXPECT_EQ(multi(s, {{0, 1}}), (Answers{0, 1}));
  // Lookups binary-search the event, so keys beyond the tree's are harmless.
  EXPECT_EQ(s.map({{-1, 0}, {0, 1}, {1, 8}, {2, 9}}), 0u);
}

TEST(EventMap, CopyWithLeavesAndValueSemantics) {
  const auto s = sample_split();
  std::vector<std::optional<EventMap>> repl(2);
  repl[1] = EventMap::constant(40);
  // Leaf 2 lies beyond the list and stays; leaf 0 has no replacement and stays.
  const auto r = s.copy_with_leaves(repl);
  EXPECT_EQ(multi(r, {}), (Answers{0, 40, 2}));
  EXPECT_EQ(multi(s, {}), (Answers{0, 1, 2}));

  std::vector<std::optional<EventMap>> none;
  EXPECT_EQ(s.copy_with_leaves(none), s);
  // A Table with absent positions keeps them absent.
  std::vector<std::optional<EventMap>> children(3);
  children[2] = EventMap::constant(1);
  const auto t = EventMap::table(4, std::move(children));
  const auto tc = t.copy_with_leaves(repl);
  const auto& node = std::get<EventMap::Table>(tc.node());
  ASSERT_EQ(node.children.size(), 3u);
  EXPECT_FALSE(node.children[0]);
  EXPECT_EQ(node.children[2], EventMap::constant(40));

  // Copies are deep and compare by structure.
  EventMap copy = s.clone();
  EXPECT_EQ(copy, s);
  std::get<EventMap::Split>(copy.node()).yes_set.push_back(5);
  EXPECT_NE(copy, s);
  EXPECT_EQ(std::get<EventMap::Split>(s.node()).yes_set, (std::vector<std::int32_t>{1, 3}));
}

}  // namespace
}  // namespace lumra::test
