#include "train/pipeline/inmem.h"

#include "base/error.h"

namespace lumra::train {

AudioSource in_memory_audio_source(const std::vector<kaldi::Audio>& audios) {
  return [&audios](std::size_t index, const io::Utterance& utterance) {
    const kaldi::Audio& record = base::at(audios, index);
    kaldi::Audio audio = base::with_context("resampling audio for utterance " + utterance.id,
                                            [&] { return kaldi::resample_to_16k(record); });
    kaldi::quantize_to_16bit(audio.samples);
    return audio;
  };
}

}  // namespace lumra::train
