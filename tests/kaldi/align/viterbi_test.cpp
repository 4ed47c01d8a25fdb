#include "kaldi/align/viterbi.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "kaldi/alloc_counter.h"
#include "kaldi/fatal_matchers.h"
#include "kaldi/graph_fixture.h"

namespace lumra::test {
namespace {

using namespace lumra::kaldi;

using base::log::CaptureLog;
using base::log::Level;

// Aligns with the identity pdf table (transition id i has pdf i) and a column
// per pdf listed by the graph.
struct Problem {
  TrainingGraph graph;
  std::vector<std::uint32_t> id_to_pdf;
  base::MatrixF loglikes;  // rows = frames, columns = the graph's pdfs in order

  std::optional<AlignResult> align(const AlignOptions& options) const {
    const auto pdfs = graph.pdfs(id_to_pdf);
    const auto map = build_column_map(pdfs);
    return viterbi_align(graph, id_to_pdf, loglikes.view(), map, options);
  }
};

// ---------------------------------------------------------------------------
// Brute-force reference: every path from state 0 that consumes exactly T
// emitting arcs and ends in a final state (graphs with acyclic epsilon arcs).

struct Reference {
  double best = std::numeric_limits<double>::infinity();
  std::vector<std::uint32_t> alignment, words;
  std::vector<std::int32_t> prons;
  // Best cost among paths whose labels differ from the best path's.
  double runner_up = std::numeric_limits<double>::infinity();
};

struct Enumerator {
  struct Path {
    double cost;
    std::vector<std::uint32_t> alignment, words;
    std::vector<std::int32_t> prons;
  };
  const Problem& p;
  float acoustic_scale;
  std::vector<float> final_cost;
  std::vector<std::size_t> column;  // per transition id
  Path current{0.0, {}, {}, {}};
  Reference ref;

  bool same_labels() const {
    return current.alignment == ref.alignment && current.words == ref.words && current.prons == ref.prons;
  }

