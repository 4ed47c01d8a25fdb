// The transition model: numbers every (phone, HMM state, pdf) combination that can
// occur as a transition state, and every arc leaving such a state as a transition
// id, with natural-log probabilities.
//
// Numbering (alignments, graphs and stored models depend on it):
// - transition states are numbered from 1 in ascending `Tuple` order;
// - transition ids are numbered from 1, state after state, and within a state one
//   id per transition of its HmmState in the order of that state's list; the
//   transition index of an id is its arc's position in that list;
// - id 0 is no transition (the graphs' epsilon label); element 0 of every per-id
//   and per-state list is a placeholder.
// Probabilities are natural logs in single precision. An index outside a list is
// fatal ("index out of bounds: the len is {} but the index is {}").
//
// Built once; afterwards only the probabilities change (import, re-estimation).
// Read concurrently by many threads; changes need exclusive access.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "kaldi/hmm/context.h"
#include "kaldi/hmm/topology.h"

namespace lumra::kaldi {

// One transition state. Ordered lexicographically in field order.
struct Tuple {
  std::uint32_t phone = 0;
  std::size_t hmm_state = 0;
  std::uint32_t forward_pdf = 0;
  std::uint32_t self_loop_pdf = 0;

  auto operator<=>(const Tuple&) const = default;
};

class TransitionModel {
 public:
  // Builds the model of `topology` for the pdfs that `ctx` answers. Fatal errors:
  // "topology covers no phones", "no hmm-state for phone {} pdf-class {}", "zero
  // probability in topology; remove the entry instead", "assertion failed:
  // self.num_transition_ids() != 0 && self.num_transition_states() != 0",
  // "TopologyForPhone(): phone {} not covered". Warns "GetPdfInfo: no pdfs for this
  // (phone, pdf-class)" and "transition probability greater than one".
  TransitionModel(const ContextDependency& ctx, const Topology& topology);

  // Bounds of a checked build: the most transition states and transition ids
  // the caller can accept (a model read from a file must match its own tables).
  struct BuildLimits {
    std::size_t max_states = SIZE_MAX;
    std::size_t max_ids = SIZE_MAX;
  };

  // As the constructor, for a tree and topology read from outside: every fatal
  // error of the constructor is instead a base::Error with the same message, a
  // topology entry whose phones are not strictly ascending is the error
  // "topology entry {} has phones out of order", and a build that would exceed
  // `limits` stops early with "more than {} transition states" or "more than {}
  // transition ids" before allocating for them.
  static TransitionModel checked(const ContextDependency& ctx, const Topology& topology, BuildLimits limits);

  // A model from stored fields (the model file's order). Every derived field is
  // checked against the topology and tuples; a mismatch is a base::Error naming it.
  static TransitionModel from_fields(Topology topology, std::vector<Tuple> tuples,
                                     std::vector<std::uint32_t> state_to_id, std::vector<std::uint32_t> id_to_state,
                                     std::vector<std::uint32_t> id_to_pdf, std::vector<float> log_probs,
                                     std::vector<float> non_self_loop_log_probs, std::size_t num_pdfs);

  // Replaces the log-probabilities by imported ones: for each transition state, the
  // map's list for its tuple (one natural-log value per transition). Throws
  // base::Error "no imported probabilities for tuple {}" or "tuple {}: {}
  // transitions here, {} imported"; the model is then unchanged.
  void import_log_probs(const std::map<Tuple, std::vector<float>>& log_probs);

  // Recomputes the non-self-loop log-probabilities from `log_probs`: ln(1 - p) of
  // the self-loop probability p, floored at ln(1e-10) with the warning
  // "non-self-loop probability <= 0"; 0 for a state without self-loop.
  void compute_non_self_loop_log_probs();

  // Sets one transition's log-probability (re-estimation); the caller runs
  // compute_non_self_loop_log_probs afterwards.
  void set_transition_log_prob(std::uint32_t id, float log_prob);

  // Adds `weight` to counts[id] (counts indexed by transition id, length
  // num_transition_ids() + 1).
  static void accumulate(std::uint32_t id, double weight, std::vector<double>& counts);

