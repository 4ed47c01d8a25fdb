#include "kaldi/align/equal.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/rng.h"
#include "kaldi/hmm/transition.h"

namespace lumra::kaldi {
namespace {

constexpr const char* kTarget = "lumra_kaldi::align::equal";
constexpr std::size_t kAttempts = 20;
constexpr std::size_t kGuidedAttempts = 10;
__extension__ typedef unsigned __int128 U128;

// A uniform index in [0, n), n >= 1, by the widening-multiply method: one output
// in most cases, a second only when the low half of the product could carry.
std::uint64_t uniform_index(base::Xoshiro256pp& rng, std::uint64_t n) {
  if (n < (std::uint64_t{1} << 32)) {
    const std::uint64_t x = rng.next() >> 32;
    const std::uint64_t m = x * n;
    std::uint64_t hi = m >> 32;
    const auto lo = static_cast<std::uint32_t>(m);
    if (lo > static_cast<std::uint32_t>((std::uint64_t{1} << 32) - n)) {
      const std::uint64_t y = rng.next() >> 32;
      const auto carry_in = static_cast<std::uint32_t>((y * n) >> 32);
      if (static_cast<std::uint32_t>(lo + carry_in) < lo) hi += 1;
    }
    return hi;
  }
  const U128 m = static_cast<U128>(rng.next()) * n;
  std::uint64_t hi = static_cast<std::uint64_t>(m >> 64);
  const auto lo = static_cast<std::uint64_t>(m);
  if (lo > 0 - n) {
    const auto carry_in = static_cast<std::uint64_t>((static_cast<U128>(rng.next()) * n) >> 64);
    if (lo + carry_in < lo) hi += 1;
  }
  return hi;
}

base::Xoshiro256pp make_rng(std::uint64_t seed, std::uint64_t utterance_index) {
  return base::Xoshiro256pp::from_seed(seed ^ (utterance_index * 0x9e3779b97f4a7c15ULL));
}

struct Walk {
  std::vector<std::uint32_t> path{0};  // states, starting at 0
  std::vector<std::size_t> chosen;     // arc index taken at each path position but the last
  std::size_t emitting = 0;
};

class Walker {
 public:
  // Checks that every arc and final names an existing state.
  Walker(const TrainingGraph& graph, const TransitionModel& model, std::size_t frames)
      : graph_(graph), model_(model), frames_(frames) {
    const std::size_t n = graph.states.size();
    for (const auto& arcs : graph.states)
      for (const auto& arc : arcs)
        if (arc.nextstate >= n) base::index_out_of_bounds(n, arc.nextstate);
    is_final_.assign(n, false);
    final_cost_.assign(n, 0.0f);
    for (const auto& [state, cost] : graph.finals) {
      if (state >= n) base::index_out_of_bounds(n, state);
      if (is_final_[state]) continue;  // at most one entry per state: the first counts
      is_final_[state] = true;
      final_cost_[state] = cost;
    }
  }

  bool is_final(std::uint32_t s) const { return is_final_[s]; }
  float final_cost(std::uint32_t s) const { return final_cost_[s]; }

  // The guided choice at state s: the forward emitting arc whose destination HMM
  // state is lowest; else, at a state with only (two or more) epsilon arcs, the
  // second arc; else nothing.
  std::optional<std::size_t> guided(std::uint32_t s) const {
    const auto& arcs = graph_.states[s];
    std::optional<std::size_t> pick;
    std::size_t pick_dest = 0;
    bool all_epsilon = true;
    for (std::size_t a = 0; a < arcs.size(); ++a) {
      const GraphArc& arc = arcs[a];
      if (arc.ilabel == 0) continue;
      all_epsilon = false;
      if (arc.nextstate == s) continue;
      const std::uint32_t ts = model_.transition_id_to_transition_state(arc.ilabel);
      const Tuple& tuple = model_.transition_state_to_tuple(ts);
      const TopologyEntry& entry = model_.topology().topology_for_phone(tuple.phone);
      const auto& transitions = base::at(entry.states, tuple.hmm_state).transitions;
      const std::size_t index = arc.ilabel - model_.state_to_id()[ts];
      const std::size_t dest = base::at(transitions, index).first;
      if (dest <= tuple.hmm_state) continue;
      if (!pick || dest < pick_dest) {
        pick = a;
        pick_dest = dest;
      }
    }
    if (pick) return pick;
    if (all_epsilon && arcs.size() >= 2) return 1;
    return std::nullopt;
  }

