#include "kaldi/hmm/selfloops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "kaldi/fatal_matchers.h"
#include "kaldi/graph_fixture.h"

namespace lumra::test {
namespace {

using namespace lumra::kaldi;

// A state entered by an epsilon arc and by emitting arcs of two transition
// states becomes three: it keeps the epsilon kind met first, and two new states
// take the other kinds in order, each with a copy of its arcs and final cost.
TEST(AddSelfLoops, SplitsStatesEnteredByArcsOfSeveralKinds) {
  const auto& m = graph_model();
  const std::uint32_t y = m.fwd(0, 2, 0), a = m.fwd(0, 3, 0), b = m.fwd(0, 4, 0), c = m.fwd(0, 5, 0);
  TrainingGraph g;
  g.states = {{arc(y, 1), arc(0, 2, 0.5f)}, {arc(a, 2), arc(b, 2)}, {arc(c, 3)}, {}};
  g.finals = {{2, 1.5f}, {3, 0.0f}};
  add_self_loops(g, m.model);

  const auto ts = [&](std::uint32_t id) { return m.model.transition_id_to_transition_state(id); };
  const std::vector<std::vector<GraphArc>> want = {
      {arc(y, 1), arc(0, 2, 0.5f)},
      {arc(a, 4), arc(b, 5), arc(y - 1, 1)},
      {arc(c, 3)},
      {arc(c - 1, 3)},
      {arc(c, 3), arc(a - 1, 4)},
      {arc(c, 3), arc(b - 1, 5)},
  };
  EXPECT_EQ(g.states, want);
  const std::vector<std::pair<std::uint32_t, float>> finals = {{2, 1.5f}, {3, 0.0f}, {4, 1.5f}, {5, 1.5f}};
  EXPECT_EQ(g.finals, finals);
  EXPECT_EQ(g.final_costs, (std::vector<float>{1.5f, 0.0f, 1.5f, 1.5f}));
  const std::vector<std::optional<std::uint32_t>> loops = {std::nullopt, ts(y), std::nullopt, ts(c), ts(a), ts(b)};
  EXPECT_EQ(g.self_loop_states, loops);
}

// A transition state whose HMM state has no transition to itself gets no
// self-loop arc, though the state records its kind.
TEST(AddSelfLoops, NoLoopForHmmStatesWithoutOne) {
  Topology topo;
  topo.entries.push_back(one_state_entry({1, 3, 4, 5}, 0.5f));
  TopologyEntry no_loop;
  no_loop.phones = {2};
  no_loop.states = {HmmState{0, {{1, 1.0f}}}, HmmState{-1, {}}};
  topo.entries.push_back(no_loop);
  const ContextDependency tree = triphone_table_tree();
  const TransitionModel model(tree, topo);
  const std::uint32_t pdf = window_pdf(0, 2, 0);
  const std::uint32_t id = model.state_to_id()[TupleToTransitionState(model, 2, 0, pdf, pdf)];

  TrainingGraph g;
  g.states = {{arc(id, 1)}, {}};
  g.finals = {{1, 0.0f}};
  add_self_loops(g, model);
  EXPECT_EQ(g.states[1].size(), 0u);
  EXPECT_EQ(g.self_loop_states[1], model.transition_id_to_transition_state(id));
}

TEST(AddSelfLoops, ArcToMissingStateIsFatal) {
  TrainingGraph g;
  g.states = {{arc(0, 3)}};
  EXPECT_FATAL(add_self_loops(g, graph_model().model), "index out of bounds: the len is 1 but the index is 3");
}

// The worked case: an HMM whose first state has a self-loop (0.5) and two forward
// transitions (0.3, 0.2), and whose second state loops with 0.75.
struct WorkedCase {
  Topology topo;
  ContextDependency tree = triphone_table_tree();
  TransitionModel model;
  TrainingGraph graph;

  static Topology topology() {
    Topology topo;
    topo.entries.push_back(one_state_entry({1, 3, 4, 5}, 0.5f));
    TopologyEntry e;
    e.phones = {2};
    e.states = {HmmState{0, {{0, 0.5f}, {1, 0.3f}, {2, 0.2f}}}, HmmState{1, {{1, 0.75f}, {2, 0.25f}}},
                HmmState{-1, {}}};
    topo.entries.push_back(e);
    return topo;
  }

  WorkedCase() : topo(topology()), model(tree, topo) {
    const std::uint32_t pdf = window_pdf(0, 2, 0);
    const std::uint32_t s0 = TupleToTransitionState(model, 2, 0, pdf, pdf);
    const std::uint32_t s1 = TupleToTransitionState(model, 2, 1, pdf, pdf);
    const std::uint32_t i0 = model.state_to_id()[s0], i1 = model.state_to_id()[s1];
    graph.states = {
        {arc(0, 1, 1.0f)},
        {arc(i0 + 1, 2), arc(i0 + 2, 3, 0.25f), arc(i0, 1), arc(0, 3, 0.5f)},
        {arc(i1 + 1, 3), arc(i1, 2)},
        {},
    };
    graph.finals = {{3, 0.0f}};
    graph.final_costs = {0.0f};
    graph.self_loop_states = {std::nullopt, s0, s1, std::nullopt};
  }
};

TEST(AddTransitionProbs, WorkedCase) {
  struct Scales {
    float transition, self_loop;
    std::vector<std::vector<float>> weights;
  };
  const std::vector<Scales> cases = {
      // t(1) = -0.1 ln 0.5, t(2) = -0.1 ln 0.25; forward arcs renormalised over
      // the non-self-loop mass: 0.3 / 0.5 and 0.2 / 0.5.
      {1.0f, 0.1f, {{1.0f}, {0.5801403f, 1.2356054f, 0.0693147f, 0.5693147f}, {0.1386294f, 0.0287682f}, {}}},
      {2.0f, 0.5f, {{1.0f}, {1.3682248f, 2.4291550f, 0.3465736f, 0.8465736f}, {0.6931472f, 0.1438410f}, {}}},
      // Both scales 0: loops weigh 0 and forward arcs keep their base weight.
      {0.0f, 0.0f, {{1.0f}, {0.0f, 0.25f, 0.0f, 0.5f}, {0.0f, 0.0f}, {}}},
  };
  for (const auto& c : cases) {
    WorkedCase w;
    for (int repeat = 0; repeat < 2; ++repeat) {  // repeatable: same weights again
      add_transition_probs(w.graph, w.model, c.transition, c.self_loop);
      for (std::size_t s = 0; s < c.weights.size(); ++s)
        for (std::size_t a = 0; a < c.weights[s].size(); ++a)
          EXPECT_NEAR(w.graph.states[s][a].weight, c.weights[s][a], 2e-6)
              << "scales " << c.transition << "/" << c.self_loop << " state " << s << " arc " << a;
    }
    // Base weights are never changed.
    EXPECT_EQ(w.graph.states[1][1].base_weight, 0.25f);
  }
}

}  // namespace
}  // namespace lumra::test
