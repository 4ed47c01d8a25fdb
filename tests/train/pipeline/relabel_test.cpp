// Moving an alignment's phone boundaries to refined times, on the training
// topology: a silence (phone 1, five states) and two phones (2, 3) whose first
// and last states take one frame and whose middle state loops.
#include "train/pipeline/relabel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "kaldi/hmm/context.h"
#include "kaldi/hmm/topology.h"
#include "kaldi/hmm/utils.h"

namespace lumra::test {
using namespace lumra::train;

namespace {

struct Model {
  kaldi::Topology topology = [] {
    kaldi::Topology t;
    const std::vector<std::uint32_t> sil{1}, speech{2, 3};
    t.entries.push_back(kaldi::TopologyEntry::silence(sil, 5));
    t.entries.push_back(kaldi::TopologyEntry::non_silence(speech, 3));
    return t;
  }();
  kaldi::ContextDependency tree = [this] {
    std::int32_t counter = 0;
    return kaldi::ContextDependency(
        1, 0, kaldi::stub_map_for_phone_sets({{1}, {2}, {3}}, topology, {false, false, false}, counter));
  }();
  kaldi::TransitionModel tm{tree, topology};

  // The transition of `phone` from `state` to `dest` (the self-loop when equal).
  std::uint32_t id(std::uint32_t phone, std::size_t state, std::size_t dest) const {
    for (std::uint32_t i = 1; i <= tm.num_transition_ids(); ++i) {
      if (tm.transition_id_to_phone(i) != phone || tm.transition_id_to_hmm_state(i) != state) continue;
      const auto& arcs = tm.topology().topology_for_phone(phone).states[state].transitions;
      if (arcs[tm.transition_id_to_transition_index(i)].first == dest) return i;
    }
    ADD_FAILURE() << "no transition for phone " << phone << " from " << state << " to " << dest;
    return 0;
  }
  // `n` >= 3 frames of a phone: a phone takes one in its first state, n - 2 in
  // its middle one (self-loops before the forward transition, or after it
  // when `reordered`) and one in its last; the silence one each in its states
  // 0 and 1 and the rest in its looping last state.
  std::vector<std::uint32_t> frames(std::uint32_t phone, std::size_t n, bool reordered = false) const {
    const bool sil = phone == 1;
    const std::size_t loop_state = sil ? 4 : 1;
    std::vector<std::uint32_t> out{id(phone, 0, 1)};
    if (sil) out.push_back(id(phone, 1, 4));
    std::vector<std::uint32_t> run(n - 2, id(phone, loop_state, loop_state));
    run[reordered ? 0 : run.size() - 1] = id(phone, loop_state, loop_state + 1);
    out.insert(out.end(), run.begin(), run.end());
    if (!sil) out.push_back(id(phone, 2, 3));
    return out;
  }
  std::vector<std::uint32_t> align(const std::vector<std::pair<std::uint32_t, std::size_t>>& phones,
                                   bool reordered = false) const {
    std::vector<std::uint32_t> out;
    for (const auto& [phone, n] : phones) {
      const auto f = frames(phone, n, reordered);
      out.insert(out.end(), f.begin(), f.end());
    }
    return out;
  }
};

// Intervals of phones with frame counts, in frames (scale 1) or milliseconds.
io::UtteranceIntervals record(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& phones, float shift) {
  io::UtteranceIntervals r;
  r.frame_shift = shift;
  std::uint32_t t = 0;
  for (const auto& [phone, n] : phones) {
    r.phones.push_back({phone, t, t + n});
    t += n;
  }
  return r;
}

io::UtteranceIntervals at_ms(io::UtteranceIntervals r, const std::vector<std::uint32_t>& starts_ms) {
  r.frame_shift = 0.001f;
  for (auto& p : r.phones) {
    p.start *= 10;
    p.end *= 10;
  }
  for (std::size_t k = 1; k < r.phones.size(); ++k) {
    r.phones[k].start = starts_ms[k - 1];
    r.phones[k - 1].end = starts_ms[k - 1];
  }
  return r;
}

std::vector<std::size_t> phone_lengths(const kaldi::TransitionModel& tm, const std::vector<std::uint32_t>& ids) {
  const kaldi::PhoneSplit split = kaldi::split_to_phones(tm, ids);
  EXPECT_TRUE(split.ok);
  std::vector<std::size_t> out;
  for (const auto& run : split.runs) out.push_back(run.size());
  return out;
}

}  // namespace

TEST(MoveToRefinedBoundaries, NearestFrameFromTheLoopingStates) {
  const Model m;
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> phones{{1, 10}, {2, 8}, {3, 8}, {1, 6}};
  const io::UtteranceIntervals grid = record(phones, 0.01f);
  struct Case {
    const char* what;
    std::vector<std::uint32_t> starts_ms;  // boundaries after the first three phones
    std::vector<std::size_t> lengths;
    std::size_t moved;
  };
  const Case cases[] = {
      {"unchanged", {100, 180, 260}, {10, 8, 8, 6}, 0},
      {"a half frame goes to the earlier", {105, 185, 265}, {10, 8, 8, 6}, 0},
      {"later by two, then earlier by two", {121, 156, 260}, {12, 4, 10, 6}, 2},
      // The silence's first states keep their frame; its last state gives.
      {"a pause taken into the speech before it", {100, 180, 286}, {10, 8, 11, 3}, 1},
      {"speech given to the pause after it", {100, 180, 236}, {10, 8, 6, 8}, 1},
      // The next phone's looping state keeps one frame: at most 8 - 3 frames.
      {"held by the looping state's last frame", {100, 260, 260}, {10, 13, 3, 6}, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> ids = m.align({{1, 10}, {2, 8}, {3, 8}, {1, 6}});
    const std::size_t moved = move_to_refined_boundaries(ids, grid, at_ms(grid, c.starts_ms), m.tm);
    EXPECT_EQ(moved, c.moved) << c.what;
    EXPECT_EQ(phone_lengths(m.tm, ids), c.lengths) << c.what;
    EXPECT_EQ(ids.size(), 32u) << c.what;
  }
}

TEST(MoveToRefinedBoundaries, KeepsTheTransitionOrder) {
  const Model m;
  const io::UtteranceIntervals grid = record({{2, 6}, {3, 6}}, 0.01f);
  std::vector<std::uint32_t> ids = m.align({{2, 6}, {3, 6}}, true);
  ASSERT_TRUE(kaldi::is_reordered(m.tm, ids));
  EXPECT_EQ(move_to_refined_boundaries(ids, grid, at_ms(grid, {80}), m.tm), 1u);
  EXPECT_EQ(ids, m.align({{2, 8}, {3, 4}}, true));
}

TEST(MoveToRefinedBoundaries, RecordsThatDoNotFitMoveNothing) {
  const Model m;
  const std::vector<std::uint32_t> ids = m.align({{2, 6}, {3, 6}});
  const io::UtteranceIntervals grid = record({{2, 6}, {3, 6}}, 0.01f);
  io::UtteranceIntervals fewer = at_ms(grid, {80});
  fewer.phones.pop_back();
  const io::UtteranceIntervals longer = record({{2, 6}, {3, 16}}, 0.01f);
  for (const auto& [g, r] : {std::pair{grid, fewer}, std::pair{longer, at_ms(longer, {80})}}) {
    std::vector<std::uint32_t> copy = ids;
    EXPECT_EQ(move_to_refined_boundaries(copy, g, r, m.tm), 0u);
    EXPECT_EQ(copy, ids);
  }
}

}  // namespace lumra::test