  Walk walk(std::size_t attempt, base::Xoshiro256pp& rng) const {
    Walk w;
    const std::size_t limit = (frames_ + graph_.states.size()) * 100 + 100;
    std::size_t steps = 0;
    while (true) {
      const std::uint32_t s = w.path.back();
      const auto& arcs = graph_.states[s];
      const std::size_t choices = arcs.size() + (is_final(s) ? 1 : 0);
      if (choices == 0) break;
      if (++steps > limit) break;
      std::size_t arc_index;
      std::optional<std::size_t> guided_arc;
      if (attempt < kGuidedAttempts && !arcs.empty()) guided_arc = guided(s);
      if (guided_arc) {
        arc_index = *guided_arc;
      } else {
        const std::uint64_t c = uniform_index(rng, choices);
        if (c == arcs.size()) break;  // the stop choice
        arc_index = static_cast<std::size_t>(c);
      }
      const GraphArc& arc = arcs[arc_index];
      if (arc.nextstate == s) continue;  // a self-loop: stay
      w.chosen.push_back(arc_index);
      w.path.push_back(arc.nextstate);
      if (arc.ilabel != 0) ++w.emitting;
    }
    return w;
  }

  // Whether the emitting arc `arc` leaves its phone (its transition leads to the
  // final state of the phone's topology entry).
  bool leaves_phone(const GraphArc& arc) const {
    if (arc.ilabel == 0) return false;
    const std::uint32_t ts = model_.transition_id_to_transition_state(arc.ilabel);
    const Tuple& tuple = model_.transition_state_to_tuple(ts);
    const TopologyEntry& entry = model_.topology().topology_for_phone(tuple.phone);
    const auto& transitions = base::at(entry.states, tuple.hmm_state).transitions;
    const std::size_t index = arc.ilabel - model_.state_to_id()[ts];
    return base::at(transitions, index).first + 1 >= entry.states.size();
  }

  // The first emitting self-loop arc of state s.
  const GraphArc* emitting_self_loop(std::uint32_t s) const {
    for (const auto& arc : graph_.states[s])
      if (arc.ilabel != 0 && arc.nextstate == s) return &arc;
    return nullptr;
  }

  const TrainingGraph& graph() const { return graph_; }

