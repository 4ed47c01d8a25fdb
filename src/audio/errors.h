// `AudioError`: the typed error at the bottom of the chain of a failed audio
// decoding (base/typed_error.h describes the plumbing).
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "base/typed_error.h"

namespace lumra::audio {

// The variants of `AudioError`.
struct AudioErrorVariants {
  enum class Kind { Open, Decode, NoAudioTrack, NoCodecParams, UnknownSampleRate };
  struct Open {
    std::string path;
    std::string source;  // the OS error text
  };
  struct Decode {
    std::string path;
    std::string source;  // the audio decoder's message
  };
  struct NoAudioTrack {
    std::string path;
  };
  struct NoCodecParams {
    std::string path;
  };
  struct UnknownSampleRate {
    std::string path;
  };
  using Variant = std::variant<Open, Decode, NoAudioTrack, NoCodecParams, UnknownSampleRate>;
};

class AudioError : public base::TypedErrorOf<AudioErrorVariants> {
 public:
  explicit AudioError(Variant v);
  static AudioError open(std::string path, std::string source) {
    return AudioError(Open{std::move(path), std::move(source)});
  }
  static AudioError decode(std::string path, std::string source) {
    return AudioError(Decode{std::move(path), std::move(source)});
  }
  static AudioError no_audio_track(std::string path) { return AudioError(NoAudioTrack{std::move(path)}); }
  static AudioError no_codec_params(std::string path) { return AudioError(NoCodecParams{std::move(path)}); }
  static AudioError unknown_sample_rate(std::string path) { return AudioError(UnknownSampleRate{std::move(path)}); }

  std::string debug() const;
  // Open and Decode: the inner text; empty otherwise.
  std::vector<std::string> source_chain() const;
};

}  // namespace lumra::audio
