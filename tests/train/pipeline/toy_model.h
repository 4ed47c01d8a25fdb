// A toy monophone model for the interval and refinement tests: phones 1 to 4
// (1 is the silence), three emitting states each with a self-loop, one pdf per
// (phone, state), and one-dimensional Gaussians whose means the test chooses.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../../fixtures/bundle_around.h"
#include "kaldi/align/result.h"
#include "kaldi/gmm/am.h"
#include "kaldi/hmm/context.h"
#include "kaldi/hmm/topology.h"
#include "kaldi/hmm/transition.h"
#include "model/model_file/bundle.h"

namespace lumra::test {

inline kaldi::Topology toy_topology() {
  kaldi::TopologyEntry e;
  e.phones = {1, 2, 3, 4};
  for (std::size_t s = 0; s < 3; ++s)
    e.states.push_back(kaldi::HmmState{static_cast<std::int32_t>(s), {{s, 0.75f}, {s + 1, 0.25f}}});
  e.states.push_back(kaldi::HmmState{-1, {}});
  kaldi::Topology topo;
  topo.entries.push_back(std::move(e));
  return topo;
}

struct ToyModel {
  kaldi::Topology topology = toy_topology();
  kaldi::ContextDependency tree = [this] {
    std::int32_t counter = 0;
    return kaldi::ContextDependency(
        1, 0, kaldi::stub_map_for_phone_sets({{1}, {2}, {3}, {4}}, topology, {false, false, false, false}, counter));
  }();
  kaldi::TransitionModel tm{tree, topology};

  std::uint32_t id(std::uint32_t phone, std::size_t state, bool loop) const {
    for (std::uint32_t i = 1; i <= tm.num_transition_ids(); ++i)
      if (tm.transition_id_to_phone(i) == phone && tm.transition_id_to_hmm_state(i) == state &&
          tm.is_self_loop(i) == loop)
        return i;
    ADD_FAILURE() << "no transition for phone " << phone << " state " << state;
    return 0;
  }
  std::uint32_t pdf(std::uint32_t phone, std::size_t state) const {
    return tm.transition_id_to_pdf(id(phone, state, false));
  }
  // `n` frames of one phone: one in state 0, the rest but one in state 1
  // (self-loops first), one in state 2. Shorter runs (not a path of the HMM,
  // which refinement does not need): one frame in state 1, or states 0 and 1.
  std::vector<std::uint32_t> frames(std::uint32_t phone, std::size_t n) const {
    if (n == 1) return {id(phone, 1, false)};
    if (n == 2) return {id(phone, 0, false), id(phone, 1, false)};
    std::vector<std::uint32_t> out{id(phone, 0, false)};
    for (std::size_t k = 0; k + 3 < n; ++k) out.push_back(id(phone, 1, true));
    out.push_back(id(phone, 1, false));
    out.push_back(id(phone, 2, false));
    return out;
  }
  // An alignment of phones with their frame counts.
  kaldi::AlignResult align(const std::vector<std::pair<std::uint32_t, std::size_t>>& phones) const {
    kaldi::AlignResult r;
    for (const auto& [phone, n] : phones) {
      const auto f = frames(phone, n);
      r.alignment.insert(r.alignment.end(), f.begin(), f.end());
    }
    return r;
  }
  // One-dimensional unit-variance Gaussians: every state of phone p has mean
  // `means[p - 1]`, or with `edge_means` its states 0 and 2 have mean
  // `edge_means[p - 1]` (state 1 keeps `means[p - 1]`).
  kaldi::AmDiagGmm model(const std::vector<float>& means, const std::vector<float>& edge_means = {}) const {
    const auto gauss = [](float mean) {
      const std::vector<float> m{mean}, v{1.0f};
      return kaldi::DiagGmm::from_single_gaussian(m, v);
    };
    std::vector<kaldi::DiagGmm> gmms;
    for (std::size_t p = 0; p < tm.num_pdfs(); ++p) gmms.push_back(gauss(0.0f));
    for (std::uint32_t phone = 1; phone <= 4; ++phone)
      for (const std::size_t state : {0u, 1u, 2u}) {
        const float mean = state == 1 || edge_means.empty() ? means.at(phone - 1) : edge_means.at(phone - 1);
        gmms[pdf(phone, state)] = gauss(mean);
      }
    return kaldi::AmDiagGmm(std::move(gmms));
  }
};

}  // namespace lumra::test
