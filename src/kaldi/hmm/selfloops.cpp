#include "kaldi/hmm/selfloops.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kaldi/hmm/transition.h"

namespace lumra::kaldi {
namespace {

// The kind of an arc: 0 for epsilon (transition states are numbered from 1),
// else the transition state of its transition id.
std::uint32_t kind_of(const GraphArc& arc, const TransitionModel& model) {
  return arc.ilabel == 0 ? 0 : model.transition_id_to_transition_state(arc.ilabel);
}

}  // namespace

void add_self_loops(TrainingGraph& graph, const TransitionModel& model) {
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  auto& states = graph.states;
  const std::size_t num_old = states.size();

  // 1. Incoming kinds, in the order first met. Almost every state has one, so the
  // first sits in a flat array and only further ones in per-state lists.
  std::vector<std::uint32_t> first_kind(num_old, kNone);
  std::vector<std::vector<std::uint32_t>> further_kinds(num_old);
  bool any_split = false;
  for (std::size_t s = 0; s < num_old; ++s) {
    for (const auto& arc : states[s]) {
      const std::uint32_t d = arc.nextstate;
      if (d >= num_old) base::index_out_of_bounds(num_old, d);
      const std::uint32_t kind = kind_of(arc, model);
      if (first_kind[d] == kNone) {
        first_kind[d] = kind;
      } else if (first_kind[d] != kind) {
        auto& more = further_kinds[d];
        if (std::find(more.begin(), more.end(), kind) == more.end()) more.push_back(kind);
        any_split = true;
      }
    }
  }

  if (any_split) {
    // 2. Split: each further kind of state j gets a copy of j (arcs and final
    // cost); the copies of j are consecutive from first_copy[j].
    std::vector<std::int64_t> final_index(num_old, -1);
    for (std::size_t f = 0; f < graph.finals.size(); ++f) {
      const std::uint32_t s = graph.finals[f].first;
      if (s >= num_old) base::index_out_of_bounds(num_old, s);
      final_index[s] = static_cast<std::int64_t>(f);
    }
    std::vector<std::uint32_t> first_copy(num_old, kNone);
    for (std::size_t j = 0; j < num_old; ++j) {
      if (further_kinds[j].empty()) continue;
      first_copy[j] = static_cast<std::uint32_t>(states.size());
      for (std::size_t k = 0; k < further_kinds[j].size(); ++k) {
        const auto fresh = static_cast<std::uint32_t>(states.size());
        std::vector<GraphArc> copy = states[j];
        states.push_back(std::move(copy));
        if (final_index[j] >= 0) {
          const float cost = graph.finals[static_cast<std::size_t>(final_index[j])].second;
          graph.finals.emplace_back(fresh, cost);
        }
      }
    }

    // 3. Redirect arcs into split states to the state of their own kind.
    for (auto& arcs : states) {
      for (auto& arc : arcs) {
        const std::uint32_t d = arc.nextstate;
        if (first_copy[d] == kNone) continue;
        const std::uint32_t kind = kind_of(arc, model);
        if (kind == first_kind[d]) continue;
        const auto& more = further_kinds[d];
        const auto k = static_cast<std::uint32_t>(std::find(more.begin(), more.end(), kind) - more.begin());
        arc.nextstate = first_copy[d] + k;
      }
    }
  }

  // 4. The transition state each state's self-loop belongs to.
  graph.self_loop_states.assign(states.size(), std::nullopt);
  for (const auto& arcs : states)
    for (const auto& arc : arcs)
      if (arc.ilabel != 0) graph.self_loop_states[arc.nextstate] = model.transition_id_to_transition_state(arc.ilabel);

  // 5. The self-loop arcs.
  for (std::size_t k = 0; k < states.size(); ++k) {
    const auto& ts = graph.self_loop_states[k];
    if (!ts) continue;
    if (const auto loop = model.self_loop_of(*ts))
      states[k].push_back(GraphArc{*loop, -1, -1, static_cast<std::uint32_t>(k), 0.0f, 0.0f});
  }

  // 6. Final costs in the order of `finals`.
  graph.final_costs.clear();
  for (const auto& [s, cost] : graph.finals) graph.final_costs.push_back(cost);
}

void add_transition_probs(TrainingGraph& graph, const TransitionModel& model, float transition_scale,
                          float self_loop_scale) {
  for (std::size_t j = 0; j < graph.states.size(); ++j) {
    const auto& ts = base::at(graph.self_loop_states, j);
    const float t = ts ? -self_loop_scale * model.non_self_loop_log_prob(*ts) : 0.0f;
    for (auto& arc : graph.states[j]) {
      if (arc.ilabel == 0) {
        arc.weight = arc.base_weight + t;
      } else if (arc.nextstate == j && model.is_self_loop(arc.ilabel)) {
        arc.weight = -self_loop_scale * model.transition_log_prob(arc.ilabel);
      } else {
        const float forward = model.transition_log_prob(arc.ilabel) -
                              model.non_self_loop_log_prob(model.transition_id_to_transition_state(arc.ilabel));
        arc.weight = (arc.base_weight - transition_scale * forward) + t;
      }
    }
  }
}

}  // namespace lumra::kaldi
