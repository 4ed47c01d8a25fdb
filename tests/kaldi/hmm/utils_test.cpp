#include "kaldi/hmm/utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "kaldi/hmm/context.h"
#include "kaldi/hmm/event_map.h"
#include "kaldi/hmm/topology.h"
#include "kaldi/hmm/transition.h"
#include "looped_model.h"

namespace lumra::test {

using namespace lumra::kaldi;

namespace {

std::vector<std::size_t> run_lengths(const PhoneSplit& s) {
  std::vector<std::size_t> out;
  for (const auto& r : s.runs) out.push_back(r.size());
  return out;
}

TEST(AlignmentUtils, IsReordered) {
  const TransitionModel& m = looped_model().model;
  const std::uint32_t f0 = fwd_id(m, 2, 0), l0 = loop_id(m, 2, 0), f1 = fwd_id(m, 2, 1), l1 = loop_id(m, 2, 1);
  struct Case {
    Ids ali;
    bool want;
  };
  const Case cases[] = {
      {{f0, f1}, false},          // no self-loop at all
      {{l0, l0, l0}, false},      // only self-loops: the first id is one
      {{f0, l0, f1}, true},       // loops just before the state change
      {{l0, f0, f1}, false},      // loops at the start of the visit
      {{f0, l1}, false},          // a state change into a loop: loops come first
      {{f0, f1, l1}, true},       // undecided pairs, ends in a self-loop
      {{l0, f0, f1, l1}, false},  // undecided, starts with a self-loop
  };
  for (const Case& c : cases) EXPECT_EQ(is_reordered(m, c.ali), c.want) << ::testing::PrintToString(c.ali);
}

TEST(AlignmentUtils, SplitWellFormed) {
  const TransitionModel& m = looped_model().model;
  for (const bool reordered : {false, true}) {
    const Ids ali = concat({phone_frames(m, 1, {2, 0, 1}, reordered), phone_frames(m, 2, {0, 3, 0}, reordered),
                            phone_frames(m, 3, {1, 1, 2}, reordered)});
    ASSERT_EQ(is_reordered(m, ali), reordered);
    const PhoneSplit s = split_to_phones(m, ali);
    EXPECT_TRUE(s.ok) << reordered;
    EXPECT_EQ(run_lengths(s), (std::vector<std::size_t>{6, 6, 7})) << reordered;
    Ids joined;
    for (const auto& r : s.runs) joined.insert(joined.end(), r.begin(), r.end());
    EXPECT_EQ(joined, ali);
  }
  // Reordered: a final forward arc followed by self-loops keeps them in its run.
  const Ids ali = {fwd_id(m, 2, 0),  fwd_id(m, 2, 1), fwd_id(m, 2, 2), loop_id(m, 2, 2),
                   loop_id(m, 2, 2), fwd_id(m, 3, 0), fwd_id(m, 3, 1), fwd_id(m, 3, 2)};
  ASSERT_TRUE(is_reordered(m, ali));
  const PhoneSplit s = split_to_phones(m, ali);
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(run_lengths(s), (std::vector<std::size_t>{5, 3}));
  // Empty alignment.
  const PhoneSplit e = split_to_phones(m, Ids{});
  EXPECT_TRUE(e.ok);
  EXPECT_TRUE(e.runs.empty());
}

TEST(AlignmentUtils, SplitBroken) {
  const TransitionModel& m = looped_model().model;
  const std::uint32_t f0 = fwd_id(m, 2, 0), f1 = fwd_id(m, 2, 1), f2 = fwd_id(m, 2, 2), l2 = loop_id(m, 2, 2);
  struct Case {
    const char* what;
    Ids ali;
    bool ok;
    std::vector<std::size_t> lengths;
  };
  const Case cases[] = {
      {"one frame per state, final last", {f0, f1, f2}, true, {3}},
      {"does not end in a final arc", {f0, f1, l2}, false, {3}},
      {"phone change without final arc", {f0, f1, fwd_id(m, 3, 0), fwd_id(m, 3, 1), fwd_id(m, 3, 2)}, false, {2, 3}},
      {"starts in a non-initial emitting state", {f1, f2}, false, {2}},
  };
  for (const Case& c : cases) {
    const PhoneSplit s = split_to_phones(m, c.ali);
    EXPECT_EQ(s.ok, c.ok) << c.what;
    EXPECT_EQ(run_lengths(s), c.lengths) << c.what;
  }
  // A transition id outside the model is a broken invariant.
  EXPECT_THROW(split_to_phones(m, Ids{static_cast<std::uint32_t>(m.num_transition_ids() + 1)}), base::Fatal);
}

TEST(AlignmentUtils, ChangeReorderingRoundTrips) {
  const TransitionModel& m = looped_model().model;
  const std::uint32_t f1 = fwd_id(m, 2, 1), l1 = loop_id(m, 2, 1);
  Ids run = {f1, l1, l1};
  change_reordering(m, run);
  EXPECT_EQ(run, (Ids{l1, l1, f1}));
  change_reordering(m, run);
  EXPECT_EQ(run, (Ids{f1, l1, l1}));
  // A forward arc in the middle of a run, or none at all: unchanged.
  for (Ids same : {Ids{l1, f1, l1}, Ids{l1, l1}}) {
    const Ids before = same;
    change_reordering(m, same);
    EXPECT_EQ(same, before);
  }
  // A whole alignment goes to the other order and back; the split is unchanged.
  const Ids plain = concat({phone_frames(m, 1, {2, 0, 1}, false), phone_frames(m, 4, {1, 3, 0}, false)});
  Ids ali = plain;
  change_reordering(m, ali);
  EXPECT_EQ(ali, concat({phone_frames(m, 1, {2, 0, 1}, true), phone_frames(m, 4, {1, 3, 0}, true)}));
  EXPECT_TRUE(is_reordered(m, ali));
  EXPECT_EQ(run_lengths(split_to_phones(m, ali)), run_lengths(split_to_phones(m, plain)));
  change_reordering(m, ali);
  EXPECT_EQ(ali, plain);
}

TEST(ConvertAlignment, IdentityAndOrder) {
  const LoopedModel& f = looped_model();
  EXPECT_EQ(ConvertAlignment(f.model, f.model, f.tree, Ids{}), Ids{});
  const Ids plain = concat({phone_frames(f.model, 1, {2, 0, 1}, false), phone_frames(f.model, 3, {0, 2, 2}, false)});
  Ids reordered = plain;
  change_reordering(f.model, reordered);
  // Identical models: a reordered alignment comes back unchanged, a plain one
  // comes back reordered.
  EXPECT_EQ(ConvertAlignment(f.model, f.model, f.tree, reordered), reordered);
  EXPECT_EQ(ConvertAlignment(f.model, f.model, f.tree, plain), reordered);
  // A broken split has no result.
  EXPECT_EQ(ConvertAlignment(f.model, f.model, f.tree, Ids{fwd_id(f.model, 1, 0), loop_id(f.model, 1, 0)}),
            std::nullopt);
}

TEST(ConvertAlignment, ToTriphoneTree) {
  const LoopedModel& f = looped_model();
  const ContextDependency tri = triphone_tree();
  const TransitionModel new_model(tri, f.topo);
  // Phone 3 after phone 2 takes the context pdfs; phone 3 after phone 1 does not.
  const Ids old_ali = concat({phone_frames(f.model, 2, {1, 0, 2}, false), phone_frames(f.model, 3, {0, 1, 0}, false),
                              phone_frames(f.model, 1, {0, 0, 1}, false), phone_frames(f.model, 3, {2, 0, 0}, false)});
  const auto converted = ConvertAlignment(f.model, new_model, tri, old_ali);
  ASSERT_TRUE(converted.has_value());
  ASSERT_EQ(converted->size(), old_ali.size());
  EXPECT_TRUE(is_reordered(new_model, *converted));

  Ids expected_plain;
  const std::uint32_t phone3_pdf0 = 6;  // pdfs of phone p, class c: 3 * (p - 1) + c
  for (std::size_t t = 0; t < old_ali.size(); ++t) {
    const std::uint32_t id = old_ali[t];
    const std::uint32_t phone = f.model.transition_id_to_phone(id);
    const std::size_t hmm_state = f.model.transition_id_to_hmm_state(id);
    std::uint32_t pdf = 3 * (phone - 1) + static_cast<std::uint32_t>(hmm_state);
    if (phone == 3 && t < 10) pdf += 100;  // the first phone 3 follows phone 2
    const std::uint32_t state = TupleToTransitionState(new_model, phone, hmm_state, pdf, pdf);
    expected_plain.push_back(new_model.state_to_id().at(state) + f.model.transition_id_to_transition_index(id));
  }
  Ids expected = expected_plain;
  change_reordering(new_model, expected);
  EXPECT_EQ(*converted, expected);
  // The context really changed the pdfs of the first phone 3 only.
  EXPECT_EQ(new_model.transition_id_to_pdf((*converted)[6]), phone3_pdf0 + 100);
  EXPECT_EQ(new_model.transition_id_to_pdf((*converted)[14]), phone3_pdf0);
}

TEST(ConvertAlignment, Failures) {
  const LoopedModel& f = looped_model();
  const Ids ali = concat({phone_frames(f.model, 2, {1, 0, 0}, true), phone_frames(f.model, 3, {0, 1, 0}, true),
                          phone_frames(f.model, 3, {0, 0, 1}, true)});
  // Phone 3's entry differs (other probabilities): one warning at its first run.
  {
    Topology topo;
    topo.entries.push_back(looped_entry({1, 2, 4}));
    topo.entries.push_back(looped_entry({3}, 0.5f));
    const ContextDependency tree = monophone_tree(topo);
    const TransitionModel other(tree, topo);
    base::log::CaptureLog log;
    EXPECT_EQ(ConvertAlignment(f.model, other, tree, ali), std::nullopt);
    const auto events = log.find("ConvertAlignment: topology mismatch, unsupported", base::log::Level::Warn);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "lumra_kaldi::hmm::utils");
    EXPECT_EQ(events[0].field("old_central_phone"), "3");
    EXPECT_EQ(events[0].field("new_central_phone"), "3");
  }
  // The new topology lacks phone 3.
  {
    Topology topo;
    topo.entries.push_back(looped_entry({1, 2, 4}));
    std::int32_t counter = 0;
    const ContextDependency tree(1, 0, stub_map_for_phone_sets({{1}, {2}, {4}}, topo, {false, false, false}, counter));
    const TransitionModel other(tree, topo);
    EXPECT_EQ(ConvertAlignment(f.model, other, tree, ali), std::nullopt);
  }
  // The tree has no answer for phone 3.
  {
    std::vector<std::optional<EventMap>> by_phone(5);
    for (std::int32_t phone : {1, 2, 4}) {
      std::vector<std::optional<EventMap>> by_class;
      for (std::uint32_t c = 0; c < 3; ++c) by_class.emplace_back(EventMap::constant(3 * (phone - 1) + c));
      by_phone[static_cast<std::size_t>(phone)] = EventMap::table(-1, std::move(by_class));
    }
    const ContextDependency partial(1, 0, EventMap::table(0, std::move(by_phone)));
    EXPECT_EQ(ConvertAlignment(f.model, f.model, partial, ali), std::nullopt);
  }
  // The tree answers pdfs the new model has no transition state for.
  {
    const ContextDependency tri = triphone_tree();
    EXPECT_EQ(ConvertAlignment(f.model, f.model, tri, ali), std::nullopt);
  }
}

// The training topologies: a 5-state silence entry (skips between states) and a
// 3-state non-silence entry whose first state has no self-loop and may jump
// straight to the final state.
TEST(AlignmentUtils, TrainingTopologies) {
  const Topology topo = build_topology(std::vector<std::uint32_t>{1}, std::vector<std::uint32_t>{2, 3}, 5, 3);
  std::int32_t counter = 0;
  const ContextDependency tree(1, 0, stub_map_for_phone_sets({{1}, {2}, {3}}, topo, {false, false, false}, counter));
  const TransitionModel m(tree, topo);
  const Ids ali = {
      arc_id(m, 1, 0, 0), arc_id(m, 1, 0, 0), arc_id(m, 1, 0, 1),  // silence: loops, then on to state 1
      arc_id(m, 1, 1, 4),                                          // skip to state 4
      arc_id(m, 1, 4, 4), arc_id(m, 1, 4, 5),                      // loop, leave
      arc_id(m, 2, 0, 3),                                          // a one-frame phone
      arc_id(m, 3, 0, 1), arc_id(m, 3, 1, 1), arc_id(m, 3, 1, 2), arc_id(m, 3, 2, 3),
  };
  EXPECT_FALSE(is_reordered(m, ali));
  const PhoneSplit s = split_to_phones(m, ali);
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(run_lengths(s), (std::vector<std::size_t>{6, 1, 4}));

  // Conversion to the same model puts the silence loops after the forward arcs.
  const auto converted = ConvertAlignment(m, m, tree, ali);
  ASSERT_TRUE(converted.has_value());
  const Ids want = {arc_id(m, 1, 0, 1), arc_id(m, 1, 0, 0), arc_id(m, 1, 0, 0), arc_id(m, 1, 1, 4),
                    arc_id(m, 1, 4, 5), arc_id(m, 1, 4, 4), arc_id(m, 2, 0, 3), arc_id(m, 3, 0, 1),
                    arc_id(m, 3, 1, 2), arc_id(m, 3, 1, 1), arc_id(m, 3, 2, 3)};
  EXPECT_EQ(*converted, want);
  EXPECT_EQ(run_lengths(split_to_phones(m, *converted)), (std::vector<std::size_t>{6, 1, 4}));
}

}  // namespace
}  // namespace lumra::test
