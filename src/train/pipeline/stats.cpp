/*
 * Accumulates the per-pdf GMM sums and per-transition counts that a stage's maximum-likelihood
 * update reads from aligned utterances. accumulate_batch maps each present slot's alignment to a
 * pdf per frame on the CPU, counts transitions and hands runs of present utterances to the device
 * accumulator. accumulate_alignment_stats stays on the CPU: it cuts the slots into at most
 * kAlignmentStatsPieces position ranges, groups each range's frames by pdf for block scoring, and
 * merges the ranges. accumulate_quiet_silence marks loud silence frames with speech_level_frames
 * and passes them to accumulate_batch as left out.
 */
#include "train/pipeline/stats.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "base/parallel.h"
#include "kaldi/device/accum.h"
#include "kaldi/gmm/block.h"
#include "kaldi/gmm/diag.h"

namespace lumra::train {

using align::AlignmentSlot;
using console::PassGuard;

namespace {

using Clock = std::chrono::steady_clock;

// Slot i counts transition id i, so a model with 10 ids gets 11 slots with index 0 unused; the max
// keeps at least one slot for a model without transition ids.
std::size_t transition_slots(const kaldi::TransitionModel& transition_model) {
  return std::max<std::size_t>(1, transition_model.num_transition_ids() + 1);
}

// The pdf of every frame t < min(rows, alignment length); kaldi::kSkipFrame
// for the frames `left_out` marks.
std::vector<std::uint32_t> pdf_sequence(const kaldi::AlignResult& result, const base::MatrixF& features,
                                        const kaldi::TransitionModel& transition_model,
                                        const std::vector<bool>* left_out) {
  // Extra feature rows or alignment entries are ignored. A left_out mask shorter than the frames
  // marks only its prefix, and marked frames keep their place in the list so transition counting
  // still sees them.
  const std::size_t frames = std::min(features.rows(), result.alignment.size());
  const auto& id_to_pdf = transition_model.id_to_pdf();
  std::vector<std::uint32_t> pdfs(frames);
  for (std::size_t t = 0; t < frames; ++t) pdfs[t] = base::at(id_to_pdf, result.alignment[t]);
  if (left_out)
    for (std::size_t t = 0; t < frames && t < left_out->size(); ++t)
      if ((*left_out)[t]) pdfs[t] = kaldi::kSkipFrame;
  return pdfs;
}

// Pieces of accumulate_alignment_stats: a fixed count, so the merge order never
// depends on the thread count and at most this many whole-model accumulators
// exist at once.
constexpr std::size_t kAlignmentStatsPieces = 16;
// Frames of one pdf scored and added at once within a piece.
constexpr std::size_t kAlignmentStatsBlock = 512;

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
                            std::span<const base::MatrixF> features, const PassGuard& pass,
                            std::span<const std::vector<bool>> left_out) {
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

  // Each sub-batch is a run of consecutive present positions: 600 present utterances go as 256,
  // 256 and 88.
  for (std::size_t start = 0; start < present.size(); start += kStatsSubBatch) {
    const std::size_t end = std::min(present.size(), start + kStatsSubBatch);
    // The sub-batch's utterances lie in positions [first, last] of the batch; the
    // absent ones among them get an empty pdf list and so add nothing, which lets
    // the device read the features in place.
    const std::size_t first = present[start], last = present[end - 1];
    // Indexed by position minus first, so absent positions inside the run keep empty lists. With
    // present positions {2, 5, 7}, first is 2, last is 7, the list has 6 entries and those for 3,
    // 4 and 6 stay empty.
    std::vector<std::vector<std::uint32_t>> pdfs(last - first + 1);
    base::parallel_for_each_index(end - start, [&](std::size_t k) {
      const std::size_t p = present[start + k];
      pdfs[p - first] =
          pdf_sequence(*slots[p], features[p], transition_model, p < left_out.size() ? &left_out[p] : nullptr);
    });
    // Transitions are counted serially after the parallel fill, so the shared counts have one
    // writer; the frame count is the pdf list's length, so left-out frames still count their
    // transition.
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
      // The fallback copies only the present feature matrices and moves their pdf lists, so the
      // device sees them packed in order without the absent positions; pdfs is not read after the
      // move.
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
  // Both feature spans must cover every slot, and the fatal message names the shorter one's size;
  // matrices past the last slot are ignored.
  if (slots.size() > posterior_features.size() || slots.size() > stats_features.size())
    base::fatal("one feature matrix per slot (left: {}, right: {})", slots.size(),
                std::min(posterior_features.size(), stats_features.size()));
  const auto& id_to_pdf = transition_model.id_to_pdf();
  // A piece adds its frames one after another into statistics of its own. The
  // frames of each pdf are gathered (in piece order) so that the block kernels
  // score and sum them together: one run per pdf, the bits of adding them
  // frame by frame.
  auto piece = [&](std::size_t begin, std::size_t end) {
    BatchStats stats = BatchStats::zeros(am, transition_model);
    std::vector<std::uint32_t> frame_pdfs;            // every frame's pdf, piece order
    std::vector<const float*> post_rows, stats_rows;  // the same frames grouped by pdf
    std::vector<std::size_t> grouped, frame_counts;   // piece-order index of each grouped frame
    std::map<std::uint32_t, std::size_t> count;       // frames per pdf, then each pdf's next slot
    // First pass, in position order: counts each frame's transition, checks its pdf against the
    // model and the accumulator, records the pdf in piece order, tallies frames per pdf, and keeps
    // each present utterance's frame count.
    for (std::size_t p = begin; p < end; ++p) {
      if (const auto& slot = slots[p]) {
        const std::size_t frames =
            std::min({posterior_features[p].rows(), stats_features[p].rows(), slot->alignment.size()});
        for (std::size_t t = 0; t < frames; ++t) {
          const std::uint32_t id = slot->alignment[t];
          base::at(stats.transitions, id) += 1.0;
          const std::uint32_t pdf = base::at(id_to_pdf, id);
          am.get_pdf(pdf);  // an index error beyond the model, as before
          if (pdf >= stats.gmm.num_pdfs()) base::fatal("AccumAmDiagGmm::accumulate_from_posteriors: pdf out of range");
          frame_pdfs.push_back(pdf);
          ++count[pdf];
        }
        frame_counts.push_back(frames);
      }
    }
    // Turns the per-pdf tallies into each group's start, in ascending pdf order since count is a
    // std::map: tallies {3: 2, 7: 3, 9: 1} become starts {3: 0, 7: 2, 9: 5}, laying the groups end
    // to end over 6 frames.
    std::size_t offset = 0;
    for (auto& [pdf, c] : count) offset += std::exchange(c, offset);
    post_rows.resize(frame_pdfs.size());
    stats_rows.resize(frame_pdfs.size());
    grouped.resize(frame_pdfs.size());
    // Walks the frames in the same order as the first pass, so i matches frame_pdfs. Each frame
    // takes its group's next place and bumps it, leaving each entry at its group's end, {3: 2, 7:
    // 5, 9: 6}; grouped keeps each place's piece-order index.
    for (std::size_t p = begin, i = 0; p < end; ++p) {
      if (!slots[p]) continue;
      const std::size_t frames =
          std::min({posterior_features[p].rows(), stats_features[p].rows(), slots[p]->alignment.size()});
      for (std::size_t t = 0; t < frames; ++t, ++i) {
        const std::size_t slot = count[frame_pdfs[i]]++;
        post_rows[slot] = posterior_features[p].row(t).data();
        stats_rows[slot] = stats_features[p].row(t).data();
        grouped[slot] = i;
      }
    }
    std::vector<float> loglikes(frame_pdfs.size()), posteriors, totals;
    // Groups are visited in the order they were laid out, so first, the previous group's end, is
    // this group's start. A group of 1200 frames is scored in blocks of 512, 512 and 176, reusing
    // one posterior buffer of num_gauss times n values.
    std::size_t first = 0;
    for (const auto& [pdf, next] : count) {
      const kaldi::DiagGmm& gmm = am.get_pdf(pdf);
      kaldi::AccumDiagGmm& acc = stats.gmm.accums[pdf];
      for (std::size_t b = first; b < next; b += kAlignmentStatsBlock) {
        const std::size_t n = std::min(kAlignmentStatsBlock, next - b);
        posteriors.resize(gmm.num_gauss() * n);
        totals.resize(n);
        const base::MatrixView<float> post(posteriors.data(), gmm.num_gauss(), n, n);
        kaldi::block_component_posteriors(gmm, std::span(post_rows).subspan(b, n), post, totals);
        // Each frame's log-likelihood returns to its piece-order position through grouped; the
        // posteriors then weight the same frames' stats_features rows into every Gaussian of this
        // pdf's accumulator.
        for (std::size_t j = 0; j < n; ++j) loglikes[grouped[b + j]] = totals[j];
        kaldi::accumulate_frames(acc, 0, acc.num_gauss(), std::span(stats_rows).subspan(b, n), post);
      }
      first = next;
    }
    // Log-likelihoods are summed per utterance in frame order, not in pdf-group order, so the
    // total does not depend on the grouping; i walks loglikes in the order frame_counts was built.
    for (std::size_t u = 0, i = 0; u < frame_counts.size(); ++u) {
      double utterance_loglike = 0.0;
      for (std::size_t t = 0; t < frame_counts[u]; ++t, ++i) utterance_loglike += loglikes[i];
      stats.gmm.total_log_like += utterance_loglike;
      stats.gmm.total_frames += static_cast<double>(frame_counts[u]);
    }
    pass.tick(end - begin);
    return stats;
  };
  // Ceiling division keeps the piece count at most kAlignmentStatsPieces: 100 slots give pieces of
  // 7, so 15 pieces with the last holding 2.
  const std::size_t piece_size = (slots.size() + kAlignmentStatsPieces - 1) / kAlignmentStatsPieces;
  auto merged = base::map_reduce_chunks<BatchStats>(slots.size(), piece_size, piece,
                                                    [](BatchStats& acc, BatchStats&& next) { acc.add(next); });
  return merged ? std::move(*merged) : BatchStats::zeros(am, transition_model);
}

// The threshold is the 90th-percentile level less kSilenceSpeechLevelDb in level units for these
// MFCC options, and a frame is marked only when strictly above it: with a percentile of 60 units
// and a margin of 20, a frame at 40 stays unmarked and one at 41 is marked.
std::vector<bool> speech_level_frames(const base::MatrixF& base_features, const kaldi::MfccOptions& mfcc) {
  const std::vector<float> level = frame_levels(base_features);
  if (level.empty()) return {};
  const double loud = static_cast<double>(level_at_tenths(level, 9)) - kSilenceSpeechLevelDb * level_units_per_db(mfcc);
  std::vector<bool> out(level.size());
  for (std::size_t t = 0; t < level.size(); ++t) out[t] = static_cast<double>(level[t]) > loud;
  return out;
}

BatchStats accumulate_quiet_silence(const TrainState& state, std::span<const std::size_t> utterances,
                                    std::span<const AlignmentSlot> slots, std::span<const base::MatrixF> features,
                                    const PassGuard& pass, std::span<const AlignmentSlot> transition_slots) {
  const TrainedModel& model = state.require_model();
  const kaldi::TransitionModel& tm = model.transition_model;
  // Per slot, the silence frames at speech's level; nothing marked for most.
  std::vector<std::vector<bool>> left_out(slots.size());
  // Absent slots and slots past features or utterances get no mask. Levels are read from the
  // state's base features of the corpus utterance, whatever `features` holds for the slot.
  for (std::size_t k = 0; k < slots.size() && k < features.size(); ++k) {
    if (!slots[k] || k >= utterances.size()) continue;
    const std::vector<bool> loud =
        speech_level_frames(base::at(state.features.features, utterances[k]), state.config->mfcc);
    const std::vector<std::uint32_t>& ids = slots[k]->alignment;
    const std::size_t n = std::min({ids.size(), features[k].rows(), loud.size()});
    for (std::size_t t = 0; t < n; ++t) {
      if (!loud[t] || !is_silence_transition(tm, state.silence_phones, ids[t])) continue;
      // The mask is allocated at the first marked frame, so an utterance with none keeps an empty
      // mask and accumulate_batch keeps all its frames.
      if (left_out[k].empty()) left_out[k].resize(n);
      left_out[k][t] = true;
    }
  }
  BatchStats stats = accumulate_batch(state.device, model.am, tm, slots, features, pass, left_out);
  // Only a transition_slots list with exactly one entry per slot replaces the counts; any other
  // size, the empty default included, keeps accumulate_batch's counts.
  if (transition_slots.size() != slots.size()) return stats;
  // Every frame's transition, as accumulate_batch counts them.
  std::fill(stats.transitions.begin(), stats.transitions.end(), 0.0);
  // Frames are bounded by the transition slot's own alignment and the feature rows; an absent
  // transition slot counts nothing even when its batch slot is present.
  for (std::size_t k = 0; k < transition_slots.size() && k < features.size(); ++k) {
    if (!transition_slots[k]) continue;
    const std::size_t frames = std::min(transition_slots[k]->alignment.size(), features[k].rows());
    for (std::size_t t = 0; t < frames; ++t) base::at(stats.transitions, transition_slots[k]->alignment[t]) += 1.0;
  }
  return stats;
}

}  // namespace lumra::train
