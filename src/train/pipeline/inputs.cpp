#include "train/pipeline/inputs.h"

#include <algorithm>
#include <numeric>
#include <utility>

namespace lumra::train {

std::vector<std::size_t> select_subset(const TrainState& state) {
  const std::size_t n = state.corpus->utterances.size();
  std::vector<std::size_t> all(n);
  std::iota(all.begin(), all.end(), std::size_t{0});
  const std::uint64_t s = state.stage_subset;
  if (!(s > 0 && s < n && state.config->subset)) return all;

  const auto& feats = state.features.features;
  auto frames = [&](std::size_t i) { return base::at(feats, i).rows(); };
  // Fewest frames first, ties to the lower index: a total order, so the
  // partial sort picks the same utterances as a full sort would.
  const auto keep = static_cast<std::ptrdiff_t>(s);
  std::partial_sort(all.begin(), all.begin() + keep, all.end(), [&](std::size_t a, std::size_t b) {
    const auto fa = frames(a), fb = frames(b);
    return fa != fb ? fa < fb : a < b;
  });
  all.resize(static_cast<std::size_t>(s));
  std::sort(all.begin(), all.end());
  return all;
}

std::vector<std::vector<io::WordPronunciation>> utterance_pronunciations(const TrainState& state, std::size_t index) {
  const io::Utterance& utt = base::at(state.corpus->utterances, index);
  if (!state.pron_probs) return utt.prons;

  const auto& by_word = state.pron_probs->by_word;
  const std::size_t positions = std::min(utt.prons.size(), utt.words.size());
  std::vector<std::vector<io::WordPronunciation>> out;
  out.reserve(positions);
  for (std::size_t w = 0; w < positions; ++w) {
    std::vector<io::WordPronunciation> prons = utt.prons[w];
    const auto it = by_word.find(utt.words[w]);
    if (it != by_word.end()) {
      const auto& records = it->second;
      for (std::size_t j = 0; j < prons.size() && j < records.size(); ++j) {
        prons[j].pron_prob = records[j].pron_prob;
        prons[j].silence_after_prob = records[j].silence_after_prob;
        prons[j].silence_before_correction = records[j].silence_before_correction;
        prons[j].non_silence_before_correction = records[j].non_silence_before_correction;
      }
    }
    out.push_back(std::move(prons));
  }
  return out;
}

std::vector<AlignmentSlot> alignment_slots(AlignmentSlot slot, std::size_t n) {
  std::vector<AlignmentSlot> out;
  if (n == 0) return out;
  out.reserve(n);
  for (std::size_t k = 0; k + 1 < n; ++k) out.push_back(slot);
  out.push_back(std::move(slot));
  return out;
}

std::vector<AlignmentSlot> store_batch_alignments(std::size_t n, std::span<const std::size_t> indices,
                                                  std::vector<AlignmentSlot>&& results) {
  std::vector<AlignmentSlot> slots = alignment_slots(std::nullopt, n);
  store_by_position(slots, indices, std::move(results));
  return slots;
}

}  // namespace lumra::train