 private:
  const TrainingGraph& graph_;
  const TransitionModel& model_;
  std::size_t frames_;
  std::vector<bool> is_final_;
  std::vector<float> final_cost_;
};

}  // namespace

std::optional<AlignResult> equal_align(const TrainingGraph& graph, std::size_t num_frames, const TransitionModel& model,
                                       std::uint64_t seed, std::uint64_t utterance_index) {
  if (graph.states.empty()) {
    base::log::warn(kTarget, "EqualAlign: empty graph");
    return std::nullopt;
  }
  const Walker walker(graph, model, num_frames);
  auto rng = make_rng(seed, utterance_index);

  // Draw walks until one fits the frame count.
  std::vector<std::size_t> attempted;
  Walk walk;
  bool accepted = false;
  for (std::size_t attempt = 0; attempt < kAttempts && !accepted; ++attempt) {
    walk = walker.walk(attempt, rng);
    attempted.push_back(walk.emitting);
    if (!walker.is_final(walk.path.back())) continue;
    if (walk.emitting == num_frames) {
      accepted = true;
    } else if (walk.emitting < num_frames) {
      for (const auto s : walk.path)
        if (walker.emitting_self_loop(s)) {
          accepted = true;
          break;
        }
    }
  }
  if (!accepted) {
    if (!walker.is_final(walk.path.back())) {
      base::log::warn(kTarget, "EqualAlign: could not draw a path reaching a final state");
      return std::nullopt;
    }
    if (walk.emitting > num_frames) {
      base::log::warn(kTarget, "EqualAlign: utterance has too few frames to align",
                      {{"attempted", fmt::format("{}", attempted)}, {"num_frames", num_frames}});
      return std::nullopt;
    }
  }

  // Spread the frames: one per emitting arc, the rest over the self-loops,
  // an equal share to every phone visit on the path that has a self-loop
  // (earlier visits taking the remainder), each visit's share spread evenly
  // over its self-loop positions. Shares per self-loop position instead would
  // give a silence of five looping states five times a phone's frames, and the
  // flat start would then teach the silence model much of the speech.
  const std::size_t positions = walk.path.size();
  std::vector<const GraphArc*> loops(positions);
  std::vector<std::size_t> visit(positions);  // the phone visit of each position
  std::size_t with_loop = 0;
  for (std::size_t i = 0, v = 0; i < positions; ++i) {
    loops[i] = walker.emitting_self_loop(walk.path[i]);
    if (loops[i]) ++with_loop;
    visit[i] = v;
    if (i + 1 < positions && walker.leaves_phone(graph.states[walk.path[i]][walk.chosen[i]])) ++v;
  }
  if (with_loop == 0 && walk.emitting < num_frames) {
    base::log::warn(kTarget, "EqualAlign: no self-loops on the chosen path; cannot match length");
    return std::nullopt;
  }
  const std::size_t extra = num_frames - walk.emitting;
  std::vector<std::size_t> loop_frames(positions, 0);
  if (with_loop > 0 && extra > 0) {
    // Visits with a self-loop, in path order: [first position, loop count].
    std::vector<std::pair<std::size_t, std::size_t>> visits;
    for (std::size_t i = 0; i < positions; ++i) {
      if (!loops[i]) continue;
      if (visits.empty() || visit[visits.back().first] != visit[i])
        visits.emplace_back(i, 1);
      else
        ++visits.back().second;
    }
    const std::size_t per_visit = extra / visits.size();
    std::size_t visit_rem = extra - per_visit * visits.size();
    for (const auto& [first, count] : visits) {
      std::size_t share = per_visit;
      if (visit_rem > 0) {
        ++share;
        --visit_rem;
      }
      const std::size_t per = share / count;
      std::size_t rem = share - per * count;
      for (std::size_t i = first, k = 0; k < count; ++i) {
        if (!loops[i]) continue;
        loop_frames[i] = per + (rem > 0 ? 1 : 0);
        if (rem > 0) --rem;
        ++k;
      }
    }
  }

  AlignResult result;
  result.alignment.reserve(num_frames);
  double total = 0.0;
  for (std::size_t i = 0; i < positions; ++i) {
    const std::uint32_t s = walk.path[i];
    if (const GraphArc* loop = loops[i]) {
      const std::size_t count = loop_frames[i];
      for (std::size_t k = 0; k < count; ++k) {
        result.alignment.push_back(loop->ilabel);
        if (loop->word != -1) {
          result.words.push_back(static_cast<std::uint32_t>(loop->word));
          result.prons.push_back(loop->pron);
        }
        total += static_cast<double>(loop->weight);
      }
    }
    if (i + 1 < positions) {
      const GraphArc& arc = graph.states[s][walk.chosen[i]];
      if (arc.ilabel != 0) result.alignment.push_back(arc.ilabel);
      if (arc.word != -1) {
        result.words.push_back(static_cast<std::uint32_t>(arc.word));
        result.prons.push_back(arc.pron);
      }
      total += static_cast<double>(arc.weight);
    } else {
      total += static_cast<double>(walker.final_cost(s));
    }
  }
  if (result.alignment.size() != num_frames) {
    base::log::warn(kTarget, "EqualAlign: produced the wrong number of frames",
                    {{"got", result.alignment.size()}, {"want", num_frames}});
    return std::nullopt;
  }
  result.score = -static_cast<float>(total);
  return result;
}

}  // namespace lumra::kaldi
