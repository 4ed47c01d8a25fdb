// Audio files: the first byte picks the file name's extension, the rest is the
// file. Decoding either gives finite samples at a sane rate or fails with an
// AudioError naming the file; short results are resampled and quantised too.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "audio/audio.h"
#include "audio/errors.h"
#include "base/error.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumra;
  fuzz::quiet_logs();
  if (size == 0) return 0;
  static const char* const kNames[] = {"input.wav",  "input.flac", "input.mp3", "input.ogg",
                                       "input.opus", "input.aiff", "input.m4a", "input"};
  const auto path = fuzz::scratch_file(kNames[data[0] % 8], data + 1, size - 1);
  try {
    audio::Audio audio = audio::load_audio(path);
    if (audio.sample_rate < audio::kMinSampleRateHz || audio.sample_rate > audio::kMaxSampleRateHz) std::abort();
    for (float x : audio.samples)
      if (!std::isfinite(x)) std::abort();
    if (audio.samples.size() <= 200000) {
      try {
        audio::Audio at16k = audio::resample_to_16k(audio);
        audio::quantize_to_16bit(at16k.samples);
      } catch (const base::Error&) {
        // samples beyond the accepted magnitude
      }
    }
  } catch (const base::Error& e) {
    if (!e.root_as<audio::AudioError>()) std::abort();
    if (std::string_view(e.what()).find(path.string()) == std::string_view::npos) std::abort();
  }
  return 0;
}
