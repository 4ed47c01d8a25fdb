// The `audio` argument of the alignment methods: a path to decode, or samples in
// memory with their sample rate.
//
// Accepted in-memory forms, in this order:
// - any object with the buffer protocol (NumPy arrays, array.array,
//   memoryview) holding native-order float32, float64 or int16 values, shaped
//   (frames,) or with one or two channels as (frames, channels) or
//   (channels, frames); any strides. int16 is full-scale PCM and is scaled by
//   1/32768; two channels are mixed to their mean, as decoded files are.
//   A C-contiguous mono float32 buffer is not copied: the argument keeps the
//   exporter's buffer (and so the object) until it is destroyed;
// - any other sequence of numbers (a list, a bytes object, an array of another
//   element type), converted item by item to the nearest float32, unscaled.
// Every sample must be finite.
//
// Errors (TypeError unless marked), in the order they are checked:
//   "sample_rate is only valid together with in-memory samples, not with an audio path"
//   "sample_rate is required when audio is passed as samples"
//   "sample_rate must be positive"
//   "audio must be 1-D (mono) or 2-D with one or two channels; got shape [2, 3, 4]"
//   "audio must be a path, a 1-D numpy float32/float64 array, or a sequence of floats"
//   ValueError "audio has a non-finite sample (nan) at index 7"
// Errors of __fspath__ pass unchanged; none of them is renamed after the
// parameter.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace lumra::py {

// Mono samples with their rate. Movable; destroy it with the interpreter lock
// held (a borrowed buffer is released then). The samples may be read without
// the lock.
class AudioSamples {
 public:
  AudioSamples(std::vector<float> samples, std::uint32_t sample_rate)
      : owned_(std::move(samples)), sample_rate_(sample_rate) {}

  // Samples borrowed from an exporter's buffer (already checked).
  struct BufferRelease {
    void operator()(Py_buffer* view) const noexcept;
  };
  AudioSamples(std::unique_ptr<Py_buffer, BufferRelease> view, std::span<const float> samples,
               std::uint32_t sample_rate)
      : view_(std::move(view)), borrowed_(samples), sample_rate_(sample_rate) {}

  std::span<const float> samples() const noexcept { return view_ ? borrowed_ : std::span<const float>(owned_); }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  // True when the samples are read in place from the caller's buffer.
  bool borrowed() const noexcept { return view_ != nullptr; }

 private:
  std::unique_ptr<Py_buffer, BufferRelease> view_;
  std::span<const float> borrowed_;
  std::vector<float> owned_;
  std::uint32_t sample_rate_;
};

// The path of an audio file (UTF-8), decoded by the caller.
struct AudioPath {
  std::string path;
};

using AudioArg = std::variant<AudioPath, AudioSamples>;

// Converts `audio` with the already converted `sample_rate`. Interpreter lock
// held; failures throw PyErrorAlreadySet.
AudioArg extract_audio(PyObject* audio, std::optional<std::uint32_t> sample_rate);

}  // namespace lumra::py
