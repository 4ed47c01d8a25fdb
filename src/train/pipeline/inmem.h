// The audio source over samples handed in by the host program.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "align/features.h"
#include "audio/audio.h"

namespace lumra::train {

// The samples of one utterance as the host program holds them, at any rate.
struct InMemoryAudio {
  std::span<const float> samples;
  std::uint32_t sample_rate = 0;
};

// A source that serves record `index` of `audios` (one per utterance, in corpus
// order), resampled to 16 kHz and rounded to the 16-bit grid; the utterance is
// used only to name it in errors. The source copies the list but not the
// samples, which the caller keeps alive while the source is in use. An index
// beyond the list is a fatal error.
align::AudioSource in_memory_audio_source(std::span<const InMemoryAudio> audios);
align::AudioSource in_memory_audio_source(const std::vector<audio::Audio>& audios);

}  // namespace lumra::train
