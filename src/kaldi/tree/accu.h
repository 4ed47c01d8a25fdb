// Accumulation of tree statistics from aligned features.
//
// Every frame of an utterance is added to the statistics of its event: the
// window of N phones around the frame's phone run (key k holds the phone of run
// c - P + k, or 0 beyond either end; only key P for a context-independent
// central phone) plus (-1, pdf class of the frame's HMM state).
//
// Each worker accumulates into its own map; the maps are combined with
// merge_tree_stats in a fixed order and the result sorted by event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/matrix.h"
#include "kaldi/hmm/transition.h"
#include "kaldi/tree/stats.h"

namespace lumra::kaldi {

struct AccumulateTreeStatsOptions {
  // Context-independent phones, strictly ascending.
  std::vector<std::uint32_t> ci_phones;
  // Variance floor given to every new GaussStats.
  double var_floor = 0.01;
  std::size_t context_width = 3;     // N
  std::size_t central_position = 1;  // P < N
};

// Adds one utterance. An alignment that does not split into whole phones
// (split_to_phones reports it implausible) adds nothing. Fatal errors: "Invalid
// options: central-position={} context-width={}", "ci_phones must be sorted and
// unique", "AccumulateTreeStats: feature/alignment length mismatch (...)",
// "AccumulateTreeStats: feature dimension {} differs from the statistics' {}" and
// those of the transition model's lookups.
void AccumulateTreeStats(const TransitionModel& model, const AccumulateTreeStatsOptions& options,
                         base::MatrixView<const float> features, std::span<const std::uint32_t> alignment,
                         TreeStatsMap& stats);

}  // namespace lumra::kaldi
