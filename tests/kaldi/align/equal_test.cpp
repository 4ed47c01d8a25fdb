#include "kaldi/align/equal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/rng.h"
#include "kaldi/align/viterbi.h"
#include "kaldi/graph_fixture.h"
#include "kaldi/hmm/context.h"
#include "kaldi/hmm/transition.h"

namespace lumra::test {
namespace {

using namespace lumra::kaldi;

using base::log::CaptureLog;
using base::log::Level;

using Ids = std::vector<std::uint32_t>;

// Forward transition ids (guided walks follow them) and self-loop ids (which
// guided walks never prefer) of a few windows.
const std::uint32_t kA = graph_model().fwd(0, 2, 0), kB = graph_model().fwd(0, 3, 0);
const std::uint32_t kLoopA = graph_model().loop(0, 2, 0), kLoopB = graph_model().loop(0, 3, 0);
const std::uint32_t kL1 = graph_model().loop(0, 4, 0), kL3 = graph_model().loop(0, 5, 0),
                    kL4 = graph_model().loop(1, 5, 0);

std::optional<AlignResult> align(const TrainingGraph& g, std::size_t frames, std::uint64_t seed = 7,
                                 std::uint64_t index = 0) {
  return equal_align(g, frames, graph_model().model, seed, index);
}

TEST(EqualAlign, OnlyPathWithExactlyTheFrames) {
  TrainingGraph g;
  g.states = {{arc(kA, 1, 0.5f, 0, 1)}, {arc(kB, 2, 0.25f)}, {}};
  g.finals = {{2, 1.0f}};
  const auto r = align(g, 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->alignment, (Ids{kA, kB}));
  EXPECT_EQ(r->words, Ids{0});
  EXPECT_EQ(r->prons, std::vector<std::int32_t>{1});
  EXPECT_FLOAT_EQ(r->score, -1.75f);
  EXPECT_TRUE(r->id.empty());
}

// Two self-loop positions and five frames to spare: the first takes 3, the
// second 2, and each loop frame adds the loop's weight.
TEST(EqualAlign, SpreadsSpareFramesOverTheSelfLoops) {
  TrainingGraph g;
  g.states = {{arc(kA, 1)}, {arc(kB, 2), arc(kLoopA, 1, 0.5f)}, {arc(kLoopB, 2, 0.25f)}};
  g.finals = {{2, 0.0f}};
  const auto r = align(g, 7);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->alignment, (Ids{kA, kLoopA, kLoopA, kLoopA, kB, kLoopB, kLoopB}));
  EXPECT_FLOAT_EQ(r->score, -2.0f);
}

// A phone of three looping states (like a silence) between two phones of one:
// the spare frames go to the three phone visits equally, and within the long
// phone evenly over its states, not a share to every looping state (which
// would give the long phone three times the frames of each short one).
TEST(EqualAlign, SpareFramesShareEquallyAmongPhoneVisits) {
  TopologyEntry three;
  three.phones = {1};
  three.states = {HmmState{0, {{0, 0.5f}, {1, 0.5f}}}, HmmState{1, {{1, 0.5f}, {2, 0.5f}}},
                  HmmState{2, {{2, 0.5f}, {3, 0.5f}}}, HmmState{-1, {}}};
  const Topology topo{{three, one_state_entry({2}, 0.5f)}};
  std::int32_t leaves = 0;
  const ContextDependency ctx(1, 0, stub_map_for_phone_sets({{1}, {2}}, topo, {false, false}, leaves));
  const TransitionModel tm(ctx, topo);
  // Transition `index` of HMM state `state` of `phone` (pdfs: 0, 1, 2 for phone
  // 1's states, 3 for phone 2).
  auto id = [&](std::uint32_t phone, std::size_t state, std::uint32_t pdf, std::size_t index) {
    return tm.state_to_id()[TupleToTransitionState(tm, phone, state, pdf, pdf)] + static_cast<std::uint32_t>(index);
  };
  const std::uint32_t short_loop = id(2, 0, 3, 0), short_out = id(2, 0, 3, 1);
  const std::uint32_t loops[] = {id(1, 0, 0, 0), id(1, 1, 1, 0), id(1, 2, 2, 0)};
  const std::uint32_t forward[] = {id(1, 0, 0, 1), id(1, 1, 1, 1), id(1, 2, 2, 1)};
  // short phone, the three states of the long one, short phone again.
  TrainingGraph g;
  g.states = {{arc(short_loop, 0), arc(short_out, 1)}, {arc(loops[0], 1), arc(forward[0], 2)},
              {arc(loops[1], 2), arc(forward[1], 3)},  {arc(loops[2], 3), arc(forward[2], 4)},
              {arc(short_loop, 4), arc(short_out, 5)}, {}};
  g.finals = {{5, 0.0f}};
  // 5 emitting arcs and 13 spare frames: 5, 4, 4 for the three visits; the
  // long phone's 4 over its states as 2, 1, 1.
  const auto r = equal_align(g, 18, tm, 7, 0);
  ASSERT_TRUE(r);
  auto count = [&](std::uint32_t t) { return std::count(r->alignment.begin(), r->alignment.end(), t); };
  EXPECT_EQ(r->alignment.size(), 18u);
  EXPECT_EQ(count(short_loop), 5 + 4);
  EXPECT_EQ(count(loops[0]), 2);
  EXPECT_EQ(count(loops[1]), 1);
  EXPECT_EQ(count(loops[2]), 1);
  EXPECT_EQ(r->alignment.front(), short_loop);
  EXPECT_EQ(r->alignment[5], short_out);
}

// A state visited twice receives frames at both visits. Walks that leave state 1
// backwards are drawn at random, so look for an utterance index whose walk is
// 0, 1, 0, 1, 2: four emitting arcs, two loop positions, five spare frames.
TEST(EqualAlign, StateVisitedTwiceGetsFramesAtEachVisit) {
  TrainingGraph g;
  g.states = {{arc(kL1, 1)}, {arc(kLoopA, 1), arc(kL3, 0), arc(kL4, 2)}, {}};
  g.finals = {{2, 0.0f}};
  bool found = false;
  for (std::uint64_t index = 0; index < 500 && !found; ++index) {
    const auto r = align(g, 9, 1, index);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->alignment.size(), 9u);
    if (std::count(r->alignment.begin(), r->alignment.end(), kL3) != 1) continue;
    found = true;
    EXPECT_EQ(r->alignment, (Ids{kL1, kLoopA, kLoopA, kLoopA, kL3, kL1, kLoopA, kLoopA, kL4}));
  }
  EXPECT_TRUE(found);
}

