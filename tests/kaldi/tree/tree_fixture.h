// Small synthetic models, alignments and statistics for the tree tests.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/matrix.h"
#include "base/rng.h"
#include "kaldi/hmm/context.h"
#include "kaldi/hmm/topology.h"
#include "kaldi/hmm/transition.h"
#include "kaldi/tree/stats.h"

namespace lumra::test {

using namespace lumra::kaldi;

// Phones 1..num_phones, each three emitting states with a self-loop and a
// forward arc, then the final state; a monophone tree.
struct MonophoneModel {
  Topology topo;
  ContextDependency tree;
  TransitionModel model;

  explicit MonophoneModel(std::uint32_t num_phones)
      : topo(make_topology(num_phones)), tree(make_tree(topo, num_phones)), model(tree, topo) {}

  static Topology make_topology(std::uint32_t num_phones) {
    TopologyEntry e;
    for (std::uint32_t p = 1; p <= num_phones; ++p) e.phones.push_back(p);
    for (std::size_t s = 0; s < 3; ++s)
      e.states.push_back(HmmState{static_cast<std::int32_t>(s), {{s, 0.5f}, {s + 1, 0.5f}}});
    e.states.push_back(HmmState{-1, {}});
    Topology t;
    t.entries.push_back(std::move(e));
    return t;
  }
  static ContextDependency make_tree(const Topology& topo, std::uint32_t num_phones) {
    std::vector<std::vector<std::uint32_t>> sets;
    for (std::uint32_t p = 1; p <= num_phones; ++p) sets.push_back({p});
    std::int32_t counter = 0;
    EventMap map = stub_map_for_phone_sets(sets, topo, std::vector<bool>(sets.size(), false), counter);
    return ContextDependency(1, 0, std::move(map));
  }

  // The self-loop (loop = true) or forward id of (phone, hmm state).
  std::uint32_t id(std::uint32_t phone, std::size_t state, bool loop) const {
    for (std::uint32_t t = 1; t <= model.num_transition_ids(); ++t)
      if (model.transition_id_to_phone(t) == phone && model.transition_id_to_hmm_state(t) == state &&
          model.is_self_loop(t) == loop)
        return t;
    return 0;
  }

  // Self-loops first, then the forward arc: `frames[s]` frames in state s.
  void append_phone(std::vector<std::uint32_t>& ali, std::uint32_t phone, const std::vector<int>& frames) const {
    for (std::size_t s = 0; s < 3; ++s) {
      for (int f = 1; f < frames[s]; ++f) ali.push_back(id(phone, s, true));
      ali.push_back(id(phone, s, false));
    }
  }
};

// Statistics of `frames` draws from N(mean, 1) in every one of `dim` dimensions.
inline GaussStats gauss_stats(base::Xoshiro256pp& rng, std::size_t dim, int frames, double mean,
                              double var_floor = 0.01) {
  GaussStats g(dim, var_floor);
  std::vector<float> x(dim);
  for (int f = 0; f < frames; ++f) {
    for (auto& v : x) v = static_cast<float>(mean + rng.normal());
    g.accumulate_frame(x);
  }
  return g;
}

// Tree statistics over a three-phone window: one event per (left, central, right,
// pdf class) with phones from `phones` (left and right also 0), `frames` frames
// each, the mean given by `mean_of(left, central, right, pdf class)`.
inline TreeStats triphone_stats(
    std::uint64_t seed, const std::vector<std::uint32_t>& phones, int num_classes, std::size_t dim, int frames,
    const std::function<double(std::uint32_t, std::uint32_t, std::uint32_t, int)>& mean_of) {
  auto rng = base::Xoshiro256pp::from_seed(seed);
  std::vector<std::uint32_t> ctx = {0};
  ctx.insert(ctx.end(), phones.begin(), phones.end());
  TreeStats out;
  for (int c = 0; c < num_classes; ++c)
    for (auto l : ctx)
      for (auto p : phones)
        for (auto r : ctx) {
          Event e = {{-1, c},
                     {0, static_cast<std::int32_t>(l)},
                     {1, static_cast<std::int32_t>(p)},
                     {2, static_cast<std::int32_t>(r)}};
          out.emplace_back(std::move(e), gauss_stats(rng, dim, frames, mean_of(l, p, r, c)));
        }
  sort_tree_stats(out);
  return out;
}

}  // namespace lumra::test
