// Alignments of a pass turned into phone and word intervals.
//
// Every aligned utterance becomes one `kaldi::UtteranceIntervals` record (see
// kaldi/hmm/utils.h for the segmentation rules): phone intervals that tile its
// frames from 0 to the alignment's length, word intervals in transcript order,
// the utterance's corpus id as `id`, and `frame_shift` as the time unit: seconds
// per frame here, 0.001 once boundary refinement has moved the times to whole
// milliseconds (refine.h). Callers multiply every time by that unit.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "align/context.h"
#include "io/corpus.h"
#include "kaldi/hmm/transition.h"
#include "kaldi/hmm/utils.h"

namespace lumra::train {

// One optional record per alignment slot, in slot order: absent where the slot
// is absent. Slot i belongs to corpus utterance i; `frame_shift` is the seconds
// per frame recorded by feature extraction. Utterances are converted in parallel.
// More slots than corpus utterances is a fatal bounds error.
std::vector<std::optional<kaldi::UtteranceIntervals>> alignment_to_intervals(std::span<const AlignmentSlot> slots,
                                                                             const kaldi::TransitionModel& model,
                                                                             const io::Corpus& corpus,
                                                                             float frame_shift);

}  // namespace lumra::train
