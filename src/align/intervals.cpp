#include "align/intervals.h"

#include "base/error.h"
#include "base/parallel.h"

namespace lumra::train {

std::vector<std::optional<kaldi::UtteranceIntervals>> alignment_to_intervals(std::span<const AlignmentSlot> slots,
                                                                             const kaldi::TransitionModel& model,
                                                                             const io::Corpus& corpus,
                                                                             float frame_shift) {
  std::vector<std::optional<kaldi::UtteranceIntervals>> out(slots.size());
  base::parallel_for_each_index(slots.size(), [&](std::size_t i) {
    if (!slots[i]) return;
    const io::Utterance& utterance = base::at(corpus.utterances, i);
    kaldi::UtteranceIntervals record =
        kaldi::alignment_to_phone_intervals(model, *slots[i], utterance.prons, frame_shift);
    record.id = utterance.id;
    out[i] = std::move(record);
  });
  return out;
}

}  // namespace lumra::train
