#include "kaldi/device/fmllr.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "base/error.h"
#include "base/log.h"
#include "base/parallel.h"
#include "kaldi/gmm/diag.h"

namespace lumra::kaldi {
namespace {

// A speaker's positions are accumulated in chunks of at least this many
// positions, and in at most kMaxChunks chunks; both are constants so that the
// order of the additions does not depend on the machine.
constexpr std::size_t kMinChunkPositions = 8;
constexpr std::size_t kMaxChunks = 32;
// Bytes of per-utterance statistics accumulate_fmllr_stats holds at once.
constexpr std::size_t kWaveBytes = std::size_t{64} << 20;

void accumulate_position(FmllrAccs& acc, const FrameWeights& frames, const base::MatrixF& features,
                         const AmDiagGmm& model, std::vector<float>& posteriors) {
  const std::size_t n = std::min({features.rows(), frames.pdfs.size(), frames.weights.size()});
  for (std::size_t t = 0; t < n; ++t) {
    const float w = frames.weights[t];
    if (w == 0.0f) continue;
    const DiagGmm& gmm = model.get_pdf(frames.pdfs[t]);
    const auto x = features.row(t);
    gmm.component_posteriors(x, posteriors);
    if (w != 1.0f)
      for (float& p : posteriors) p *= w;
    acc.accumulate_from_posteriors(gmm, x, posteriors);
  }
}

}  // namespace

std::size_t fmllr_chunk_positions(std::size_t n) {
  return std::max(kMinChunkPositions, (n + kMaxChunks - 1) / kMaxChunks);
}

std::optional<FrameWeights> accumulate_fmllr_frame_weights(const std::optional<AlignResult>& alignment,
                                                           const base::MatrixF& features,
                                                           const TransitionModel& transitions,
                                                           const std::unordered_set<std::uint32_t>& silence_pdfs,
                                                           float silence_weight) {
  if (!alignment) return std::nullopt;
  const std::size_t n = std::min(alignment->alignment.size(), features.rows());
  FrameWeights f;
  f.pdfs.reserve(n);
  f.weights.reserve(n);
  for (std::size_t t = 0; t < n; ++t) {
    const std::uint32_t pdf = base::at(transitions.id_to_pdf(), alignment->alignment[t]);
    f.pdfs.push_back(pdf);
    f.weights.push_back(silence_pdfs.count(pdf) ? silence_weight : 1.0f);
  }
  return f;
}

std::vector<std::pair<std::size_t, FmllrAccs>> accumulate_fmllr_groups_on_cpu(
    std::span<const SpeakerGroup> groups, std::span<const std::optional<FrameWeights>> frames,
    std::span<const base::MatrixF> features, const AmDiagGmm& model, std::size_t dim) {
  std::vector<std::optional<FmllrAccs>> accs(groups.size());
  base::parallel_for_each_index(groups.size(), [&](std::size_t g) {
    const auto& positions = groups[g].positions;
    const std::size_t n = positions.size();
    const std::size_t chunk = fmllr_chunk_positions(n);
    auto sum = base::map_reduce_chunks<FmllrAccs>(
        n, chunk,
        [&](std::size_t begin, std::size_t end) {
          FmllrAccs acc(dim);
          thread_local std::vector<float> posteriors;
          for (std::size_t k = begin; k < end; ++k) {
            const std::size_t i = positions[k];
            const auto& f = base::at(frames, i);
            if (f) accumulate_position(acc, *f, base::at(features, i), model, posteriors);
          }
          return acc;
        },
        [](FmllrAccs& acc, FmllrAccs&& next) { acc.add(next); });
    accs[g] = sum ? std::move(*sum) : FmllrAccs(dim);
  });
  std::vector<std::pair<std::size_t, FmllrAccs>> out;
  out.reserve(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) out.emplace_back(groups[g].speaker, std::move(*accs[g]));
  return out;
}

void accumulate_fmllr_stats(SpeakerFmllrStats& stats, const FmllrRun& run, const TransitionModel& transitions,
                            const AmDiagGmm& model, std::span<const std::size_t> utterances, float silence_weight,
                            std::span<const std::optional<AlignResult>> alignments,
                            std::span<const base::MatrixF> features, const SpeakerSettled& settled) {
  const auto silence_list = transitions.pdfs_for_phones(run.silence_phones);
  const std::unordered_set<std::uint32_t> silence_pdfs(silence_list.begin(), silence_list.end());

  // Speaker groups by ascending speaker, positions in batch order.
  std::vector<SpeakerGroup> groups;
  std::map<std::size_t, std::size_t> group_of;
  for (std::size_t i = 0; i < utterances.size(); ++i) {
    const std::size_t speaker = base::at(run.speaker_of, utterances[i]);
    const auto [it, added] = group_of.emplace(speaker, groups.size());
    if (added) groups.push_back(SpeakerGroup{speaker, {}});
    groups[it->second].positions.push_back(i);
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const SpeakerGroup& a, const SpeakerGroup& b) { return a.speaker < b.speaker; });
  // Checked before any work, so a bad table is never half updated.
  for (const auto& g : groups) {
    const auto& slot = base::at(stats.slots, g.speaker);
    if (slot && slot->dim() != stats.dim) base::fatal("fMLLR: adding stats of different dim");
  }

