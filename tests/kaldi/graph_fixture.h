// Small models for the graph and alignment tests.
//
// Phones: 1 = silence, 2..5 = other phones. Every phone has one emitting HMM state
// with a self-loop and a forward arc to the final state, so a phone expands into
// a single emitting arc and the graphs stay small enough to draw by hand. The
// tree is a full triphone table (width 3, centre 1): every (previous, phone, next)
// window has its own pdf, so the transition id of an arc shows which window the
// compiler used.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "kaldi/hmm/context.h"
#include "kaldi/hmm/event_map.h"
#include "kaldi/hmm/graph.h"
#include "kaldi/hmm/topology.h"
#include "kaldi/hmm/transition.h"

namespace lumra::test {

using namespace lumra::kaldi;

inline constexpr std::uint32_t kSil = 1;
inline constexpr std::uint32_t kMaxPhone = 5;

// An arc whose cost and fixed base cost are both `weight`; no word or
// pronunciation unless given.
inline GraphArc arc(std::uint32_t ilabel, std::uint32_t next, float weight = 0.0f, std::int32_t word = -1,
                    std::int32_t pron = -1) {
  return GraphArc{ilabel, word, pron, next, weight, weight};
}

// One emitting state with (self-loop, forward) probabilities (loop, 1 - loop).
inline TopologyEntry one_state_entry(std::vector<std::uint32_t> phones, float loop) {
  TopologyEntry e;
  e.phones = std::move(phones);
  e.states.push_back(HmmState{0, {{0, loop}, {1, 1.0f - loop}}});
  e.states.push_back(HmmState{-1, {}});
  return e;
}

// The pdf of window [prev, phone, next].
inline std::uint32_t window_pdf(std::uint32_t prev, std::uint32_t phone, std::uint32_t next) {
  return (phone - 1) * 36 + prev * 6 + next;
}

inline ContextDependency triphone_table_tree() {
  std::vector<std::optional<EventMap>> by_phone(kMaxPhone + 1);
  for (std::uint32_t phone = 1; phone <= kMaxPhone; ++phone) {
    std::vector<std::optional<EventMap>> by_prev;
    for (std::uint32_t prev = 0; prev <= kMaxPhone; ++prev) {
      std::vector<std::optional<EventMap>> by_next;
      for (std::uint32_t next = 0; next <= kMaxPhone; ++next)
        by_next.emplace_back(EventMap::constant(window_pdf(prev, phone, next)));
      by_prev.emplace_back(EventMap::table(2, std::move(by_next)));
    }
    by_phone[phone] = EventMap::table(0, std::move(by_prev));
  }
  return ContextDependency(3, 1, EventMap::table(1, std::move(by_phone)));
}

struct GraphModel {
  Topology topo;
  ContextDependency tree;
  TransitionModel model;

  explicit GraphModel(float loop = 0.5f)
      : topo(Topology{{one_state_entry({1, 2, 3, 4, 5}, loop)}}), tree(triphone_table_tree()), model(tree, topo) {}

  // The forward and self-loop transition ids of window [prev, phone, next].
  std::uint32_t fwd(std::uint32_t prev, std::uint32_t phone, std::uint32_t next) const {
    const std::uint32_t pdf = window_pdf(prev, phone, next);
    return model.state_to_id()[TupleToTransitionState(model, phone, 0, pdf, pdf)] + 1;
  }
  std::uint32_t loop(std::uint32_t prev, std::uint32_t phone, std::uint32_t next) const {
    return fwd(prev, phone, next) - 1;
  }
};

inline const GraphModel& graph_model() {
  static const GraphModel m;
  return m;
}

// A pronunciation with only phones.
inline GraphPronunciation pron(const std::vector<std::uint32_t>& phones) {
  return GraphPronunciation{std::span<const std::uint32_t>(phones), {}, {}, {}, {}};
}

}  // namespace lumra::test
