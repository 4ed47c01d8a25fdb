// Audio files to mono float samples (`load_audio`), any rate to 16 kHz
// (`resample_to_16k`) and the 16-bit grid that feature extraction works on
// (`quantize_to_16bit`).
//
// Decoding uses libsndfile: WAV (integer PCM, float, a-law, mu-law, ADPCM),
// FLAC, MP3, Ogg (Vorbis, Opus) and AIFF, probed by content with the file
// name's extension as a fallback hint. Integer samples of b bits are divided
// by 2^(b-1); float samples are kept as they are (not clipped). Channels are
// mixed to mono as (x0 + x1 + ... + x(C-1)) * (1/C), a single-precision sum in
// channel order times the single-precision reciprocal.
//
// Resampling uses libsoxr (very-high quality, linear phase, pass band to 0.947
// of the lower Nyquist frequency, one thread). The result starts at time 0 (the
// filter delay is removed) and has exactly ceil(n * 16000 / rate) samples.
//
// All functions are re-entrant and hold no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace lumra::kaldi {

// Log target of audio decoding and resampling.
inline constexpr const char* kAudioLogTarget = "lumra_kaldi::audio";

// Longest audio accepted, in mono samples, both decoded and resampled
// (2^30: over 18 hours at 16 kHz). Compressed files (FLAC of silence) could
// otherwise expand without bound.
inline constexpr std::size_t kMaxAudioSamples = std::size_t(1) << 30;

struct Audio {
  std::vector<float> samples;     // mono, nominally in [-1, 1]
  std::uint32_t sample_rate = 0;  // Hz

  bool operator==(const Audio&) const = default;
};

// Decodes the whole file. Throws base::Error whose root is an AudioError naming
// the path: Open (with the OS error), Decode (with the decoder's message: an
// unrecognised or unsupported format, MP4/M4A, a read error, audio longer than
// kMaxAudioSamples), NoAudioTrack (no channels), UnknownSampleRate. A damaged
// file whose header is readable yields the samples decoded before the damage.
Audio load_audio(const std::filesystem::path& path);

// The audio at 16 kHz. 16 kHz input and input without samples come back
// unchanged; rate 0 is taken to be 16 kHz (copied, rate set to 16000). Throws
// base::Error when the resampler cannot be built or fails, or when the output
// would exceed kMaxAudioSamples; the input is never passed off as 16 kHz.
Audio resample_to_16k(const Audio& audio);

// Every sample x becomes round(x * 32768) / 32768, halves away from zero,
// without clipping (1.5 stays 1.5).
void quantize_to_16bit(std::span<float> samples);

}  // namespace lumra::kaldi
