#include "train/pipeline/stats.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/error.h"
#include "base/log.h"
#include "base/parallel.h"
#include "kaldi/device/accum.h"
#include "kaldi/gmm/diag.h"

namespace lumra::train {
namespace {

using Clock = std::chrono::steady_clock;

std::size_t transition_slots(const kaldi::TransitionModel& transition_model) {
  return std::max<std::size_t>(1, transition_model.num_transition_ids() + 1);
}

// The pdf of every frame t < min(rows, alignment length).
std::vector<std::uint32_t> pdf_sequence(const kaldi::AlignResult& result, const base::MatrixF& features,
                                        const kaldi::TransitionModel& transition_model) {
  const std::size_t frames = std::min(features.rows(), result.alignment.size());
  const auto& id_to_pdf = transition_model.id_to_pdf();
  std::vector<std::uint32_t> pdfs(frames);
  for (std::size_t t = 0; t < frames; ++t) pdfs[t] = base::at(id_to_pdf, result.alignment[t]);
  return pdfs;
}

// Pieces of accumulate_alignment_stats: a fixed count, so the merge order never
// depends on the thread count and at most this many whole-model accumulators
// exist at once.
constexpr std::size_t kAlignmentStatsPieces = 16;

}  // namespace

BatchStats BatchStats::zeros(const kaldi::AmDiagGmm& am, const kaldi::TransitionModel& transition_model) {
  return BatchStats{kaldi::AccumAmDiagGmm(am, kaldi::kGmmAll),
                    std::vector<double>(transition_slots(transition_model), 0.0)};
}

void BatchStats::add(const BatchStats& other) {
  gmm.add(other.gmm);
  const std::size_t n = std::min(transitions.size(), other.transitions.size());
  for (std::size_t i = 0; i < n; ++i) transitions[i] += other.transitions[i];
}

double BatchStats::loglike_per_frame() const {
  return gmm.total_frames > 0.0 ? gmm.total_log_like / gmm.total_frames : 0.0;
}

BatchStats accumulate_batch(const kaldi::SharedGpuContext& device, const kaldi::AmDiagGmm& am,
                            const kaldi::TransitionModel& transition_model, std::span<const AlignmentSlot> slots,
                            std::span<const base::MatrixF> features, const PassGuard& pass) {
  if (slots.size() > features.size())
    base::fatal("one feature matrix per slot (left: {}, right: {})", slots.size(), features.size());
  BatchStats stats = BatchStats::zeros(am, transition_model);
  std::vector<std::size_t> present;
  for (std::size_t p = 0; p < slots.size(); ++p)
    if (slots[p]) present.push_back(p);
  if (present.empty()) {
    pass.tick(slots.size());
    return stats;
  }

  for (std::size_t start = 0; start < present.size(); start += kStatsSubBatch) {
    const std::size_t end = std::min(present.size(), start + kStatsSubBatch);
    // The sub-batch's utterances lie in positions [first, last] of the batch; the
    // absent ones among them get an empty pdf list and so add nothing, which lets
    // the device read the features in place.
    const std::size_t first = present[start], last = present[end - 1];
    std::vector<std::vector<std::uint32_t>> pdfs(last - first + 1);
    base::parallel_for_each_index(end - start, [&](std::size_t k) {
      const std::size_t p = present[start + k];
      pdfs[p - first] = pdf_sequence(*slots[p], features[p], transition_model);
    });
    for (std::size_t k = start; k < end; ++k) {
      const std::size_t p = present[k];
      const auto& alignment = slots[p]->alignment;
      const std::size_t frames = pdfs[p - first].size();
      for (std::size_t t = 0; t < frames; ++t) base::at(stats.transitions, alignment[t]) += 1.0;
    }

    const auto t0 = Clock::now();
    std::span<const base::MatrixF> run = features.subspan(first, last - first + 1);
    // An absent utterance whose features do not fit the model must not stop the
    // batch: hand the device only the present ones then.
    const bool widths_fit =
        std::all_of(run.begin(), run.end(), [&](const base::MatrixF& m) { return m.cols() == am.dim(); });
    if (widths_fit) {
      kaldi::accumulate_on_device(device, run, pdfs, am, stats.gmm);
    } else {
      std::vector<base::MatrixF> copies;
      std::vector<std::vector<std::uint32_t>> lists;
      for (std::size_t k = start; k < end; ++k) {
        copies.push_back(features[present[k]]);
        lists.push_back(std::move(pdfs[present[k] - first]));
      }
      kaldi::accumulate_on_device(device, copies, lists, am, stats.gmm);
    }
    if (base::log::enabled(base::log::Level::Debug, kStatsLogTarget)) {
      const auto elapsed = std::max(Clock::duration::zero(), Clock::now() - t0);
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
      base::log::debug(kStatsLogTarget, "accumulate_batch",
                       {{"us", static_cast<std::uint64_t>(us)}, {"utts", end - start}});
    }
    pass.tick(end - start);
  }
  pass.tick(slots.size() - present.size());
  return stats;
}

BatchStats accumulate_alignment_stats(std::span<const AlignmentSlot> slots, const kaldi::AmDiagGmm& am,
                                      const kaldi::TransitionModel& transition_model,
                                      std::span<const base::MatrixF> posterior_features,
                                      std::span<const base::MatrixF> stats_features, const PassGuard& pass) {
  if (slots.size() > posterior_features.size() || slots.size() > stats_features.size())
    base::fatal("one feature matrix per slot (left: {}, right: {})", slots.size(),
                std::min(posterior_features.size(), stats_features.size()));
  const auto& id_to_pdf = transition_model.id_to_pdf();
  auto piece = [&](std::size_t begin, std::size_t end) {
    BatchStats stats = BatchStats::zeros(am, transition_model);
    std::vector<float> posteriors;
    for (std::size_t p = begin; p < end; ++p) {
      if (const auto& slot = slots[p]) {
        const base::MatrixF& a = posterior_features[p];
        const base::MatrixF& b = stats_features[p];
        const std::size_t frames = std::min({a.rows(), b.rows(), slot->alignment.size()});
        double utterance_loglike = 0.0;
        for (std::size_t t = 0; t < frames; ++t) {
          const std::uint32_t id = slot->alignment[t];
          base::at(stats.transitions, id) += 1.0;
          const std::uint32_t pdf = base::at(id_to_pdf, id);
          const kaldi::DiagGmm& gmm = am.get_pdf(pdf);
          if (pdf >= stats.gmm.num_pdfs()) base::fatal("AccumAmDiagGmm::accumulate_from_posteriors: pdf out of range");
          const float loglike = gmm.component_posteriors(a.row(t), posteriors);
          stats.gmm.accums[pdf].accumulate_from_posteriors(b.row(t), posteriors);
          utterance_loglike += loglike;
        }
        stats.gmm.total_log_like += utterance_loglike;
        stats.gmm.total_frames += static_cast<double>(frames);
      }
      pass.tick(1);
    }
    return stats;
  };
  const std::size_t piece_size = (slots.size() + kAlignmentStatsPieces - 1) / kAlignmentStatsPieces;
  auto merged = base::map_reduce_chunks<BatchStats>(slots.size(), piece_size, piece,
                                                    [](BatchStats& acc, BatchStats&& next) { acc.add(next); });
  return merged ? std::move(*merged) : BatchStats::zeros(am, transition_model);
}

}  // namespace lumra::train