// The generator of an utterance is xoshiro256++ seeded from seed XOR (index *
// 0x9e3779b97f4a7c15); the first uniform choice among three arcs takes the upper
// 32 bits of the first output. Same seed and index, same result; other indices
// draw other paths.
TEST(EqualAlign, ReproducibleFromSeedAndIndex) {
  TrainingGraph g;
  g.states = {{arc(kL1, 1), arc(kL3, 2), arc(kL4, 3)}, {}, {}, {}};
  g.finals = {{1, 0.0f}, {2, 0.0f}, {3, 0.0f}};
  const Ids labels = {kL1, kL3, kL4};
  std::vector<Ids> seen;
  for (std::uint64_t index = 0; index < 40; ++index) {
    auto rng = base::Xoshiro256pp::from_seed(42 ^ (index * 0x9e3779b97f4a7c15ULL));
    const std::uint64_t x = rng.next() >> 32;
    const auto r = align(g, 1, 42, index);
    ASSERT_TRUE(r);
    if (static_cast<std::uint32_t>(x * 3) <= 0xffffffffu - 2) {  // no second draw needed
      EXPECT_EQ(r->alignment, Ids{labels[(x * 3) >> 32]});
    }
    EXPECT_EQ(align(g, 1, 42, index), r);
    seen.push_back(r->alignment);
  }
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen.size(), 3u);
}

