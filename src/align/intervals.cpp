/*
 * Converts alignments into phone and word intervals. alignment_to_phone_intervals splits one
 * alignment into phone runs and lays them end to end from frame 0. It then walks the transcript
 * words, matching each against those runs. alignment_to_intervals applies this to every present
 * slot of a pass in parallel and stamps each record with its corpus id.
 */
#include "align/intervals.h"

#include <algorithm>

#include "base/error.h"
#include "base/parallel.h"
#include "kaldi/hmm/utils.h"

namespace lumra::align {

io::UtteranceIntervals alignment_to_phone_intervals(const kaldi::TransitionModel& model,
                                                    const kaldi::AlignResult& result,
                                                    const PronunciationCandidates& candidates, float frame_shift) {
  io::UtteranceIntervals out;
  out.id = result.id;
  out.frame_shift = frame_shift;

  const kaldi::PhoneSplit split = kaldi::split_to_phones(model, result.alignment);
  out.phones.reserve(split.runs.size());
  // Runs are laid contiguously: runs of 3, 5 and 2 transition ids give intervals [0,3), [3,8) and
  // [8,10), each labelled with the phone of its run's first id.
  std::uint32_t start = 0;
  for (const auto& run : split.runs) {
    const std::uint32_t end = start + static_cast<std::uint32_t>(run.size());
    out.phones.push_back({model.transition_id_to_phone(run.front()), start, end});
    start = end;
  }

  const auto& phones = out.phones;
  const std::size_t num_phones = phones.size();
  std::size_t d = 0;
  for (std::size_t j = 0; j < result.words.size(); ++j) {
    // Any negative index means "none", like -1.
    const std::uint32_t pron =
        (j < result.prons.size() && result.prons[j] >= 0) ? static_cast<std::uint32_t>(result.prons[j]) : 0;
    const std::uint32_t word = result.words[j];
    if (word >= candidates.num_words()) continue;
    const std::size_t count = candidates.num_candidates(word);
    if (count == 0) continue;
    // An out-of-range pronunciation index falls back to candidate 0 for the phones, yet the word
    // interval still records the original index.
    const std::span<const std::uint32_t> pron_phones = candidates.phones(word, pron < count ? pron : 0);
    if (d >= num_phones) break;
    // A pronunciation without phones cannot claim an interval.
    if (pron_phones.empty()) continue;
    while (d < num_phones && phones[d].phone != pron_phones.front()) ++d;
    if (d == num_phones) break;
    // Only the first phone is compared; the rest are taken by count, and m stops a pronunciation
    // longer than the remaining intervals at the last interval.
    const std::size_t m = std::min(num_phones - d, pron_phones.size());
    out.words.push_back({word, pron, phones[d].start, phones[d + m - 1].end});
    d += m;
  }
  return out;
}

std::vector<std::optional<io::UtteranceIntervals>> alignment_to_intervals(std::span<const AlignmentSlot> slots,
                                                                          const kaldi::TransitionModel& model,
                                                                          const io::Corpus& corpus, float frame_shift) {
  std::vector<std::optional<io::UtteranceIntervals>> out(slots.size());
  base::parallel_for_each_index(slots.size(), [&](std::size_t i) {
    if (!slots[i]) return;
    const io::Utterance& utterance = base::at(corpus.utterances, i);
    io::UtteranceIntervals record = alignment_to_phone_intervals(model, *slots[i], utterance.prons, frame_shift);
    // The id carried by the alignment result is replaced by the corpus utterance's id.
    record.id = utterance.id;
    out[i] = std::move(record);
  });
  return out;
}

}  // namespace lumra::align
