// A small transition model whose phones all share one looped topology, and
// alignments built from it phone by phone: shared by the tests of alignment
// operations.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "kaldi/hmm/context.h"
#include "kaldi/hmm/event_map.h"
#include "kaldi/hmm/topology.h"
#include "kaldi/hmm/transition.h"

namespace lumra::test {

using namespace lumra::kaldi;

using Ids = std::vector<std::uint32_t>;

// Three emitting states, each with a self-loop and one forward arc, then the final
// state. Every emitting state can therefore be visited by forward arc and loops.
inline TopologyEntry looped_entry(std::vector<std::uint32_t> phones, float loop = 0.75f) {
  TopologyEntry e;
  e.phones = std::move(phones);
  for (std::size_t s = 0; s < 3; ++s) {
    e.states.push_back(HmmState{static_cast<std::int32_t>(s), {{s, loop}, {s + 1, 1.0f - loop}}});
  }
  e.states.push_back(HmmState{-1, {}});
  return e;
}

// A monophone tree over phones 1..4: one pdf per (phone, pdf class).
inline ContextDependency monophone_tree(const Topology& topo) {
  std::int32_t counter = 0;
  EventMap map = stub_map_for_phone_sets({{1}, {2}, {3}, {4}}, topo, {false, false, false, false}, counter);
  return ContextDependency(1, 0, std::move(map));
}

// A triphone tree (width 3, centre 1): every (phone, class) has its pdf, and
// phone 3 has a second set of pdfs when its left neighbour is phone 2.
inline ContextDependency triphone_tree() {
  std::vector<std::optional<EventMap>> by_phone(5);
  std::uint32_t next = 0;
  for (std::int32_t phone = 1; phone <= 4; ++phone) {
    std::vector<std::optional<EventMap>> by_class;
    for (int c = 0; c < 3; ++c) {
      if (phone == 3) {
        by_class.emplace_back(EventMap::split(0, {2}, EventMap::constant(next + 100), EventMap::constant(next)));
      } else {
        by_class.emplace_back(EventMap::constant(next));
      }
      ++next;
    }
    by_phone[static_cast<std::size_t>(phone)] = EventMap::table(-1, std::move(by_class));
  }
  return ContextDependency(3, 1, EventMap::table(1, std::move(by_phone)));
}

inline Topology looped_topology() {
  Topology topo;
  topo.entries.push_back(looped_entry({1, 2, 3, 4}));
  return topo;
}

struct LoopedModel {
  Topology topo = looped_topology();
  ContextDependency tree = monophone_tree(topo);
  TransitionModel model{tree, topo};
};

inline const LoopedModel& looped_model() {
  static const LoopedModel f;
  return f;
}

// The self-loop and the forward id of (phone, hmm state).
inline std::uint32_t loop_id(const TransitionModel& m, std::uint32_t phone, std::size_t hmm_state) {
  for (std::uint32_t id = 1; id <= m.num_transition_ids(); ++id) {
    if (m.transition_id_to_phone(id) == phone && m.transition_id_to_hmm_state(id) == hmm_state && m.is_self_loop(id))
      return id;
  }
  ADD_FAILURE() << "no self-loop for phone " << phone << " state " << hmm_state;
  return 0;
}
inline std::uint32_t fwd_id(const TransitionModel& m, std::uint32_t phone, std::size_t hmm_state) {
  for (std::uint32_t id = 1; id <= m.num_transition_ids(); ++id) {
    if (m.transition_id_to_phone(id) == phone && m.transition_id_to_hmm_state(id) == hmm_state && !m.is_self_loop(id))
      return id;
  }
  ADD_FAILURE() << "no forward arc for phone " << phone << " state " << hmm_state;
  return 0;
}

// One visit of each state of `phone`, `loops[s]` self-loops in state s, either
// self-loops first (not reordered) or forward arc first (reordered).
inline Ids phone_frames(const TransitionModel& m, std::uint32_t phone, std::vector<int> loops, bool reordered) {
  Ids out;
  for (std::size_t s = 0; s < 3; ++s) {
    if (reordered) out.push_back(fwd_id(m, phone, s));
    for (int k = 0; k < loops[s]; ++k) out.push_back(loop_id(m, phone, s));
    if (!reordered) out.push_back(fwd_id(m, phone, s));
  }
  return out;
}

inline Ids concat(std::initializer_list<Ids> parts) {
  Ids out;
  for (const Ids& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The id of the arc from `hmm_state` to `dest` of `phone`.
inline std::uint32_t arc_id(const TransitionModel& m, std::uint32_t phone, std::size_t hmm_state, std::size_t dest) {
  const auto& states = TopologyForPhone(m.topology(), phone).states;
  for (std::uint32_t id = 1; id <= m.num_transition_ids(); ++id) {
    if (m.transition_id_to_phone(id) != phone || m.transition_id_to_hmm_state(id) != hmm_state) continue;
    if (states[hmm_state].transitions[m.transition_id_to_transition_index(id)].first == dest) return id;
  }
  ADD_FAILURE() << "no arc " << hmm_state << " -> " << dest << " for phone " << phone;
  return 0;
}

}  // namespace lumra::test