TEST(EqualAlign, FailuresAreWarningsWithoutResult) {
  struct Case {
    std::string name;
    TrainingGraph graph;
    std::size_t frames;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", TrainingGraph{}, 3, "EqualAlign: empty graph"});
  {
    TrainingGraph g;  // the walk ends at state 1, which is not final
    g.states = {{arc(kA, 1)}, {}};
    cases.push_back({"dead end", g, 1, "EqualAlign: could not draw a path reaching a final state"});
  }
  {
    TrainingGraph g;  // only a self-loop: every walk runs into the step limit
    g.states = {{arc(kLoopA, 0)}};
    cases.push_back({"endless loop", g, 2, "EqualAlign: could not draw a path reaching a final state"});
  }
  {
    TrainingGraph g;  // one emitting arc, no self-loop, three frames
    g.states = {{arc(kA, 1)}, {}};
    g.finals = {{1, 0.0f}};
    cases.push_back({"no loops", g, 3, "EqualAlign: no self-loops on the chosen path; cannot match length"});
  }
  for (const auto& c : cases) {
    CaptureLog log;
    EXPECT_FALSE(align(c.graph, c.frames)) << c.name;
    EXPECT_TRUE(log.contains(c.message, Level::Warn)) << c.name;
  }
}

TEST(EqualAlign, TooFewFramesListsEveryAttempt) {
  TrainingGraph g;
  g.states = {{arc(kA, 1)}, {arc(kB, 2), arc(kLoopA, 1)}, {}};
  g.finals = {{2, 0.0f}};
  CaptureLog log;
  EXPECT_FALSE(align(g, 1));
  const auto events = log.find("EqualAlign: utterance has too few frames to align", Level::Warn);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("attempted"), "[2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2]");
  EXPECT_EQ(events[0].field("num_frames"), "1");
}

// On a compiled graph: the equal alignment passes every word, and scores that
// favour its pdfs lead the Viterbi aligner to the same pdf sequence.
TEST(EqualAlign, CompiledGraphRoundTripsThroughViterbi) {
  const auto& m = graph_model();
  const std::vector<std::uint32_t> a = {2, 3}, b = {4};
  const std::vector<std::vector<GraphPronunciation>> words = {{pron(a)}, {pron(b)}};
  const TrainingGraph g =
      compile_training_graph(std::span<const std::vector<GraphPronunciation>>(words), m.model, m.tree, GraphOptions{});
  for (std::uint64_t index = 0; index < 5; ++index) {
    const auto r = equal_align(g, 30, m.model, 3, index);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->alignment.size(), 30u);
    EXPECT_EQ(r->words, (Ids{0, 1}));

    const auto pdfs = g.pdfs(m.model.id_to_pdf());
    const auto map = build_column_map(pdfs);
    base::MatrixF ll(30, pdfs.size(), -50.0f);
    for (std::size_t t = 0; t < 30; ++t) ll(t, map[m.model.id_to_pdf()[r->alignment[t]]]) = 0.0f;
    const auto v = viterbi_align(g, m.model.id_to_pdf(), ll.view(), map, AlignOptions{});
    ASSERT_TRUE(v);
    for (std::size_t t = 0; t < 30; ++t)
      EXPECT_EQ(m.model.id_to_pdf()[v->alignment[t]], m.model.id_to_pdf()[r->alignment[t]]) << "frame " << t;
    EXPECT_EQ(v->words, (Ids{0, 1}));
  }
  // Two words need at least two frames.
  CaptureLog log;
  EXPECT_FALSE(equal_align(g, 1, m.model, 3, 0));
  EXPECT_TRUE(log.contains("EqualAlign: utterance has too few frames to align", Level::Warn));
}

}  // namespace
}  // namespace lumra::test
