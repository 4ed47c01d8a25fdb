#include "kaldi/hmm/graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kaldi/fatal_matchers.h"
#include "kaldi/graph_fixture.h"
#include "kaldi/hmm/selfloops.h"
#include "kaldi/hmm/topology.h"

namespace lumra::test {
namespace {

using namespace lumra::kaldi;

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kLn2 = std::log(2.0f);
// Self-loop weight and leaving cost of a state with loop probability 0.5 at the
// default self-loop scale 0.1.
const float kL = -0.1f * std::log(0.5f);

struct Arc {
  std::uint32_t ilabel;
  std::int32_t word;
  std::int32_t pron;
  std::uint32_t next;
  float weight;
  float base;
};
Arc eps(std::uint32_t next, float weight, float base) { return {0, -1, -1, next, weight, base}; }
Arc emit(std::uint32_t id, std::uint32_t next, float weight = 0.0f, std::int32_t word = -1, std::int32_t p = -1) {
  return {id, word, p, next, weight, 0.0f};
}

bool same_cost(float a, float b) { return (std::isinf(a) && a == b) || std::fabs(a - b) < 1e-5f; }

void expect_graph(const TrainingGraph& g, const std::vector<std::vector<Arc>>& want,
                  const std::vector<std::pair<std::uint32_t, float>>& finals,
                  const std::vector<std::optional<std::uint32_t>>& loop_states) {
  ASSERT_EQ(g.states.size(), want.size());
  for (std::size_t s = 0; s < want.size(); ++s) {
    ASSERT_EQ(g.states[s].size(), want[s].size()) << "state " << s;
    for (std::size_t a = 0; a < want[s].size(); ++a) {
      const GraphArc& got = g.states[s][a];
      const Arc& w = want[s][a];
      SCOPED_TRACE("state " + std::to_string(s) + " arc " + std::to_string(a));
      EXPECT_EQ(got.ilabel, w.ilabel);
      EXPECT_EQ(got.word, w.word);
      EXPECT_EQ(got.pron, w.pron);
      EXPECT_EQ(got.nextstate, w.next);
      EXPECT_TRUE(same_cost(got.weight, w.weight)) << got.weight << " vs " << w.weight;
      EXPECT_TRUE(same_cost(got.base_weight, w.base)) << got.base_weight << " vs " << w.base;
    }
  }
  ASSERT_EQ(g.finals.size(), finals.size());
  ASSERT_EQ(g.final_costs.size(), finals.size());
  for (std::size_t f = 0; f < finals.size(); ++f) {
    EXPECT_EQ(g.finals[f].first, finals[f].first);
    EXPECT_TRUE(same_cost(g.finals[f].second, finals[f].second));
    EXPECT_EQ(g.final_costs[f], g.finals[f].second);
  }
  EXPECT_EQ(g.self_loop_states, loop_states);
}

// The transition state of window [prev, phone, next].
std::uint32_t ts(std::uint32_t prev, std::uint32_t phone, std::uint32_t next) {
  return graph_model().model.transition_id_to_transition_state(graph_model().fwd(prev, phone, next));
}

TrainingGraph compile(const std::vector<std::vector<GraphPronunciation>>& words, const GraphOptions& options = {}) {
  const auto& m = graph_model();
  return compile_training_graph(std::span<const std::vector<GraphPronunciation>>(words), m.model, m.tree, options);
}

// One word of one phone, default options: optional initial silence, optional
// silence after the word. The word's phone is entered from the start (previous
// phone 0) and from the silence (previous phone 1), and left towards silence
// (next 1) or the end (next 0), so its exit states are split per window.
TEST(CompileTrainingGraph, OneWordWithOptionalSilence) {
  const auto& m = graph_model();
  const std::vector<std::uint32_t> a = {2};
  const TrainingGraph g = compile({{pron(a)}});
  const auto f = [&](std::uint32_t p, std::uint32_t ph, std::uint32_t n) { return m.fwd(p, ph, n); };
  const auto l = [&](std::uint32_t p, std::uint32_t ph, std::uint32_t n) { return m.loop(p, ph, n); };
  expect_graph(g,
               {
                   /*0*/ {eps(1, kLn2, kLn2), eps(2, kLn2, kLn2)},
                   /*1*/ {eps(4, 0, 0)},
                   /*2*/ {emit(f(0, kSil, 2), 3)},
                   /*3*/ {eps(5, kL, 0), emit(l(0, kSil, 2), 3, kL)},
                   /*4*/ {emit(f(0, 2, kSil), 6, 0, 0, 0), emit(f(0, 2, 0), 7, 0, 0, 0)},
                   /*5*/ {emit(f(kSil, 2, kSil), 11, 0, 0, 0), emit(f(kSil, 2, 0), 12, 0, 0, 0)},
                   /*6*/ {eps(8, kLn2 + kL, kLn2), emit(l(0, 2, kSil), 6, kL)},
                   /*7*/ {eps(10, kLn2 + kL, kLn2), emit(l(0, 2, 0), 7, kL)},
                   /*8*/ {emit(f(2, kSil, 0), 9)},
                   /*9*/ {emit(l(2, kSil, 0), 9, kL)},
                   /*10*/ {},
                   /*11*/ {eps(8, kLn2 + kL, kLn2), emit(l(kSil, 2, kSil), 11, kL)},
                   /*12*/ {eps(10, kLn2 + kL, kLn2), emit(l(kSil, 2, 0), 12, kL)},
               },
               {{9, 0.0f}, {10, 0.0f}},
               {std::nullopt, std::nullopt, std::nullopt, ts(0, kSil, 2), std::nullopt, std::nullopt, ts(0, 2, kSil),
                ts(0, 2, 0), std::nullopt, ts(2, kSil, 0), std::nullopt, ts(kSil, 2, kSil), ts(kSil, 2, 0)});
}

// Two words with position-dependent phones (2 = K_B, 3 = AE_E, 4 = T_S), no
// initial silence, optional silence between and after the words. The windows
// cross word boundaries: the last phone of the first word sees the second word's
// first phone or silence, the second word sees silence or the first word's last
// phone.
TEST(CompileTrainingGraph, TwoWordsWithPositionDependentPhones) {
  const auto& m = graph_model();
  const std::vector<std::uint32_t> cat = {2, 3};
  const std::vector<std::uint32_t> t = {4};
  const TrainingGraph g = compile({{pron(cat)}, {pron(t)}}, GraphOptions{.initial_silence_prob = 0.0f});
  const auto f = [&](std::uint32_t p, std::uint32_t ph, std::uint32_t n) { return m.fwd(p, ph, n); };
  const auto l = [&](std::uint32_t p, std::uint32_t ph, std::uint32_t n) { return m.loop(p, ph, n); };
  expect_graph(g,
               {
                   /*0*/ {eps(1, 0, 0)},
                   /*1*/ {emit(f(0, 2, 3), 2, 0, 0, 0)},
                   /*2*/ {emit(f(2, 3, kSil), 3, kL), emit(f(2, 3, 4), 4, kL), emit(l(0, 2, 3), 2, kL)},
                   /*3*/ {eps(5, kLn2 + kL, kLn2), emit(l(2, 3, kSil), 3, kL)},
                   /*4*/ {eps(7, kLn2 + kL, kLn2), emit(l(2, 3, 4), 4, kL)},
                   /*5*/ {emit(f(3, kSil, 4), 6)},
                   /*6*/ {eps(8, kL, 0), emit(l(3, kSil, 4), 6, kL)},
                   /*7*/ {eps(9, 0, 0)},
                   /*8*/ {emit(f(kSil, 4, kSil), 10, 0, 1, 0), emit(f(kSil, 4, 0), 11, 0, 1, 0)},
                   /*9*/ {emit(f(3, 4, kSil), 15, 0, 1, 0), emit(f(3, 4, 0), 16, 0, 1, 0)},
                   /*10*/ {eps(12, kLn2 + kL, kLn2), emit(l(kSil, 4, kSil), 10, kL)},
                   /*11*/ {eps(14, kLn2 + kL, kLn2), emit(l(kSil, 4, 0), 11, kL)},
                   /*12*/ {emit(f(4, kSil, 0), 13)},
                   /*13*/ {emit(l(4, kSil, 0), 13, kL)},
                   /*14*/ {},
                   /*15*/ {eps(12, kLn2 + kL, kLn2), emit(l(3, 4, kSil), 15, kL)},
                   /*16*/ {eps(14, kLn2 + kL, kLn2), emit(l(3, 4, 0), 16, kL)},
               },
               {{13, 0.0f}, {14, 0.0f}},
               {std::nullopt, std::nullopt, ts(0, 2, 3), ts(2, 3, kSil), ts(2, 3, 4), std::nullopt, ts(3, kSil, 4),
                std::nullopt, std::nullopt, std::nullopt, ts(kSil, 4, kSil), ts(kSil, 4, 0), std::nullopt,
                ts(4, kSil, 0), std::nullopt, ts(3, 4, kSil), ts(3, 4, 0)});
}

// Two pronunciations of one word: one start state each, pronunciation costs on
// the start arcs. A word without pronunciations before it and an empty
// pronunciation between them still count in the labels.
TEST(CompileTrainingGraph, TwoPronunciationsOfOneWord) {
  const auto& m = graph_model();
  const std::vector<std::uint32_t> a = {2}, b = {3}, none = {};
  GraphPronunciation pa = pron(a), pb = pron(b);
  pa.pron_prob = 1.0f;
  pb.pron_prob = 0.25f;
  const TrainingGraph g =
      compile({{}, {pa, pron(none), pb}}, GraphOptions{.silence_prob = 0.0f, .initial_silence_prob = 0.0f});
  const float ln4 = std::log(4.0f);
  expect_graph(g,
               {
                   /*0*/ {eps(1, 0, 0), eps(4, ln4, ln4)},
                   /*1*/ {emit(m.fwd(0, 2, 0), 2, 0, 1, 0)},
                   /*2*/ {eps(3, kL, 0), emit(m.loop(0, 2, 0), 2, kL)},
                   /*3*/ {},
                   /*4*/ {emit(m.fwd(0, 3, 0), 5, 0, 1, 2)},
                   /*5*/ {eps(6, kL, 0), emit(m.loop(0, 3, 0), 5, kL)},
                   /*6*/ {},
               },
               {{3, 0.0f}, {6, 0.0f}},
               {std::nullopt, std::nullopt, ts(0, 2, 0), std::nullopt, std::nullopt, ts(0, 3, 0), std::nullopt});
}

// The silence graph: start, silence, final state 1 with the silence correction.
TEST(CompileTrainingGraph, SilenceGraphWhenNoWordIsUsable) {
  const auto& m = graph_model();
  const std::vector<std::uint32_t> none = {};
  for (const auto& words : std::vector<std::vector<std::vector<GraphPronunciation>>>{{}, {{}, {pron(none)}}}) {
    const TrainingGraph g = compile(words, GraphOptions{.final_silence_correction = 0.5f});
    expect_graph(g, {{emit(m.fwd(0, kSil, 0), 1)}, {emit(m.loop(0, kSil, 0), 1, kL)}}, {{1, kLn2}},
                 {std::nullopt, ts(0, kSil, 0)});
  }
  // A correction of 0 still lists the final state, with an infinite cost.
  const TrainingGraph g = compile({}, GraphOptions{.final_silence_correction = 0.0f});
  ASSERT_EQ(g.finals.size(), 1u);
  EXPECT_EQ(g.finals[0], (std::pair<std::uint32_t, float>{1, kInf}));
}

// Costs on the arcs leaving state 0 and on the finals for the option values at
// the edges of their ranges.
TEST(CompileTrainingGraph, OptionEdges) {
  const std::vector<std::uint32_t> a = {2};
  {
    // initial_silence_prob 1: the no-silence arc exists with infinite cost.
    const TrainingGraph g = compile({{pron(a)}}, GraphOptions{.initial_silence_prob = 1.0f});
    ASSERT_EQ(g.states[0].size(), 2u);
    EXPECT_EQ(g.states[0][0].base_weight, kInf);
    EXPECT_EQ(g.states[0][1].base_weight, 0.0f);
  }
  {
    // silence_prob 1: no no-silence exits, so every end passed a silence; with
    // final_silence_correction <= 0 nothing is final at all.
    const TrainingGraph g = compile({{pron(a)}}, GraphOptions{.silence_prob = 1.0f, .initial_silence_prob = 0.0f});
    ASSERT_EQ(g.finals.size(), 1u);
    const TrainingGraph none =
        compile({{pron(a)}},
                GraphOptions{.silence_prob = 1.0f, .initial_silence_prob = 0.0f, .final_silence_correction = -1.0f});
    EXPECT_TRUE(none.finals.empty());
  }
  {
    // final_non_silence_correction <= 0: only ends after a final silence.
    const TrainingGraph g = compile({{pron(a)}}, GraphOptions{.final_non_silence_correction = 0.0f});
    ASSERT_EQ(g.finals.size(), 1u);
    EXPECT_EQ(g.finals[0].first, 9u);
    const TrainingGraph corrected =
        compile({{pron(a)}}, GraphOptions{.final_silence_correction = 0.25f, .final_non_silence_correction = 0.5f});
    ASSERT_EQ(corrected.finals.size(), 2u);
    EXPECT_NEAR(corrected.finals[0].second, std::log(4.0f), 1e-6);
    EXPECT_NEAR(corrected.finals[1].second, kLn2, 1e-6);
  }
}

// The words at the positions asked get no optional silence after them; a word
// that could then not be left at all (silence_prob 1) keeps it.
TEST(CompileTrainingGraph, NoSilenceAfterTheWordsAsked) {
  const auto& m = graph_model();
  const std::vector<std::uint32_t> cat = {2, 3};
  const std::vector<std::uint32_t> t = {4};
  const std::vector<std::vector<GraphPronunciation>> words = {{pron(cat)}, {pron(t)}};
  const auto silences = [&](const GraphOptions& options, std::vector<std::uint32_t> refused) {
    const TrainingGraph g = compile_training_graph(std::span<const std::vector<GraphPronunciation>>(words), m.model,
                                                   m.tree, options, refused);
    std::size_t n = 0;  // entries into a silence HMM (self-loops left out)
    for (std::size_t s = 0; s < g.states.size(); ++s)
      for (const GraphArc& arc : g.states[s])
        n += arc.ilabel != 0 && arc.nextstate != s && m.model.transition_id_to_phone(arc.ilabel) == kSil;
    return n;
  };
  const GraphOptions no_initial{.initial_silence_prob = 0.0f};
  EXPECT_EQ(silences(no_initial, {}), 2u);
  EXPECT_EQ(silences(no_initial, {0}), 1u);
  EXPECT_EQ(silences(no_initial, {1}), 1u);
  EXPECT_EQ(silences(no_initial, {0, 1}), 0u);
  EXPECT_EQ(silences(no_initial, {7}), 2u);
  EXPECT_EQ(silences(GraphOptions{.silence_prob = 1.0f, .initial_silence_prob = 0.0f}, {0}), 2u);
  // Nothing else changes: refusing no position is the graph without the list.
  EXPECT_EQ(
      compile_training_graph(std::span<const std::vector<GraphPronunciation>>(words), m.model, m.tree, no_initial, {}),
      compile(words, no_initial));
}

// Pronunciation numbers: probabilities floored at 0.01, correction factors of
// exactly 0 free, negative ones forbidding, silence-after 0 meaning "use the
// global costs".
TEST(CompileTrainingGraph, PronunciationCosts) {
  const std::vector<std::uint32_t> a = {2};
  const GraphOptions no_initial{.initial_silence_prob = 0.0f};
  struct Case {
    std::optional<float> pron_prob, sil_after, sil_before, nonsil_before;
    float start_cost;  // of the arc leaving state 0 (entry without silence)
    std::size_t exits;
  };
  const std::vector<Case> cases = {
      {0.001f, {}, {}, {}, -std::log(0.01f), 2},
      {0.01f, {}, {}, {}, 4.60517f, 2},
      {{}, 0.0f, {}, 0.0f, 0.0f, 2},
      {{}, 0.25f, {}, 0.5f, kLn2, 2},
      {{}, 1.0f, 2.0f, {}, 0.0f, 1},
  };
  for (const auto& c : cases) {
    GraphPronunciation p = pron(a);
    p.pron_prob = c.pron_prob;
    p.silence_after_prob = c.sil_after;
    p.silence_before_correction = c.sil_before;
    p.non_silence_before_correction = c.nonsil_before;
    const TrainingGraph g = compile({{p}}, no_initial);
    ASSERT_EQ(g.states[0].size(), 1u);
    EXPECT_NEAR(g.states[0][0].base_weight, c.start_cost, 1e-5);
    EXPECT_EQ(g.states[1].size(), c.exits);
    if (c.sil_after == 0.25f) {
      // Silence after costs -ln 0.25, no silence -ln 0.75.
      EXPECT_NEAR(g.states[2][0].base_weight, std::log(4.0f), 1e-6);
      EXPECT_NEAR(g.states[3][0].base_weight, -std::log(0.75f), 1e-6);
    }
  }
  // A negative correction removes the starts that use it; a word left without
  // any open end gives the silence graph.
  GraphPronunciation blocked = pron(a);
  blocked.non_silence_before_correction = -1.0f;
  const TrainingGraph g = compile({{blocked}}, no_initial);
  EXPECT_EQ(g.states.size(), 2u);
  EXPECT_EQ(g.finals.size(), 1u);
  EXPECT_EQ(g.finals[0].first, 1u);
}

TEST(CompileTrainingGraph, FatalErrorsOfModelsThatDoNotFit) {
  const auto& m = graph_model();
  const std::vector<std::uint32_t> uncovered = {7};
  const std::vector<std::vector<GraphPronunciation>> words = {{pron(uncovered)}};
  EXPECT_FATAL(compile(words, GraphOptions{.initial_silence_prob = 0.0f}), "TopologyForPhone(): phone 7 not covered");

  // A tree that answers only for silence.
  ContextDependency sil_only(3, 1, EventMap::table(1, {std::nullopt, EventMap::constant(window_pdf(0, kSil, 2))}));
  const std::vector<std::uint32_t> a = {2};
  const std::vector<std::vector<GraphPronunciation>> one = {{pron(a)}};
  EXPECT_FATAL(compile_training_graph(std::span<const std::vector<GraphPronunciation>>(one), m.model, sil_only,
                                      GraphOptions{.initial_silence_prob = 0.0f}),
               "context-dependency object produced no answer for pdf-class 0, window [0, 2, 1]");
  // A tree that answers with a pdf the transition model has no tuple for.
  ContextDependency other(3, 1, EventMap::constant(1000));
  EXPECT_FATAL(compile_training_graph(std::span<const std::vector<GraphPronunciation>>(one), m.model, other,
                                      GraphOptions{.initial_silence_prob = 0.0f}),
               "TupleToTransitionState: no tuple (2, 0, 1000, 1000) -- incompatible tree and model?");
}

// Records of the corpus type compile through the generic overload.
TEST(CompileTrainingGraph, AcceptsAnyPronunciationRecord) {
  struct Record {
    std::vector<std::uint32_t> phones;
    std::optional<float> pron_prob, silence_after_prob, silence_before_correction, non_silence_before_correction;
  };
  const auto& m = graph_model();
  const std::vector<std::vector<Record>> words = {{Record{{2}, 0.25f, {}, {}, {}}}};
  const TrainingGraph g = compile_training_graph(words, m.model, m.tree, GraphOptions{});
  const std::vector<std::uint32_t> a = {2};
  GraphPronunciation p = pron(a);
  p.pron_prob = 0.25f;
  EXPECT_EQ(g, compile({{p}}));
}

TEST(WordsWorthCompiling, ShortestReadingAgainstTheFrames) {
  const std::vector<std::uint32_t> phones = {2};
  const std::pair<TopologyEntry, std::size_t> entries[] = {
      {TopologyEntry::silence(phones, 5), 3},  // 0 -> 3 -> 4 -> end
      {TopologyEntry::silence(phones, 2), 2},
      {TopologyEntry::non_silence(phones, 3), 1},  // the first state skips to the end
      {TopologyEntry::non_silence(phones, 1), 1},
      {TopologyEntry{phones, {}}, 0},
      {TopologyEntry{phones, {HmmState{0, {{0, 1.0f}}}}}, 0},  // no way out: nothing to bound
  };
  for (const auto& [entry, frames] : entries) EXPECT_EQ(min_phone_frames(entry), frames);

  // One frame per phone in the fixture's model; per word the shortest
  // pronunciation counts, a word without phones none: 2, 1, 0, 1.
  const std::vector<std::uint32_t> a = {2, 3}, b = {4}, c = {2, 3, 4}, none = {};
  const std::vector<std::vector<GraphPronunciation>> words = {{pron(a)}, {pron(c), pron(b)}, {pron(none)}, {pron(b)}};
  const auto& m = graph_model();
  const std::pair<std::size_t, std::size_t> table[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {4, 4}, {1000, 4}};
  for (const auto& [frames, count] : table)
    EXPECT_EQ(words_worth_compiling(std::span<const std::vector<GraphPronunciation>>(words), m.model, frames), count)
        << frames;
}

TEST(TrainingGraphPdfs, SortedDistinctPdfsOfEmittingArcs) {
  const auto& m = graph_model();
  const std::vector<std::uint32_t> a = {2};
  const TrainingGraph g = compile({{pron(a)}});
  const std::vector<std::uint32_t> want = {window_pdf(0, kSil, 2), window_pdf(2, kSil, 0), window_pdf(0, 2, 0),
                                           window_pdf(0, 2, kSil), window_pdf(kSil, 2, 0), window_pdf(kSil, 2, kSil)};
  std::vector<std::uint32_t> sorted = want;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(g.pdfs(m.model.id_to_pdf()), sorted);
  EXPECT_TRUE(TrainingGraph{}.pdfs(m.model.id_to_pdf()).empty());
  const std::vector<std::uint32_t> short_table = {0, 0};
  EXPECT_FATAL_PREFIX(g.pdfs(short_table), "index out of bounds: the len is 2 but the index is");
}

}  // namespace
}  // namespace lumra::test
