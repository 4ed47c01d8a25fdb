/*
 * Builds and serves the transition model. It keeps a sorted list of transition-state tuples
 * (phone, HMM state, forward pdf, self-loop pdf), a numbering of transition ids over them, and a
 * log probability per id. build asks the tree which pdfs each (phone, pdf class) reaches and pairs
 * each pdf with every topology state of that class. It then sorts the tuples, and
 * number_transitions gives each tuple a consecutive run of ids, one per outgoing topology
 * transition, in transition-index order. Transition states and ids both count from 1, and slot 0
 * of each per-state and per-id table is a placeholder. from_fields rebuilds the derived tables
 * from stored data and rejects any mismatch.
 */
#include "kaldi/hmm/transition.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/error.h"
#include "base/log.h"

namespace lumra::kaldi {
namespace {

constexpr const char* kTransitionTarget = "lumra_kaldi::hmm::transition";
constexpr const char* kContextTarget = "lumra_kaldi::hmm::context";

// The entry covering `phone`, or nullptr (no fatal error), for checking stored data.
const TopologyEntry* find_entry(const Topology& topology, std::uint32_t phone) {
  // Same search as topology_for_phone (first entry in order, binary search), but returns nullptr
  // so from_fields can turn a missing phone into a thrown error.
  for (const auto& entry : topology.entries)
    if (!entry.phones.empty() && std::binary_search(entry.phones.begin(), entry.phones.end(), phone)) return &entry;
  return nullptr;
}

}  // namespace

// The unchecked build: every inconsistency stops fatally, with default limits.
TransitionModel::TransitionModel(const ContextDependency& ctx, const Topology& topology) : topology_(topology) {
  build(ctx, false, BuildLimits{});
}

TransitionModel TransitionModel::checked(const ContextDependency& ctx, const Topology& topology, BuildLimits limits) {
  // Rejected up front, since every later phone lookup binary-searches these lists.
  for (std::size_t e = 0; e < topology.entries.size(); ++e) {
    const auto& phones = topology.entries[e].phones;
    for (std::size_t i = 1; i < phones.size(); ++i)
      if (phones[i - 1] >= phones[i]) throw base::make_error("topology entry {} has phones out of order", e);
  }
  TransitionModel m;
  m.topology_ = topology;
  m.build(ctx, true, limits);
  return m;
}

void TransitionModel::build(const ContextDependency& ctx, bool checked, BuildLimits limits) {
  // A checked build reports what would be fatal as an ordinary error.
  auto stop = [checked](std::string message) {
    if (checked) throw base::Error(std::move(message));
    throw base::Fatal(message);
  };
  const auto phones = topology_.phones();
  if (phones.empty()) stop("topology covers no phones");

  // The pdfs the tree can answer and, per pdf, the (phone, pdf class) pairs that
  // reach it.
  std::vector<std::uint32_t> answers;
  // The empty event asks for every pdf the tree can answer; only the largest answer is kept, as
  // num_lists, to bound which pdfs get a list below.
  ctx.to_pdf().multi_map({}, answers);
  std::size_t num_lists = 0;
  if (!answers.empty()) {
    std::int32_t largest = std::numeric_limits<std::int32_t>::min();
    for (auto a : answers) largest = std::max(largest, static_cast<std::int32_t>(a));
    // For answers {0, 7, 3}, num_lists is 8, and any pdf at or above it is skipped in the loop
    // below.
    if (largest >= 0) num_lists = static_cast<std::size_t>(largest) + 1;
  }
  // Only the pdfs that some (phone, pdf class) reaches get a list, keyed in
  // ascending pdf order: a tree whose largest answer is huge (a corrupt imported
  // tree) must not make us allocate one list per possible pdf.
  std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::int32_t>>> pdf_info;
  const auto central = static_cast<std::int32_t>(ctx.central_position());
  std::size_t pairs = 0;
  for (auto phone : phones) {
    const std::size_t classes = topology_.num_pdf_classes(phone);
    for (std::size_t c = 0; c < classes; ++c) {
      const auto pdf_class = static_cast<std::int32_t>(c);
      // The event sets only key -1 (the pdf class) and the tree's central position (the phone);
      // multi_map collects the pdfs reachable with the other positions unset.
      const Event event = {{-1, pdf_class}, {central, static_cast<std::int32_t>(phone)}};
      std::vector<std::uint32_t> pdfs;
      ctx.to_pdf().multi_map(event, pdfs);
      std::sort(pdfs.begin(), pdfs.end());
      pdfs.erase(std::unique(pdfs.begin(), pdfs.end()), pdfs.end());
      // Only a warning: such a pair simply gets no transition state.
      if (pdfs.empty()) {
        base::log::warn(kContextTarget, "GetPdfInfo: no pdfs for this (phone, pdf-class)",
                        {{"phone", phone}, {"pdf_class", pdf_class}});
        continue;
      }
      for (auto pdf : pdfs) {
        if (pdf >= num_lists) continue;
        // Every (pdf, phone, pdf class) becomes at least one transition state
        // (or fails below), so the count bounds the pairs kept here.
        if (++pairs > limits.max_states) stop(fmt::format("more than {} transition states", limits.max_states));
        pdf_info[pdf].emplace_back(phone, pdf_class);
      }
    }
  }
  for (auto& [pdf, list] : pdf_info) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }

