#include "kaldi/device/fmllr.h"

#include <algorithm>
#include <chrono>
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
                            std::span<const base::MatrixF> features) {
  const auto silence_list = transitions.pdfs_for_phones(run.silence_phones);
  const std::unordered_set<std::uint32_t> silence_pdfs(silence_list.begin(), silence_list.end());

  // Speaker groups in order of first appearance, then by ascending speaker.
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

  std::vector<std::pair<std::size_t, FmllrAccs>> accs;
  if (run.device) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& g : groups) {
      std::vector<const base::MatrixF*> feats;
      std::vector<const std::vector<std::uint32_t>*> pdfs;
      std::vector<const std::vector<float>*> weights;
      std::vector<std::size_t> chunks;
      const std::size_t chunk = fmllr_chunk_positions(g.positions.size());
      for (std::size_t k = 0; k < g.positions.size(); ++k) {
        const std::size_t i = g.positions[k];
        if (!frames[i]) continue;
        feats.push_back(&features[i]);
        pdfs.push_back(&frames[i]->pdfs);
        weights.push_back(&frames[i]->weights);
        chunks.push_back(k / chunk);
      }
      auto acc = accumulate_speaker_fmllr_on_gpu(*run.device, model, feats, pdfs, weights, chunks, stats.dim);
      // A group the GPU cannot take runs on the CPU.
      if (!acc)
        acc = std::move(
            accumulate_fmllr_groups_on_cpu(std::span(&g, 1), frames, features, model, stats.dim).front().second);
      accs.emplace_back(g.speaker, std::move(*acc));
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    base::log::debug(kFmllrStatsLogTarget, "fmllr accumulate", {{"accumulate_ms", ms.count()}});
  } else {
    accs = accumulate_fmllr_groups_on_cpu(groups, frames, features, model, stats.dim);
  }

  for (auto& [speaker, acc] : accs) {
    auto& slot = stats.slots[speaker];
    if (slot)
      slot->add(acc);
    else
      slot.emplace(std::move(acc));
  }
}

}  // namespace lumra::kaldi
