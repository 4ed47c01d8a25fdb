// The audio source over samples handed in by the host program.
#pragma once

#include <vector>

#include "kaldi/audio.h"
#include "train/pipeline/features.h"

namespace lumra::train {

// A source that serves record `index` of `audios` (one per utterance, in corpus
// order), resampled to 16 kHz and rounded to the 16-bit grid; the utterance is
// used only to name it in errors. The source refers to `audios`, which the
// caller keeps alive while the source is in use. An index beyond the list is a
// fatal error.
AudioSource in_memory_audio_source(const std::vector<kaldi::Audio>& audios);

}  // namespace lumra::train