  // HMM states per (phone, pdf class).
  std::map<std::pair<std::uint32_t, std::int32_t>, std::vector<std::size_t>> states_of;
  // A pdf class may belong to several states of an entry, and each of those states gets its own
  // tuple below.
  for (auto phone : phones) {
    const auto& entry = topology_.topology_for_phone(phone);
    for (std::size_t j = 0; j < entry.states.size(); ++j)
      if (entry.states[j].pdf_class != -1) states_of[{phone, entry.states[j].pdf_class}].push_back(j);
  }

  for (const auto& [pdf, list] : pdf_info) {
    for (const auto& key : list) {
      auto it = states_of.find(key);
      // A pdf class that the tree answers but that no state of the phone's entry carries stops the
      // build.
      if (it == states_of.end()) stop(fmt::format("no hmm-state for phone {} pdf-class {}", key.first, key.second));
      for (auto j : it->second) {
        if (tuples_.size() >= limits.max_states) stop(fmt::format("more than {} transition states", limits.max_states));
        // build always sets both pdfs to the same value; tuples loaded through from_fields may
        // carry different ones.
        tuples_.push_back(Tuple{key.first, j, pdf, pdf});
      }
    }
  }
  // After sorting, a transition state's number is its tuple's position plus one, and
  // tuple_to_transition_state's lower_bound relies on this order.
  std::sort(tuples_.begin(), tuples_.end());

  if (checked) {
    // Counted in 64 bits before numbering, so an excessive id count is reported as an error and
    // does not wrap the uint32 ids.
    std::uint64_t ids = 0;
    for (const Tuple& t : tuples_) {
      ids += hmm_state_of(t).transitions.size();
      if (ids > limits.max_ids || ids >= std::numeric_limits<std::uint32_t>::max())
        stop(fmt::format("more than {} transition ids",
                         std::min<std::uint64_t>(limits.max_ids, std::numeric_limits<std::uint32_t>::max() - 1)));
    }
  }
  number_transitions();

  // Slot 0 stays a placeholder so ids index the table directly.
  log_probs_.assign(std::max<std::size_t>(id_to_state_.size(), 1), 0.0f);
  for (std::size_t id = 1; id < id_to_state_.size(); ++id) {
    const Tuple& t = tuples_[id_to_state_[id] - 1];
    const auto& arcs = hmm_state_of(t).transitions;
    // An id minus its state's first id is its transition index: for a state whose ids start at 7,
    // id 9 reads the state's third topology transition.
    const float p = base::at(arcs, id - state_to_id_[id_to_state_[id]]).second;
    // The negated test also rejects NaN, whose log would spread into every weight computed from
    // it.
    if (!(p > 0.0f)) stop("zero probability in topology; remove the entry instead");
    if (p > 1.0f) base::log::warn(kTransitionTarget, "transition probability greater than one", {{"prob", p}});
    log_probs_[id] = std::log(p);
  }
  compute_non_self_loop_log_probs();