  void run(std::uint32_t s, std::size_t t, double cost) {
    const std::size_t frames = p.loglikes.rows();
    if (t == frames && std::isfinite(final_cost[s])) {
      // The runner-up only ever takes costs of paths that are not the final
      // best, or that are no lower than one such path.
      const double total = cost + static_cast<double>(final_cost[s]);
      if (std::isfinite(total) && total < ref.best) {
        if (!same_labels()) ref.runner_up = std::min(ref.runner_up, ref.best);
        ref.best = total;
        ref.alignment = current.alignment;
        ref.words = current.words;
        ref.prons = current.prons;
      } else if (!same_labels()) {
        ref.runner_up = std::min(ref.runner_up, total);
      }
    }
    for (const auto& a : p.graph.states[s]) {
      const bool labelled = a.word != -1;
      if (labelled) {
        current.words.push_back(static_cast<std::uint32_t>(a.word));
        current.prons.push_back(a.pron);
      }
      if (a.ilabel == 0) {
        run(a.nextstate, t, cost + static_cast<double>(a.weight));
      } else if (t < frames) {
        const float acoustic = -acoustic_scale * p.loglikes(t, column[a.ilabel]);
        current.alignment.push_back(a.ilabel);
        run(a.nextstate, t + 1, cost + static_cast<double>(a.weight) + static_cast<double>(acoustic));
        current.alignment.pop_back();
      }
      if (labelled) {
        current.words.pop_back();
        current.prons.pop_back();
      }
    }
  }
};

Reference brute_force(const Problem& p, float acoustic_scale) {
  Enumerator e{p, acoustic_scale, {}, {}, {0.0, {}, {}, {}}, Reference{}};
  e.final_cost.assign(p.graph.states.size(), std::numeric_limits<float>::infinity());
  for (const auto& [s, c] : p.graph.finals) e.final_cost[s] = c;
  const auto pdfs = p.graph.pdfs(p.id_to_pdf);
  const auto map = build_column_map(pdfs);
  e.column.resize(p.id_to_pdf.size());
  for (std::size_t id = 1; id < p.id_to_pdf.size(); ++id)
    if (p.id_to_pdf[id] < map.size()) e.column[id] = map[p.id_to_pdf[id]];
  e.run(0, 0, 0.0);
  return e.ref;
}

Problem random_problem(std::mt19937& rng) {
  std::uniform_int_distribution<int> num_states(1, 6), num_arcs(0, 3), frames(0, 8), label(1, 6), pdf(0, 4), pct(0, 99);
  std::uniform_real_distribution<float> weight(0.0f, 2.0f), ll(-30.0f, 0.0f);
  Problem p;
  p.id_to_pdf.push_back(0);
  for (int id = 1; id <= 6; ++id) p.id_to_pdf.push_back(static_cast<std::uint32_t>(pdf(rng)));
  const int n = num_states(rng);
  p.graph.states.resize(static_cast<std::size_t>(n));
  for (int s = 0; s < n; ++s) {
    const int k = num_arcs(rng);
    for (int a = 0; a < k; ++a) {
      GraphArc g;
      const bool epsilon = pct(rng) < 30 && s + 1 < n;
      if (epsilon) {
        g.nextstate = static_cast<std::uint32_t>(std::uniform_int_distribution<int>(s + 1, n - 1)(rng));
      } else {
        g.ilabel = static_cast<std::uint32_t>(label(rng));
        g.nextstate = static_cast<std::uint32_t>(std::uniform_int_distribution<int>(0, n - 1)(rng));
      }
      g.weight = g.base_weight = weight(rng);
      if (pct(rng) < 20) {
        g.word = pct(rng) % 4;
        g.pron = pct(rng) % 2;
      }
      p.graph.states[static_cast<std::size_t>(s)].push_back(g);
    }
    if (pct(rng) < 40) p.graph.finals.emplace_back(static_cast<std::uint32_t>(s), weight(rng) / 2);
  }
  const auto pdfs = p.graph.pdfs(p.id_to_pdf);
  p.loglikes = base::MatrixF(static_cast<std::size_t>(frames(rng)), pdfs.size());
  for (auto& x : p.loglikes.vec()) x = ll(rng);
  return p;
}

// With a beam wide enough to keep everything, the aligner finds the best path.
TEST(ViterbiAlign, MatchesBruteForceOnRandomGraphs) {
  std::mt19937 rng(20261214);
  int compared = 0, aligned = 0;
  for (int i = 0; i < 2000; ++i) {
    const Problem p = random_problem(rng);
    const float scale = i % 2 == 0 ? 1.0f : 0.1f;
    const AlignOptions options{.beam = 1e4f, .retry_beam = 1e4f, .acoustic_scale = scale};
    const Reference ref = brute_force(p, scale);
    const auto got = p.align(options);
    SCOPED_TRACE("case " + std::to_string(i));
    if (!std::isfinite(ref.best)) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    ++aligned;
    EXPECT_NEAR(got->score, -ref.best / scale, 1e-4);
    // A narrow beam may lose the best path, never the frame count, and never
    // finds a better one.
    const auto narrow =
        p.align(AlignOptions{.beam = 1.0f, .retry_beam = 1.0f, .acoustic_scale = scale, .min_active = 0});
    if (narrow) {
      EXPECT_EQ(narrow->alignment.size(), p.loglikes.rows());
      EXPECT_LE(narrow->score, got->score + 1e-4);
    }
    // Paths whose costs tie within rounding may come out either way.
    if (ref.runner_up - ref.best < 1e-6) continue;
    ++compared;
    EXPECT_EQ(got->alignment, ref.alignment);
    EXPECT_EQ(got->words, ref.words);
    EXPECT_EQ(got->prons, ref.prons);
  }
  EXPECT_GT(aligned, 300);
  EXPECT_GT(compared, 300);
}

// Two four-frame branches: A (pdf 0) wins the first frame by 50, B (pdf 1) the
// three others by 30 each, so B is the best path and A the locally best one.
// `a_final` says whether A's end is final.
Problem trap(bool a_final) {
  Problem p;
  p.id_to_pdf = {0, 0, 1};
  p.graph.states.resize(9);
  p.graph.states[0] = {arc(1, 1), arc(2, 5)};
  for (std::uint32_t s = 1; s <= 3; ++s) p.graph.states[s] = {arc(1, s + 1)};
  for (std::uint32_t s = 5; s <= 7; ++s) p.graph.states[s] = {arc(2, s + 1)};
  if (a_final) p.graph.finals.emplace_back(4, 0.0f);
  p.graph.finals.emplace_back(8, 0.0f);
  p.loglikes = base::MatrixF(4, 2, std::vector<float>{0, -50, -30, 0, -30, 0, -30, 0});
  return p;
}

const std::vector<std::uint32_t> kPathA = {1, 1, 1, 1}, kPathB = {2, 2, 2, 2};

TEST(ViterbiAlign, BeamPrunesPathsThatStartBadly) {
  const Problem p = trap(true);
  const AlignOptions narrow{.beam = 10, .retry_beam = 40, .acoustic_scale = 1, .min_active = 0};
  const auto a = p.align(narrow);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->alignment, kPathA);
  EXPECT_FLOAT_EQ(a->score, -90.0f);
  const auto b = p.align(AlignOptions{.beam = 60, .retry_beam = 60, .acoustic_scale = 1, .min_active = 0});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->alignment, kPathB);
  EXPECT_FLOAT_EQ(b->score, -50.0f);
}