  TransitionModel clone() const { return *this; }
  bool operator==(const TransitionModel&) const = default;

  // Stored fields, in the model file's order.
  const Topology& topology() const { return topology_; }
  const std::vector<Tuple>& tuples() const { return tuples_; }
  const std::vector<std::uint32_t>& state_to_id() const { return state_to_id_; }
  const std::vector<std::uint32_t>& id_to_state() const { return id_to_state_; }
  const std::vector<std::uint32_t>& id_to_pdf() const { return id_to_pdf_; }
  const std::vector<float>& log_probs() const { return log_probs_; }
  const std::vector<float>& non_self_loop_log_probs() const { return non_self_loop_log_probs_; }
  std::size_t num_pdfs() const { return num_pdfs_; }

  std::size_t num_transition_ids() const { return id_to_state_.size() - 1; }
  std::size_t num_transition_states() const { return tuples_.size(); }

  std::uint32_t transition_id_to_transition_state(std::uint32_t id) const;
  std::uint32_t transition_id_to_pdf(std::uint32_t id) const;
  std::uint32_t transition_id_to_transition_index(std::uint32_t id) const;
  std::uint32_t transition_id_to_phone(std::uint32_t id) const;
  std::size_t transition_id_to_hmm_state(std::uint32_t id) const;
  // The tuple of transition state s (s >= 1; s = 0 is an index error).
  const Tuple& transition_state_to_tuple(std::uint32_t state) const;
  float transition_log_prob(std::uint32_t id) const;
  float non_self_loop_log_prob(std::uint32_t state) const;
  // The id of the state's self-loop, or nothing when its HMM state has none.
  std::optional<std::uint32_t> self_loop_of(std::uint32_t state) const;
  bool is_self_loop(std::uint32_t id) const;
  // Whether the id's arc enters the final (last) state of its phone's entry.
  bool is_final(std::uint32_t id) const;
  std::int32_t transition_state_to_pdf_class(std::uint32_t state) const;
  // The transition state of `tuple`; fatal "TupleToTransitionState: no tuple ({}, {},
  // {}, {}) -- incompatible tree and model?" when absent.
  std::uint32_t tuple_to_transition_state(const Tuple& tuple) const;
  // The sorted distinct forward and self-loop pdfs of the tuples of `phones`.
  std::vector<std::uint32_t> pdfs_for_phones(std::span<const std::uint32_t> phones) const;

 private:
  TransitionModel() = default;
  // The constructor's work; `checked` turns its fatal errors into base::Error.
  void build(const ContextDependency& ctx, bool checked, BuildLimits limits);
  // Fills state_to_id, id_to_state, id_to_pdf and num_pdfs from the tuples.
  void number_transitions();
  const HmmState& hmm_state_of(const Tuple& tuple) const;

  Topology topology_;
  std::vector<Tuple> tuples_;
  std::vector<std::uint32_t> state_to_id_;
  std::vector<std::uint32_t> id_to_state_;
  std::vector<std::uint32_t> id_to_pdf_;
  std::vector<float> log_probs_;
  std::vector<float> non_self_loop_log_probs_;
  std::size_t num_pdfs_ = 0;
};

// The transition state of (phone, hmm_state, forward_pdf, self_loop_pdf).
inline std::uint32_t TupleToTransitionState(const TransitionModel& model, std::uint32_t phone, std::size_t hmm_state,
                                            std::uint32_t forward_pdf, std::uint32_t self_loop_pdf) {
  return model.tuple_to_transition_state(Tuple{phone, hmm_state, forward_pdf, self_loop_pdf});
}

}  // namespace lumra::kaldi

// "Tuple { phone: 4, hmm_state: 1, forward_pdf: 17, self_loop_pdf: 17 }"
template <>
struct fmt::formatter<lumra::kaldi::Tuple> : fmt::formatter<fmt::string_view> {
  template <class Ctx>
  auto format(const lumra::kaldi::Tuple& t, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "Tuple {{ phone: {}, hmm_state: {}, forward_pdf: {}, self_loop_pdf: {} }}",
                          t.phone, t.hmm_state, t.forward_pdf, t.self_loop_pdf);
  }
};