  if (num_transition_ids() == 0 || num_transition_states() == 0)
    stop("assertion failed: self.num_transition_ids() != 0 && self.num_transition_states() != 0");
}

void TransitionModel::number_transitions() {
  const std::size_t n = tuples_.size();
  // Has n + 2 slots: slot 0 is unused, slots 1..n hold each state's first id, and slot n+1 is one
  // past the last id, so state s owns ids [state_to_id_[s], state_to_id_[s+1]).
  state_to_id_.assign(n + 2, 0);
  // For two tuples whose states have 2 and 3 transitions, state 1 gets ids 1-2, state 2 gets ids
  // 3-5, and next ends at 6, the size of the per-id tables.
  std::uint64_t next = 1;
  num_pdfs_ = 0;
  for (std::size_t s = 1; s <= n + 1; ++s) {
    state_to_id_[s] = static_cast<std::uint32_t>(next);
    if (s <= n) {
      const Tuple& t = tuples_[s - 1];
      next += hmm_state_of(t).transitions.size();
      if (next > std::numeric_limits<std::uint32_t>::max()) base::fatal("too many transition ids: {}", next);
      // num_pdfs_ ends as one past the largest pdf of any tuple, which is not the same as the
      // number of distinct pdfs.
      num_pdfs_ = std::max(
          {num_pdfs_, static_cast<std::size_t>(t.forward_pdf) + 1, static_cast<std::size_t>(t.self_loop_pdf) + 1});
    }
  }
  id_to_state_.assign(next, 0);
  id_to_pdf_.assign(next, 0);
  for (std::size_t s = 1; s <= n; ++s) {
    for (std::uint32_t id = state_to_id_[s]; id < state_to_id_[s + 1]; ++id) {
      id_to_state_[id] = static_cast<std::uint32_t>(s);
      // is_self_loop reads state_to_id_, which the first loop has already filled completely.
      id_to_pdf_[id] = is_self_loop(id) ? tuples_[s - 1].self_loop_pdf : tuples_[s - 1].forward_pdf;
    }
  }
}

const HmmState& TransitionModel::hmm_state_of(const Tuple& tuple) const {
  return base::at(topology_.topology_for_phone(tuple.phone).states, tuple.hmm_state);
}

TransitionModel TransitionModel::from_fields(Topology topology, std::vector<Tuple> tuples,
                                             std::vector<std::uint32_t> state_to_id,
                                             std::vector<std::uint32_t> id_to_state,
                                             std::vector<std::uint32_t> id_to_pdf, std::vector<float> log_probs,
                                             std::vector<float> non_self_loop_log_probs, std::size_t num_pdfs) {
  // The topology: phones ascending, destinations inside the entry, pdf classes >= -1.
  for (std::size_t e = 0; e < topology.entries.size(); ++e) {
    const auto& entry = topology.entries[e];
    for (std::size_t i = 1; i < entry.phones.size(); ++i)
      if (entry.phones[i - 1] >= entry.phones[i])
        throw base::make_error("topology entry {}: phones are not strictly ascending", e);
    for (std::size_t j = 0; j < entry.states.size(); ++j) {
      const auto& st = entry.states[j];
      if (st.pdf_class < -1) throw base::make_error("topology entry {} state {}: bad pdf class {}", e, j, st.pdf_class);
      for (const auto& arc : st.transitions)
        if (arc.first >= entry.states.size())
          throw base::make_error("topology entry {} state {}: transition to missing state {}", e, j, arc.first);
    }
  }
  // The tuples: strictly ascending, each naming an existing HMM state; count ids
  // before anything is allocated from them.
  if (tuples.empty()) throw base::Error("transition model has no transition states");
  std::uint64_t ids = 0;
  for (std::size_t s = 0; s < tuples.size(); ++s) {
    const Tuple& t = tuples[s];
    if (s > 0 && !(tuples[s - 1] < t))
      throw base::make_error("transition model: tuples not strictly ascending at {}", s + 1);
    const TopologyEntry* entry = find_entry(topology, t.phone);
    if (!entry) throw base::make_error("transition model: phone {} of {} is not in the topology", t.phone, t);
    if (t.hmm_state >= entry->states.size())
      throw base::make_error("transition model: {} names a missing HMM state", t);
    ids += entry->states[t.hmm_state].transitions.size();
  }
  if (ids == 0) throw base::Error("transition model has no transition ids");
  // The +1 is the placeholder id 0.
  if (ids + 1 != id_to_state.size())
    throw base::make_error("transition model: {} transition ids in id_to_state, {} expected", id_to_state.size(),
                           ids + 1);

  TransitionModel m;
  m.topology_ = std::move(topology);
  m.tuples_ = std::move(tuples);
  // The derived tables are recomputed from the tuples and must equal the stored ones exactly; only
  // the probabilities are taken as given, and just their sizes are checked.
  m.number_transitions();
  if (m.state_to_id_ != state_to_id) throw base::Error("transition model: state_to_id does not match the tuples");
  if (m.id_to_state_ != id_to_state) throw base::Error("transition model: id_to_state does not match the tuples");
  if (m.id_to_pdf_ != id_to_pdf) throw base::Error("transition model: id_to_pdf does not match the tuples");
  if (m.num_pdfs_ != num_pdfs)
    throw base::make_error("transition model: num_pdfs is {}, the tuples need {}", num_pdfs, m.num_pdfs_);
  if (log_probs.size() != m.id_to_state_.size())
    throw base::make_error("transition model: {} log probabilities for {} transition ids", log_probs.size(),
                           m.id_to_state_.size() - 1);
  if (non_self_loop_log_probs.size() != m.tuples_.size() + 1)
    throw base::make_error("transition model: {} non-self-loop log probabilities for {} transition states",
                           non_self_loop_log_probs.size(), m.tuples_.size());
  m.log_probs_ = std::move(log_probs);
  m.non_self_loop_log_probs_ = std::move(non_self_loop_log_probs);
  return m;
}