// When the beam leaves no final state, one more pass runs with the retry beam;
// a retry beam no wider than the beam means no retry; the search always ends.
TEST(ViterbiAlign, RetryBeamRunsOnceAfterAFailedPass) {
  const Problem p = trap(false);
  const std::string retry_msg = "alignment did not reach a final state; retrying with the retry beam";
  {
    CaptureLog log;
    const auto r = p.align(AlignOptions{.beam = 10, .retry_beam = 60, .acoustic_scale = 1, .min_active = 0});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->alignment, kPathB);
    const auto events = log.find(retry_msg, Level::Debug);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("beam"), "10");
    EXPECT_EQ(events[0].field("retry_beam"), "60");
    EXPECT_FALSE(log.contains("utterance failed to align"));
  }
  for (const float retry : {10.0f, 5.0f, 20.0f}) {
    CaptureLog log;
    EXPECT_FALSE(p.align(AlignOptions{.beam = 10, .retry_beam = retry, .acoustic_scale = 1, .min_active = 0}));
    EXPECT_EQ(log.find(retry_msg).size(), retry > 10 ? 1u : 0u);
    const auto failed = log.find("utterance failed to align", Level::Warn);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("reason"), "no final state reached at the last frame");
    EXPECT_EQ(failed[0].field("frames"), "4");
  }
}

// max_active keeps only the tokens strictly below the (max_active + 1)-th
// smallest cost; min_active widens the beam to keep that many.
TEST(ViterbiAlign, MaxActiveAndMinActive) {
  const Problem p = trap(true);
  const auto one = p.align(AlignOptions{.beam = 60, .retry_beam = 60, .acoustic_scale = 1, .max_active = 1});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->alignment, kPathA);
  const auto two = p.align(AlignOptions{.beam = 60, .retry_beam = 60, .acoustic_scale = 1, .max_active = 2});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->alignment, kPathB);
  // A beam of 10 alone loses B; keeping at least two tokens saves it.
  const auto kept = p.align(AlignOptions{.beam = 10, .retry_beam = 10, .acoustic_scale = 1, .min_active = 2});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->alignment, kPathB);

  // Two tokens sharing the smallest cost with max_active 1: none is expanded.
  Problem tie = trap(true);
  tie.loglikes(0, 1) = 0.0f;
  CaptureLog log;
  EXPECT_FALSE(tie.align(AlignOptions{.beam = 60, .retry_beam = 60, .acoustic_scale = 1, .max_active = 1}));
  const auto pruned = log.find("all tokens pruned away", Level::Warn);
  ASSERT_EQ(pruned.size(), 1u);
  EXPECT_EQ(pruned[0].field("frame"), "1");
  EXPECT_EQ(log.find("utterance failed to align")[0].field("reason"), "all tokens pruned away at frame 1");
}

