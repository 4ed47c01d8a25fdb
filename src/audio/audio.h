// Audio files to mono float samples (`load_audio`), any rate to 16 kHz
// (`resample_to_16k`) and the 16-bit grid that feature extraction works on
// (`quantize_to_16bit`).
//
// Decoding uses libsndfile for WAV (integer PCM, float, a-law, mu-law, ADPCM),
// FLAC, Ogg (Vorbis, Opus) and AIFF, and libmpg123 (silenced: it never prints)
// for MP3. The format is probed by content; the file name's extension is the
// fallback hint (an MPEG stream behind leading junk) and names the format whose
// error is reported when nothing recognises the content. Integer samples of b bits are divided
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
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace lumra::audio {

// Log target of audio decoding and resampling.
inline constexpr const char* kAudioLogTarget = "lumra_kaldi::audio";

// Longest audio accepted, in mono samples, both decoded and resampled
// (2^30: over 18 hours at 16 kHz). Compressed files (FLAC of silence) could
// otherwise expand without bound.
inline constexpr std::size_t kMaxAudioSamples = std::size_t(1) << 30;

// Largest sample magnitude resample_to_16k accepts: a million times full
// scale. Beyond it the energy of a feature frame overflows single precision.
inline constexpr float kMaxSampleMagnitude = 1048576.0f;

// Sample rates accepted by load_audio and resample_to_16k, in Hz. A rate far
// below speech rates is a damaged header, and resampling it to 16 kHz would
// multiply the length without bound.
inline constexpr std::uint32_t kMinSampleRateHz = 1000;
inline constexpr std::uint32_t kMaxSampleRateHz = 384000;

struct Audio {
  std::vector<float> samples;     // mono, nominally in [-1, 1]
  std::uint32_t sample_rate = 0;  // Hz

  bool operator==(const Audio&) const = default;
};

// Decodes the whole file. Throws base::Error whose root is an AudioError naming
// the path: Open (with the OS error), NoAudioTrack (no channels),
// UnknownSampleRate, or Decode with the decoder's message:
// - content that no decoder accepts: the error of the format the extension
//   names ("not a FLAC file (...)"), or of the format the content announces;
//   MP4/M4A is named as unsupported;
// - a read error; running out of memory while decoding;
// - a sample rate outside kMinSampleRateHz..kMaxSampleRateHz;
// - a header declaring more than kMaxAudioSamples (refused before decoding;
//   buffers grow only with samples actually decoded) or decoding beyond it;
// - a sample that is NaN or infinite;
// - a cut WAV or FLAC file: these declare their length exactly, and a file
//   missing more than 10 ms of it (one feature frame shift) is refused.
// A shorter shortfall loads with a WARN event (target kAudioLogTarget) naming
// the file and the frames read and declared. So do an MP3 stream shorter than
// its Info tag says (beyond 1% and 10 ms: the tag counts whole frames), an Ogg
// stream without its end-of-stream mark and a stream whose decoder stopped on
// an error: their lengths are approximate or unknown, so what is there loads.
// Other damage that a decoder skips (a malformed frame inside an MP3) yields
// the samples of the good frames.
Audio load_audio(const std::filesystem::path& path);

// What a decoder learns before the first sample.
struct AudioFormat {
  std::uint32_t sample_rate = 0;  // Hz
  // Mono samples the header declares, or the decoder's estimate (an MP3 without
  // an Info tag); none when unknown. The decoded count may differ.
  std::optional<std::uint64_t> length_hint;
};

// `load_audio` of an open file, without keeping the samples: decodes `fd` from
// its start (it must be a regular file; `path` names it in errors and its
// extension hints the format), calls `on_format` once before the first sample,
// hands the mono samples to `sink` in order in blocks of at most 16384, and
// returns their number. The checks, errors and WARN events are load_audio's;
// an error may come after some blocks were delivered. Memory stays bounded
// whatever the length.
std::uint64_t stream_audio(int fd, const std::filesystem::path& path,
                           const std::function<void(const AudioFormat&)>& on_format,
                           const std::function<void(std::span<const float>)>& sink);

// The sample rate and the number of mono samples `load_audio` would return for
// the file at `path`, without keeping the samples (memory stays bounded);
// its checks and errors are load_audio's.
struct AudioLength {
  std::uint32_t sample_rate = 0;  // Hz
  std::uint64_t samples = 0;
};
AudioLength measure_audio(const std::filesystem::path& path);

// The audio at 16 kHz. 16 kHz input and input without samples come back
// unchanged; rate 0 is taken to be 16 kHz (copied, rate set to 16000). Throws
// base::Error when a sample is NaN, infinite or beyond kMaxSampleMagnitude,
// when the rate is outside
// kMinSampleRateHz..kMaxSampleRateHz, when the resampler cannot be built,
// fails or runs out of memory, or when the output would exceed
// kMaxAudioSamples (checked before allocating); the input is never passed off
// as 16 kHz.
Audio resample_to_16k(const Audio& audio);

// Every sample x becomes round(x * 32768) / 32768, halves away from zero,
// without clipping (1.5 stays 1.5).
void quantize_to_16bit(std::span<float> samples);

}  // namespace lumra::audio