void TransitionModel::import_log_probs(const std::map<Tuple, std::vector<float>>& log_probs) {
  // Every tuple must appear with exactly its own number of transitions; map entries for tuples the
  // model lacks are ignored.
  std::vector<float> fresh(std::max<std::size_t>(id_to_state_.size(), 1), 0.0f);
  for (std::size_t s = 1; s <= tuples_.size(); ++s) {
    const Tuple& t = tuples_[s - 1];
    auto it = log_probs.find(t);
    if (it == log_probs.end()) throw base::make_error("no imported probabilities for tuple {}", t);
    const std::size_t own = state_to_id_[s + 1] - state_to_id_[s];
    if (it->second.size() != own)
      throw base::make_error("tuple {}: {} transitions here, {} imported", t, own, it->second.size());
    // Values are written from the state's first id onward, so the i-th imported value becomes the
    // log probability of transition index i.
    std::copy(it->second.begin(), it->second.end(), fresh.begin() + state_to_id_[s]);
  }
  log_probs_ = std::move(fresh);
  // Recomputed because the non-self-loop values derive from the self-loop probabilities just
  // replaced.
  compute_non_self_loop_log_probs();
}

void TransitionModel::compute_non_self_loop_log_probs() {
  std::vector<float> out(tuples_.size() + 1, 0.0f);
  for (std::size_t s = 1; s <= tuples_.size(); ++s) {
    const auto id = self_loop_of(static_cast<std::uint32_t>(s));
    // A state without a self-loop keeps 0 (ln 1), since every transition out of it leaves the
    // state.
    if (!id) continue;
    // For a self-loop probability of 0.75, x = 0.25 and ln 0.25 is stored; a self-loop probability
    // of 1 or more is clamped to 1e-10 so the log stays finite.
    float x = 1.0f - std::exp(base::at(log_probs_, *id));
    if (x <= 0.0f) {
      base::log::warn(kTransitionTarget, "non-self-loop probability <= 0", {{"non_self_loop_prob", x}});
      x = 1e-10f;
    }
    out[s] = std::log(x);
  }
  non_self_loop_log_probs_ = std::move(out);
}

void TransitionModel::set_transition_log_prob(std::uint32_t id, float log_prob) { base::at(log_probs_, id) = log_prob; }

// counts must already cover every id; an id outside it is an index error from base::at.
void TransitionModel::accumulate(std::uint32_t id, double weight, std::vector<double>& counts) {
  base::at(counts, id) += weight;
}