// Equal costs: the token recorded first at a state stays, and the first final
// state in token order wins.
TEST(ViterbiAlign, TiesGoToTheFirstRecorded) {
  for (const bool same_state : {true, false}) {
    Problem p;
    p.id_to_pdf = {0, 0, 0};
    const std::uint32_t other = same_state ? 1 : 2;
    p.graph.states = {{arc(1, 1, 0.5f), arc(2, other, 0.5f)}, {}, {}};
    p.graph.finals = {{2, 0.0f}, {1, 0.0f}};
    p.loglikes = base::MatrixF(1, 1, -1.0f);
    const auto r = p.align(AlignOptions{});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->alignment, std::vector<std::uint32_t>{1});
    std::swap(p.graph.states[0][0], p.graph.states[0][1]);
    EXPECT_EQ(p.align(AlignOptions{})->alignment, std::vector<std::uint32_t>{2});
  }
}

TEST(ViterbiAlign, NoFramesAndZeroAcousticScale) {
  Problem p;
  p.id_to_pdf = {0, 0};
  p.graph.states = {{arc(0, 1, 0.25f, 3, 1), arc(1, 2, 0.5f)}, {arc(1, 2, 0.75f)}, {}};
  p.graph.finals = {{1, 1.0f}, {2, 0.5f}};
  p.loglikes = base::MatrixF(0, 1);
  const auto none = p.align(AlignOptions{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->alignment.empty());
  EXPECT_EQ(none->words, std::vector<std::uint32_t>{3});
  EXPECT_EQ(none->prons, std::vector<std::int32_t>{1});
  EXPECT_FLOAT_EQ(none->score, -12.5f);  // -(0.25 + 1.0) / 0.1

  // One frame: the direct arc (0.5 + final 0.5) beats the way through the
  // epsilon arc (0.25 + 0.75 + 0.5); acoustic costs count for nothing.
  p.loglikes = base::MatrixF(1, 1, -3.0f);
  const auto zero = p.align(AlignOptions{.acoustic_scale = 0.0f});
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->alignment, (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(zero->words.empty());
  EXPECT_FLOAT_EQ(zero->score, -1.0f);
}

// Graphs no search can get through fail at once, with the reason in the log.
TEST(ViterbiAlign, GraphsWithoutAWayThroughFailWithAReason) {
  const auto& m = graph_model();
  const auto reason_of = [&](const TrainingGraph& g, std::size_t frames) {
    const auto pdfs = g.pdfs(m.model.id_to_pdf());
    const auto map = build_column_map(pdfs);
    const base::MatrixF ll(frames, std::max<std::size_t>(pdfs.size(), 1), -1.0f);
    CaptureLog log;
    EXPECT_FALSE(viterbi_align(g, m.model.id_to_pdf(), ll.view(), map, AlignOptions{}));
    EXPECT_FALSE(log.contains("alignment did not reach a final state; retrying with the retry beam"));
    const auto failed = log.find("utterance failed to align", Level::Warn);
    return failed.size() == 1 ? failed[0].field("reason").value_or("") : std::string("(no single event)");
  };
  // The silence graph with an infinite final cost.
  const std::vector<std::vector<GraphPronunciation>> empty;
  const TrainingGraph silence = compile_training_graph(std::span<const std::vector<GraphPronunciation>>(empty), m.model,
                                                       m.tree, GraphOptions{.final_silence_correction = 0});
  EXPECT_EQ(reason_of(silence, 10), "no final state can be reached from the start state");
  // Fewer frames than the shortest path (two words need at least two).
  const std::vector<std::uint32_t> a = {2}, b = {3};
  const std::vector<std::vector<GraphPronunciation>> two = {{pron(a)}, {pron(b)}};
  const TrainingGraph g =
      compile_training_graph(std::span<const std::vector<GraphPronunciation>>(two), m.model, m.tree, GraphOptions{});
  EXPECT_EQ(reason_of(g, 1), "the utterance has fewer frames than the shortest path through its graph (2)");
  // A topology entry whose states never reach its final state.
  Topology topo;
  TopologyEntry stuck;
  stuck.phones = {1, 2, 3, 4, 5};
  stuck.states = {HmmState{0, {{0, 1.0f}}}, HmmState{-1, {}}};
  topo.entries.push_back(stuck);
  const TransitionModel stuck_model(m.tree, topo);
  const TrainingGraph s = compile_training_graph(std::span<const std::vector<GraphPronunciation>>(two), stuck_model,
                                                 m.tree, GraphOptions{});
  {
    const auto pdfs = s.pdfs(stuck_model.id_to_pdf());
    const auto map = build_column_map(pdfs);
    const base::MatrixF ll(5, std::max<std::size_t>(pdfs.size(), 1), -1.0f);
    CaptureLog log;
    EXPECT_FALSE(viterbi_align(s, stuck_model.id_to_pdf(), ll.view(), map, AlignOptions{}));
    EXPECT_EQ(log.find("utterance failed to align")[0].field("reason"),
              "no final state can be reached from the start state");
  }
  // An epsilon cycle of negative cost would lower costs for ever.
  Problem cycle;
  cycle.id_to_pdf = {0, 0};
  cycle.graph.states = {{arc(0, 1, -1.0f)}, {arc(0, 0, 0.5f), arc(1, 1)}};
  cycle.graph.finals = {{1, 0.0f}};
  cycle.loglikes = base::MatrixF(3, 1, -1.0f);
  CaptureLog log;
  EXPECT_FALSE(cycle.align(AlignOptions{}));
  EXPECT_EQ(log.find("utterance failed to align")[0].field("reason"),
            "the graph has a cycle of epsilon arcs with a negative cost");
  // A cycle of positive cost is fine.
  cycle.graph.states[1][0].weight = 1.5f;
  EXPECT_TRUE(cycle.align(AlignOptions{}));
}

TEST(ViterbiAlign, FatalErrorsOfInconsistentInputs) {
  Problem p;
  p.id_to_pdf = {0, 3};
  p.graph.states = {{arc(1, 1)}, {}};
  p.graph.finals = {{1, 0.0f}};
  p.loglikes = base::MatrixF(1, 1);
  const std::vector<std::size_t> unmapped = {kNoColumn, kNoColumn, kNoColumn, kNoColumn};
  EXPECT_FATAL(viterbi_align(p.graph, p.id_to_pdf, p.loglikes.view(), unmapped, AlignOptions{}),
               "viterbi_align: pdf 3 has no column");
  const std::vector<std::size_t> wide = {kNoColumn, kNoColumn, kNoColumn, 4};
  EXPECT_FATAL(viterbi_align(p.graph, p.id_to_pdf, p.loglikes.view(), wide, AlignOptions{}),
               "viterbi_align: column 4 outside a matrix of 1 columns");
  const std::vector<std::size_t> short_map = {0};
  EXPECT_FATAL(viterbi_align(p.graph, p.id_to_pdf, p.loglikes.view(), short_map, AlignOptions{}),
               "pdf_column: pdf 3 outside a column map of 1 entries");
  const std::vector<std::uint32_t> short_table = {0};
  EXPECT_FATAL(viterbi_align(p.graph, short_table, p.loglikes.view(), wide, AlignOptions{}),
               "index out of bounds: the len is 1 but the index is 1");
  p.graph.states[0][0].nextstate = 7;
  const auto map = build_column_map(std::vector<std::uint32_t>{3});
  EXPECT_FATAL(viterbi_align(p.graph, p.id_to_pdf, p.loglikes.view(), map, AlignOptions{}),
               "index out of bounds: the len is 2 but the index is 7");
}

// The search reuses its token tables from frame to frame: ten times the frames
// cost no more than a few extra allocations (the back-pointer list growing).
TEST(ViterbiAlign, NoAllocationPerFrame) {
  const auto& m = graph_model();
  const std::vector<std::uint32_t> a = {2}, b = {3};
  const std::vector<std::vector<GraphPronunciation>> words = {{pron(a)}, {pron(b)}};
  const TrainingGraph g =
      compile_training_graph(std::span<const std::vector<GraphPronunciation>>(words), m.model, m.tree, GraphOptions{});
  const auto pdfs = g.pdfs(m.model.id_to_pdf());
  const auto map = build_column_map(pdfs);
  const auto allocations = [&](std::size_t frames) {
    base::MatrixF ll(frames, pdfs.size(), -1.0f);
    const std::size_t before = thread_allocations();
    const auto r = viterbi_align(g, m.model.id_to_pdf(), ll.view(), map, AlignOptions{});
    const std::size_t used = thread_allocations() - before;
    EXPECT_TRUE(r);
    return used;
  };
  const std::size_t short_run = allocations(50), long_run = allocations(500);
  EXPECT_LE(long_run, short_run + 3) << short_run << " allocations for 50 frames, " << long_run << " for 500";
}

// Log-likelihoods handed out block by block from a whole matrix. Cells not
// asked for hold NaN, so a search that read one would end with another cost.
class BlockSource final : public LoglikeSource {
 public:
  BlockSource(const base::MatrixF& whole, std::size_t block, std::string failure_at_block = {},
              std::size_t failing_block = 0)
      : whole_(whole),
        block_(block),
        given_(whole.rows(), whole.cols(), std::numeric_limits<float>::quiet_NaN()),
        failure_(std::move(failure_at_block)),
        failing_block_(failing_block) {}
  std::size_t block_frames() const override { return block_; }
  base::MatrixView<const float> loglikes() const override { return given_.view(); }
  std::string fill(std::size_t first, std::span<const std::uint32_t> columns) override {
    EXPECT_EQ(first % block_, 0u);
    EXPECT_TRUE(std::is_sorted(columns.begin(), columns.end()));
    ++calls;
    if (!failure_.empty() && first / block_ == failing_block_) return failure_;
    for (std::size_t t = first; t < std::min(whole_.rows(), first + block_); ++t)
      for (const std::uint32_t c : columns) {
        if (std::isnan(given_(t, c))) ++cells;
        given_(t, c) = whole_(t, c);
      }
    return {};
  }
  std::size_t calls = 0, cells = 0;

 private:
  const base::MatrixF& whole_;
  std::size_t block_;
  base::MatrixF given_;
  std::string failure_;
  std::size_t failing_block_;
};

std::optional<AlignResult> align_on_demand(const Problem& p, BlockSource& source, const AlignOptions& options,
                                           std::string& failure) {
  const auto pdfs = p.graph.pdfs(p.id_to_pdf);
  return viterbi_align(p.graph, p.id_to_pdf, source, build_column_map(pdfs), options, failure);
}

// Whatever the block size and the pruning (a wide beam, a narrow one with a
// retry, a cap on the tokens), the search reads only what it asked for and
// finds the same result, bit for bit, as with the whole matrix.
TEST(ViterbiAlignOnDemand, SameResultAsTheWholeMatrix) {
  std::mt19937 rng(7);
  const AlignOptions settings[] = {
      {.beam = 1e4f, .retry_beam = 1e4f, .acoustic_scale = 0.1f},
      {.beam = 1.0f, .retry_beam = 30.0f, .acoustic_scale = 1.0f, .min_active = 0},
      {.beam = 20.0f, .retry_beam = 20.0f, .acoustic_scale = 1.0f, .max_active = 2, .min_active = 1},
  };
  int aligned = 0;
  for (int i = 0; i < 1500; ++i) {
    Problem p = random_problem(rng);
    // Longer utterances than the brute force can take, so that blocks matter.
    const std::size_t frames = static_cast<std::size_t>(i % 40);
    p.loglikes = base::MatrixF(frames, p.loglikes.cols());
    for (auto& x : p.loglikes.vec()) x = std::uniform_real_distribution<float>(-30.0f, 0.0f)(rng);
    for (const AlignOptions& options : settings)
      for (const std::size_t block : {1u, 2u, 3u, 7u, 16u}) {
        SCOPED_TRACE(fmt::format("case {} block {} beam {}", i, block, options.beam));
        CaptureLog quiet;
        std::string want_failure, got_failure;
        const auto want = viterbi_align(p.graph, p.id_to_pdf, p.loglikes.view(),
                                        build_column_map(p.graph.pdfs(p.id_to_pdf)), options, want_failure);
        BlockSource source(p.loglikes, block);
        const auto got = align_on_demand(p, source, options, got_failure);
        ASSERT_EQ(got, want);
        EXPECT_EQ(got_failure, want_failure);
        aligned += want ? 1 : 0;
      }
  }
  EXPECT_GT(aligned, 2000);
}

// On a long utterance of a compiled graph the search asks for a narrow band of
// its pdfs; a source that fails ends the search with its reason, without a retry.
TEST(ViterbiAlignOnDemand, AsksForTheBandAndStopsOnAFailedFill) {
  const auto& m = graph_model();
  const std::vector<std::vector<std::uint32_t>> phones = {{2}, {3}, {4}, {5}};
  std::vector<std::vector<GraphPronunciation>> words;
  std::mt19937 rng(3);
  for (int w = 0; w < 60; ++w) words.push_back({pron(phones[rng() % 4])});
  Problem p{
      compile_training_graph(std::span<const std::vector<GraphPronunciation>>(words), m.model, m.tree, GraphOptions{}),
      m.model.id_to_pdf(),
      {}};
  const auto pdfs = p.graph.pdfs(p.id_to_pdf);
  const auto map = build_column_map(pdfs);
  // Each column likely near the places where the graph (in state order, which
  // runs from the first word to the last) reads it: the best path runs down a
  // diagonal.
  std::vector<std::vector<float>> places(pdfs.size());
  float place = 0.0f;
  for (const auto& state : p.graph.states) {
    bool emits = false;
    for (const auto& arc : state)
      if (arc.ilabel != 0) {
        places[map[p.id_to_pdf[arc.ilabel]]].push_back(place);
        emits = true;
      }
    place += emits ? 1.0f : 0.0f;
  }
  const std::size_t frames = 1000;
  p.loglikes = base::MatrixF(frames, pdfs.size());
  for (std::size_t t = 0; t < frames; ++t)
    for (std::size_t j = 0; j < pdfs.size(); ++j) {
      float nearest = 1e9f;
      for (const float at : places[j])
        nearest = std::min(nearest, std::abs(static_cast<float>(t) * place / frames - at));
      p.loglikes(t, j) = -nearest * 20.0f - std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
    }
  const auto want = p.align(AlignOptions{});
  ASSERT_TRUE(want);
  BlockSource source(p.loglikes, 16);
  std::string failure;
  EXPECT_EQ(align_on_demand(p, source, AlignOptions{}, failure), want);
  EXPECT_GE(source.calls, (frames + 15) / 16);
  EXPECT_LT(source.cells * 4, frames * pdfs.size()) << source.cells << " of " << frames * pdfs.size();

  CaptureLog log;
  BlockSource failing(p.loglikes, 16, "log-likelihood nan at frame 40 for pdf 3", 2);
  EXPECT_FALSE(align_on_demand(p, failing, AlignOptions{}, failure));
  EXPECT_EQ(failure, "log-likelihood nan at frame 40 for pdf 3");
  EXPECT_TRUE(log.find("alignment did not reach a final state; retrying with the retry beam").empty());
}

TEST(BuildColumnMap, MapsListedPdfsToTheirColumns) {
  EXPECT_EQ(build_column_map({}), std::vector<std::size_t>{kNoColumn});
  EXPECT_EQ(build_column_map(std::vector<std::uint32_t>{1, 4}),
            (std::vector<std::size_t>{kNoColumn, 0, kNoColumn, kNoColumn, 1}));
}

}  // namespace
}  // namespace lumra::test
