/*
 * Turns one aligned utterance into tree statistics. The alignment is cut into phone runs, and each
 * run gets a window of neighbouring runs' phones. Every frame is added to the GaussStats keyed by
 * that window plus the pdf class of its HMM state. Frames are consumed in alignment order, so
 * feature row i goes with alignment entry i.
 */
#include "kaldi/tree/accu.h"

#include <algorithm>

#include "base/error.h"
#include "kaldi/hmm/utils.h"

namespace lumra::kaldi {

void AccumulateTreeStats(const TransitionModel& model, const AccumulateTreeStatsOptions& options,
                         base::MatrixView<const float> features, std::span<const std::uint32_t> alignment,
                         TreeStatsMap& stats) {
  const std::size_t n = options.context_width;
  const std::size_t p = options.central_position;
  if (p >= n) base::fatal("Invalid options: central-position={} context-width={}", p, n);
  const auto& ci = options.ci_phones;
  // Strict ascending order is what the binary_search on ci below relies on.
  for (std::size_t k = 1; k < ci.size(); ++k)
    if (!(ci[k - 1] < ci[k])) base::fatal("ci_phones must be sorted and unique");

  const PhoneSplit split = split_to_phones(model, alignment);
  // An implausible alignment returns before the lengths are compared, so it adds nothing even when
  // they differ.
  if (!split.ok) return;
  if (features.rows() != alignment.size()) {
    base::fatal("AccumulateTreeStats: feature/alignment length mismatch ({} feature rows, {} alignment frames)",
                features.rows(), alignment.size());
  }
  const std::size_t dim = features.cols();

  std::vector<std::uint32_t> run_phone(split.runs.size());
  for (std::size_t r = 0; r < split.runs.size(); ++r)
    run_phone[r] = model.transition_id_to_phone(split.runs[r].front());

  Event window;
  Event event;
  window.reserve(n);
  event.reserve(n + 1);
  std::size_t frame = 0;
  for (std::size_t c = 0; c < split.runs.size(); ++c) {
    const std::uint32_t central = run_phone[c];
    const bool context_independent = std::binary_search(ci.begin(), ci.end(), central);
    window.clear();
    for (std::size_t k = 0; k < n; ++k) {
      if (context_independent && k != p) continue;
      // Run c - P + k, when it exists.
      const std::size_t shifted = c + k;
      // Example with N = 3, P = 1, run c = 0: k = 0 gives shifted 0 < P, so phone 0. k = 1 gives
      // run 0. k = 2 gives run 1 when there are at least two runs, else 0.
      const bool exists = shifted >= p && shifted - p < split.runs.size();
      const std::uint32_t phone = exists ? run_phone[shifted - p] : 0;
      window.emplace_back(static_cast<std::int32_t>(k), static_cast<std::int32_t>(phone));
    }
    for (const std::uint32_t id : split.runs[c]) {
      const std::uint32_t state = model.transition_id_to_transition_state(id);
      const std::int32_t pdf_class = model.transition_state_to_pdf_class(state);
      event.clear();
      // Key -1 goes first and window keys 0..N-1 follow, so each event's keys ascend.
      event.emplace_back(-1, pdf_class);
      event.insert(event.end(), window.begin(), window.end());
      auto it = stats.find(event);
      if (it == stats.end()) {
        // A new event starts with the configured variance floor; an existing one must already have
        // this feature dimension.
        it = stats.emplace(event, GaussStats(dim, options.var_floor)).first;
      } else if (it->second.dim() != dim) {
        base::fatal("AccumulateTreeStats: feature dimension {} differs from the statistics' {}", dim, it->second.dim());
      }
      it->second.accumulate_frame(features.row(frame));
      ++frame;
    }
  }
  // Checks that the runs together covered every alignment frame.
  if (frame != alignment.size()) base::fatal("AccumulateTreeStats: consumed {} frames of {}", frame, alignment.size());
}

}  // namespace lumra::kaldi
