/*
 * Turns sample buffers held by the host into an audio source callable. Each call copies one
 * record's samples, resamples them to 16 kHz, then rounds them to the 16-bit grid.
 */
#include "train/pipeline/inmem.h"

#include "base/error.h"

namespace lumra::train {

align::AudioSource in_memory_audio_source(std::span<const InMemoryAudio> audios) {
  // The lambda captures its own copy of the span records, so the caller's span may end; the float
  // data they point at may not.
  return [records = std::vector<InMemoryAudio>(audios.begin(), audios.end())](std::size_t index,
                                                                              const io::Utterance& utterance) {
    const InMemoryAudio& record = base::at(records, index);
    audio::Audio audio = base::with_context("resampling audio for utterance " + utterance.id, [&] {
      return audio::resample_to_16k(
          audio::Audio{std::vector<float>(record.samples.begin(), record.samples.end()), record.sample_rate});
    });
    // Quantizes after resampling, so the stored samples sit on the 16-bit grid at the final rate.
    audio::quantize_to_16bit(audio.samples);
    return audio;
  };
}

// The views point into `audios`, so that vector must outlive the returned source even though
// `views` itself dies here.
align::AudioSource in_memory_audio_source(const std::vector<audio::Audio>& audios) {
  std::vector<InMemoryAudio> views;
  views.reserve(audios.size());
  for (const audio::Audio& a : audios) views.push_back({a.samples, a.sample_rate});
  return in_memory_audio_source(views);
}

}  // namespace lumra::train
