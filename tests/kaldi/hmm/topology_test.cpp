/*
 * Tests how topology entries are built for silence and non-silence phones, how a topology answers
 * queries by phone, and which state counts are refused. Entries from TopologyEntry::silence and
 * non_silence are compared arc by arc with expected tables. A backward reachability sweep then
 * checks that every state of every entry can reach the final state. build_topology wraps both
 * builders and reports their count checks as thrown base::Error with the same messages. The query
 * test relies on the first entry that holds a phone answering for it, and on clone giving an equal
 * but independent copy.
 */
#include "kaldi/hmm/topology.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../fatal_matchers.h"

namespace lumra::test {

using namespace lumra::kaldi;

namespace {

using Arcs = std::vector<std::pair<std::size_t, float>>;

// One expected shape: the kind, the number n of emitting states, and the (destination,
// probability) arcs of each state, so arcs has n + 1 rows.
struct ShapeCase {
  bool silence;
  std::size_t n;
  std::vector<Arcs> arcs;  // per state, the last (final) state included
};

TEST(Topology, EntryShapes) {
  const float third = 1.0f / 3.0f;
  const std::vector<ShapeCase> cases = {
      // Two silence states: state 0 loops and moves on (it could not leave with a
      // self-loop alone).
      {true, 2, {{{0, 0.5f}, {1, 0.5f}}, {{1, 0.75f}, {2, 0.25f}}, {}}},
      {true, 3, {{{0, 0.5f}, {1, 0.5f}}, {{1, 0.5f}, {2, 0.5f}}, {{2, 0.75f}, {3, 0.25f}}, {}}},
      {true,
       5,
       {{{0, 0.25f}, {1, 0.25f}, {2, 0.25f}, {3, 0.25f}},
        {{1, 0.25f}, {2, 0.25f}, {3, 0.25f}, {4, 0.25f}},
        {{1, 0.25f}, {2, 0.25f}, {3, 0.25f}, {4, 0.25f}},
        {{1, 0.25f}, {2, 0.25f}, {3, 0.25f}, {4, 0.25f}},
        {{4, 0.75f}, {5, 0.25f}},
        {}}},
      {false, 1, {{{1, 1.0f}}, {}}},
      {false, 2, {{{1, 0.5f}, {2, 0.5f}}, {{2, 1.0f}}, {}}},
      {false, 3, {{{1, third}, {2, third}, {3, third}}, {{1, 0.5f}, {2, 0.5f}}, {{3, 1.0f}}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.silence ? "silence " : "non-silence ") << c.n);
    // The phones are duplicated and out of order on purpose; the builder returns them sorted and
    // deduplicated as {3, 7}.
    const std::vector<std::uint32_t> phones = {7, 3, 7};
    const auto e = c.silence ? TopologyEntry::silence(phones, c.n) : TopologyEntry::non_silence(phones, c.n);
    EXPECT_EQ(e.phones, (std::vector<std::uint32_t>{3, 7}));
    ASSERT_EQ(e.states.size(), c.arcs.size());
    for (std::size_t i = 0; i < e.states.size(); ++i) {
      EXPECT_EQ(e.states[i].transitions, c.arcs[i]) << "state " << i;
      // Each state's pdf class is its own index, except the final state, which has -1.
      EXPECT_EQ(e.states[i].pdf_class, i + 1 == e.states.size() ? -1 : static_cast<std::int32_t>(i));
    }
    EXPECT_EQ(e.num_pdf_classes(), c.n);
  }
  // Pins the single-precision value of 1/3 that the non-silence three-state row expects.
  EXPECT_EQ(third, 0.33333334f);
}

// From every state of every built entry the final state can be reached.
TEST(Topology, EveryStateReachesTheFinalState) {
  // Silence is skipped at n = 1 because its builder refuses fewer than 2 states.
  for (std::size_t n = 1; n <= 8; ++n) {
    for (bool silence : {true, false}) {
      if (silence && n < 2) continue;
      const std::vector<std::uint32_t> phones = {1};
      const auto e = silence ? TopologyEntry::silence(phones, n) : TopologyEntry::non_silence(phones, n);
      const std::size_t final_state = e.states.size() - 1;
      std::vector<bool> reaches(e.states.size(), false);
      reaches[final_state] = true;
      // Fixpoint: each sweep marks a state once one of its positive-probability arcs leads to a
      // marked state, and sweeps repeat until one marks nothing.
      for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t s = 0; s < e.states.size(); ++s)
          for (const auto& [dest, prob] : e.states[s].transitions)
            if (!reaches[s] && reaches[dest] && prob > 0) reaches[s] = changed = true;
      }
      for (std::size_t s = 0; s < e.states.size(); ++s)
        EXPECT_TRUE(reaches[s]) << (silence ? "silence " : "non-silence ") << n << " state " << s;
    }
  }
}