  std::vector<std::optional<FrameWeights>> frames(utterances.size());
  base::parallel_for_each_index(utterances.size(), [&](std::size_t i) {
    frames[i] = accumulate_fmllr_frame_weights(base::at(alignments, i), base::at(features, i), transitions,
                                               silence_pdfs, silence_weight);
  });
  for (const auto& g : groups) {
    auto& slot = stats.slots[g.speaker];
    if (!slot) slot.emplace(stats.dim);
  }

  // Every utterance's statistics are summed from zero on their own and added to
  // its speaker's slot in batch order, so a speaker's total is the same
  // whichever batches its utterances came in.
  const std::size_t wave = fmllr_wave_utterances(stats.dim);
  // Each task makes its own accumulator (a few hundred kB to clear) and the
  // longest utterances start first, so that no long one is left for the end.
  auto on_cpu = [&](std::span<const std::size_t> positions) {
    const std::vector<std::size_t> order =
        base::longest_first(positions.size(), [&](std::size_t k) { return frames[positions[k]]->pdfs.size(); });
    std::vector<std::optional<FmllrAccs>> made(positions.size());
    base::parallel_for_each_index(positions.size(), [&](std::size_t j) {
      thread_local std::vector<float> posteriors;
      const std::size_t k = order[j];
      const std::size_t i = positions[k];
      FmllrAccs& acc = made[k].emplace(stats.dim);
      accumulate_position(acc, *frames[i], features[i], model, posteriors);
      acc.commit_single_frame_stats();
    });
    std::vector<FmllrAccs> accs;
    accs.reserve(positions.size());
    for (auto& a : made) accs.push_back(std::move(*a));
    return accs;
  };

  if (run.device) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& g : groups) {
      std::vector<std::size_t> kept;
      for (const std::size_t i : g.positions)
        if (frames[i]) kept.push_back(i);
      auto& slot = *stats.slots[g.speaker];
      for (std::size_t first = 0; first < kept.size(); first += wave) {
        const std::span<const std::size_t> part = std::span(kept).subspan(first, std::min(wave, kept.size() - first));
        std::vector<const base::MatrixF*> feats;
        std::vector<const std::vector<std::uint32_t>*> pdfs;
        std::vector<const std::vector<float>*> weights;
        std::vector<std::size_t> chunks;
        for (const std::size_t i : part) {
          feats.push_back(&features[i]);
          pdfs.push_back(&frames[i]->pdfs);
          weights.push_back(&frames[i]->weights);
          chunks.push_back(chunks.size());
        }
        auto accs = accumulate_speaker_fmllr_chunks_on_gpu(*run.device, model, feats, pdfs, weights, chunks, stats.dim);
        // Utterances the GPU cannot take run on the CPU.
        if (!accs || accs->size() != part.size()) accs = on_cpu(part);
        for (const FmllrAccs& acc : *accs) slot.add(acc);
      }
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    base::log::debug(kFmllrStatsLogTarget, "fmllr accumulate", {{"accumulate_ms", ms.count()}});
    if (settled)
      for (const auto& g : groups) settled(g.speaker);
    return;
  }

  // Positions with frames, speaker after speaker; waves of them bound the
  // accumulators held at once.
  std::vector<std::size_t> kept, speaker_of_kept;
  for (const auto& g : groups)
    for (const std::size_t i : g.positions)
      if (frames[i]) {
        kept.push_back(i);
        speaker_of_kept.push_back(g.speaker);
      }
  // A speaker is settled after the wave that holds its last kept position
  // (kept runs speaker after speaker), or at once without any.
  std::map<std::size_t, std::size_t> last_kept;
  if (settled) {
    for (std::size_t k = 0; k < kept.size(); ++k) last_kept[speaker_of_kept[k]] = k;
    for (const auto& g : groups)
      if (!last_kept.contains(g.speaker)) settled(g.speaker);
  }
  for (std::size_t first = 0; first < kept.size(); first += wave) {
    const std::size_t n = std::min(wave, kept.size() - first);
    const std::vector<FmllrAccs> accs = on_cpu(std::span(kept).subspan(first, n));
    // Each speaker's run of the wave, added in order; speakers in parallel.
    std::vector<std::size_t> run_begin;
    for (std::size_t k = 0; k < n; ++k)
      if (k == 0 || speaker_of_kept[first + k] != speaker_of_kept[first + k - 1]) run_begin.push_back(k);
    run_begin.push_back(n);
    base::parallel_for_each_index(run_begin.size() - 1, [&](std::size_t r) {
      auto& slot = *stats.slots[speaker_of_kept[first + run_begin[r]]];
      slot.add_in_order(std::span(accs).subspan(run_begin[r], run_begin[r + 1] - run_begin[r]));
    });
    if (settled)
      for (std::size_t r = 0; r + 1 < run_begin.size(); ++r) {
        const std::size_t speaker = speaker_of_kept[first + run_begin[r]];
        if (last_kept[speaker] < first + n) settled(speaker);
      }
  }
}

std::size_t fmllr_wave_utterances(std::size_t dim) {
  // K, G and the fold block of one accumulator, about (dim + 1)^3 doubles.
  const double bytes = 8.0 * static_cast<double>(dim + 1) * static_cast<double>(dim + 1) * static_cast<double>(dim + 2);
  return static_cast<std::size_t>(std::max(1.0, std::floor(static_cast<double>(kWaveBytes) / bytes)));
}

}  // namespace lumra::kaldi