std::uint32_t TransitionModel::transition_id_to_transition_state(std::uint32_t id) const {
  return base::at(id_to_state_, id);
}

std::uint32_t TransitionModel::transition_id_to_pdf(std::uint32_t id) const { return base::at(id_to_pdf_, id); }

std::uint32_t TransitionModel::transition_id_to_transition_index(std::uint32_t id) const {
  // For a state whose ids start at 5, id 6 has transition index 1.
  return id - base::at(state_to_id_, transition_id_to_transition_state(id));
}

std::uint32_t TransitionModel::transition_id_to_phone(std::uint32_t id) const {
  return transition_state_to_tuple(transition_id_to_transition_state(id)).phone;
}

std::size_t TransitionModel::transition_id_to_hmm_state(std::uint32_t id) const {
  return transition_state_to_tuple(transition_id_to_transition_state(id)).hmm_state;
}

const Tuple& TransitionModel::transition_state_to_tuple(std::uint32_t state) const {
  // State 0 wraps to an index far beyond the list, as an index error.
  return base::at(tuples_, static_cast<std::size_t>(state) - 1);
}

float TransitionModel::transition_log_prob(std::uint32_t id) const { return base::at(log_probs_, id); }

float TransitionModel::non_self_loop_log_prob(std::uint32_t state) const {
  return base::at(non_self_loop_log_probs_, state);
}

// Follows the topology convention that the first transition back to the state's own index is its
// self-loop.
std::optional<std::uint32_t> TransitionModel::self_loop_of(std::uint32_t state) const {
  const Tuple& t = transition_state_to_tuple(state);
  const auto& arcs = hmm_state_of(t).transitions;
  for (std::size_t i = 0; i < arcs.size(); ++i)
    if (arcs[i].first == t.hmm_state) return state_to_id_[state] + static_cast<std::uint32_t>(i);
  return std::nullopt;
}

bool TransitionModel::is_self_loop(std::uint32_t id) const {
  const std::uint32_t state = transition_id_to_transition_state(id);
  const Tuple& t = transition_state_to_tuple(state);
  const auto& arcs = hmm_state_of(t).transitions;
  const std::size_t index = id - state_to_id_[state];
  return index < arcs.size() && arcs[index].first == t.hmm_state;
}

bool TransitionModel::is_final(std::uint32_t id) const {
  const std::uint32_t state = transition_id_to_transition_state(id);
  const Tuple& t = transition_state_to_tuple(state);
  const auto& entry = topology_.topology_for_phone(t.phone);
  const auto& arcs = base::at(entry.states, t.hmm_state).transitions;
  // An id is final when its destination is the entry's last state, which is the final state in the
  // built topologies.
  return base::at(arcs, id - state_to_id_[state]).first + 1 == entry.states.size();
}

std::int32_t TransitionModel::transition_state_to_pdf_class(std::uint32_t state) const {
  return hmm_state_of(transition_state_to_tuple(state)).pdf_class;
}

std::uint32_t TransitionModel::tuple_to_transition_state(const Tuple& tuple) const {
  // Binary search over the sorted tuples; the state number is the position plus one because state
  // 0 is unused.
  auto it = std::lower_bound(tuples_.begin(), tuples_.end(), tuple);
  if (it == tuples_.end() || *it != tuple) {
    base::fatal("TupleToTransitionState: no tuple ({}, {}, {}, {}) -- incompatible tree and model?", tuple.phone,
                tuple.hmm_state, tuple.forward_pdf, tuple.self_loop_pdf);
  }
  return static_cast<std::uint32_t>(it - tuples_.begin()) + 1;
}

std::vector<std::uint32_t> TransitionModel::pdfs_for_phones(std::span<const std::uint32_t> phones) const {
  std::vector<std::uint32_t> out;
  for (const auto& t : tuples_) {
    // Both pdfs of each tuple of a listed phone are collected; sorting and de-duplication then
    // list a pdf shared by several phones only once.
    if (std::find(phones.begin(), phones.end(), t.phone) != phones.end()) {
      out.push_back(t.forward_pdf);
      out.push_back(t.self_loop_pdf);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace lumra::kaldi