TEST(Topology, BuilderErrors) {
  const std::vector<std::uint32_t> phones = {1};
  EXPECT_FATAL(TopologyEntry::silence(phones, 1), "silence topology needs >= 2 states");
  EXPECT_FATAL(TopologyEntry::non_silence(phones, 0), "non-silence topology needs >= 1 emitting state");
  // Counts come from the configuration unchecked: a huge one is refused before
  // anything is allocated for it (n + 1 states would even wrap for the largest).
  EXPECT_EQ(TopologyEntry::silence(phones, kMaxTopologyStates).states.size(), kMaxTopologyStates + 1);
  EXPECT_EQ(TopologyEntry::non_silence(phones, kMaxTopologyStates).states.size(), kMaxTopologyStates + 1);
  // Values one past the limit, 2^40 and SIZE_MAX all hit the same upper-bound message in both
  // builders.
  for (std::size_t n : {kMaxTopologyStates + 1, std::size_t{1} << 40, SIZE_MAX}) {
    EXPECT_FATAL(TopologyEntry::silence(phones, n), "silence topology needs <= 1000 states");
    EXPECT_FATAL(TopologyEntry::non_silence(phones, n), "non-silence topology needs <= 1000 emitting states");
  }

  // The run's topology refuses bad counts as ordinary errors, and only for entries
  // that have phones.
  const std::vector<std::uint32_t> none;
  // The arguments are silence phones, non-silence phones, silence state count and non-silence
  // state count; 1 silence state is refused.
  try {
    build_topology(phones, std::vector<std::uint32_t>{2}, 1, 3);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "silence topology needs >= 2 states");
  }
  // Even with no silence phones, the non-silence entry has phones, so its count of 0 throws.
  EXPECT_THROW(build_topology(none, phones, 5, 0), base::Error);
  EXPECT_THROW(build_topology(phones, none, SIZE_MAX, 3), base::Error);
  try {
    build_topology(none, phones, 5, SIZE_MAX);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "non-silence topology needs <= 1000 emitting states");
  }
  // A silence count of 0 is not checked when there are no silence phones, and only the non-silence
  // entry is made.
  EXPECT_EQ(build_topology(none, phones, 0, 3).entries.size(), 1u);
  const auto topo = build_topology(std::vector<std::uint32_t>{1}, std::vector<std::uint32_t>{3, 2}, 5, 3);
  ASSERT_EQ(topo.entries.size(), 2u);
  EXPECT_EQ(topo.entries[0], TopologyEntry::silence(phones, 5));
  // The non-silence phones come back sorted.
  EXPECT_EQ(topo.entries[1].phones, (std::vector<std::uint32_t>{2, 3}));
}

TEST(Topology, Queries) {
  Topology t;
  // Phone 5 is in both entries, so first-entry-wins can be observed.
  t.entries.push_back({{2, 5}, TopologyEntry::non_silence(std::vector<std::uint32_t>{}, 3).states});
  t.entries.push_back({{1, 5}, TopologyEntry::silence(std::vector<std::uint32_t>{}, 5).states});
  EXPECT_EQ(t.phones(), (std::vector<std::uint32_t>{1, 2, 5}));
  // The first entry holding the phone wins.
  EXPECT_EQ(&t.topology_for_phone(5), &t.entries[0]);
  EXPECT_EQ(&TopologyForPhone(t, 1), &t.entries[1]);
  EXPECT_EQ(t.num_pdf_classes(1), 5u);
  EXPECT_FATAL(t.topology_for_phone(3), "TopologyForPhone(): phone 3 not covered");
  EXPECT_FATAL(t.num_pdf_classes(0), "TopologyForPhone(): phone 0 not covered");
  // Indexed by phone up to the largest one, with 0 for phones not covered; phone 5 takes 3 from
  // the first entry.
  EXPECT_EQ(t.phone_to_num_pdf_classes(), (std::vector<std::size_t>{0, 5, 3, 0, 0, 3}));

  Topology two;
  two.entries.push_back(TopologyEntry::non_silence(std::vector<std::uint32_t>{1, 3}, 3));
  EXPECT_EQ(two.phone_to_num_pdf_classes(), (std::vector<std::size_t>{0, 3, 0, 3}));
  // An empty topology still gives one slot, for phone 0.
  EXPECT_EQ(Topology{}.phone_to_num_pdf_classes(), (std::vector<std::size_t>{0}));

  // Classes 0, 1, 2, -1 give 3; no states give 1; a -1 state adds nothing.
  TopologyEntry e;
  // An entry with no states reports 1 class.
  EXPECT_EQ(e.num_pdf_classes(), 1u);
  e.states = {{0, {}}, {1, {}}, {2, {}}, {-1, {}}};
  EXPECT_EQ(e.num_pdf_classes(), 3u);
  e.states = {{-1, {}}};
  EXPECT_EQ(e.num_pdf_classes(), 1u);

  // The copy is deep, so changing one of its probabilities leaves the original unchanged and the
  // two compare unequal.
  Topology copy = t.clone();
  EXPECT_EQ(copy, t);
  copy.entries[0].states[0].transitions[0].second = 0.5f;
  EXPECT_NE(copy, t);
}

}  // namespace
}  // namespace lumra::test
