/*
 * Turns a Python audio argument into either a path or mono float samples with a rate.
 * extract_audio tries a path first, then requires a positive sample_rate and tries the buffer
 * protocol, then any sequence of numbers. Buffers of native float32, float64 or int16 with one or
 * two channels are read through their strides; contiguous mono float32 is borrowed without a copy,
 * and its view stays inside AudioSamples until BufferRelease frees it. Other input is copied into
 * a vector, and every route ends with a finiteness check.
 */
#include "python/audio_arg.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>

#include "python/paths.h"
#include "python/ref.h"

namespace lumra::py {
namespace {

constexpr const char* kNotAudio = "audio must be a path, a 1-D numpy float32/float64 array, or a sequence of floats";

[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw PyErrorAlreadySet();
}

enum class Element { Float32, Float64, Int16 };

// The element type of a buffer in native byte order, or nothing for any other
// format (taken item by item instead).
std::optional<Element> element_of(const Py_buffer& view) {
  // A null format means unsigned bytes under the buffer protocol and is refused below. Only a
  // native byte-order prefix is stripped: "<f" becomes "f" on a little-endian host but stays "<f",
  // and is refused, on a big-endian one.
  std::string_view format = view.format ? view.format : "B";
  if (!format.empty() &&
      (format[0] == '@' || format[0] == '=' || (format[0] == '<' && std::endian::native == std::endian::little) ||
       ((format[0] == '>' || format[0] == '!') && std::endian::native == std::endian::big)))
    format.remove_prefix(1);
  if (format == "f" && view.itemsize == 4) return Element::Float32;
  if (format == "d" && view.itemsize == 8) return Element::Float64;
  if (format == "h" && view.itemsize == 2) return Element::Int16;
  return std::nullopt;
}

// For example shape (3, 4, 5) gives "[3, 4, 5]".
std::string shape_text(const Py_buffer& view) {
  std::string out = "[";
  for (int d = 0; d < view.ndim; ++d) {
    if (d) out += ", ";
    out += std::to_string(view.shape[d]);
  }
  return out + "]";
}

template <class T>
T load(const char* p) {
  T v;
  // memcpy is used because a strided element's address need not be aligned for T.
  std::memcpy(&v, p, sizeof v);
  return v;
}

float sample_at(const char* p, Element e) {
  switch (e) {
    case Element::Float32:
      return load<float>(p);
    case Element::Float64:
      return static_cast<float>(load<double>(p));
    case Element::Int16:
      // Scaled by 1/32768: -32768 gives -1.0 and 32767 about 0.99997.
      return static_cast<float>(load<std::int16_t>(p)) * (1.0f / 32768.0f);
  }
  return 0.0f;
}

void check_finite(std::span<const float> samples) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (!std::isfinite(samples[i])) {
      // Only the first non-finite sample is reported, by its index in the mono result.
      const char* what = std::isnan(samples[i]) ? "nan" : (samples[i] > 0 ? "inf" : "-inf");
      raise(PyExc_ValueError, fmt::format("audio has a non-finite sample ({}) at index {}", what, i));
    }
  }
}

using BufferPtr = std::unique_ptr<Py_buffer, AudioSamples::BufferRelease>;

// Samples from a buffer of a known element type, or nothing when the object
// exports no usable buffer.
std::optional<AudioSamples> from_buffer(PyObject* audio, std::uint32_t rate) {
  if (!PyObject_CheckBuffer(audio)) return std::nullopt;
  auto raw = std::make_unique<Py_buffer>();
  if (PyObject_GetBuffer(audio, raw.get(), PyBUF_RECORDS_RO) < 0) {
    // Views the host cannot describe with strides (indirect layouts) go item by item.
    PyErr_Clear();
    return std::nullopt;
  }
  BufferPtr view(raw.release());
  const std::optional<Element> element = element_of(*view);
  // Other formats, such as uint8 or int32, release the view here and fall back to item-by-item
  // reading.
  if (!element) return std::nullopt;

  // Frames and channels with their byte strides.
  Py_ssize_t frames = 0, channels = 1, frame_stride = 0, channel_stride = 0;
  const Py_ssize_t* strides = view->strides;
  if (view->ndim == 1) {
    frames = view->shape[0];
    frame_stride = strides ? strides[0] : view->itemsize;
  } else if (view->ndim == 2 && (view->shape[1] == 1 || view->shape[1] == 2)) {
    frames = view->shape[0];
    channels = view->shape[1];
    frame_stride = strides ? strides[0] : view->itemsize * channels;
    channel_stride = strides ? strides[1] : view->itemsize;
  } else if (view->ndim == 2 && (view->shape[0] == 1 || view->shape[0] == 2)) {
    channels = view->shape[0];
    frames = view->shape[1];
    frame_stride = strides ? strides[1] : view->itemsize;
    channel_stride = strides ? strides[0] : view->itemsize * frames;
  } else {
    // For example a shape of [3, 4] ends here.
    raise(PyExc_TypeError,
          fmt::format("audio must be 1-D (mono) or 2-D with one or two channels; got shape {}", shape_text(*view)));
  }

  const auto n = static_cast<std::size_t>(frames);
  const char* base = static_cast<const char*>(view->buf);
  // Borrowed only when mono float32 samples are packed (stride 4) or there is at most one; moving
  // the view into AudioSamples keeps the span's memory alive.
  if (*element == Element::Float32 && channels == 1 && (frame_stride == 4 || n <= 1) && base) {
    std::span<const float> samples(reinterpret_cast<const float*>(base), n);
    check_finite(samples);
    return AudioSamples(std::move(view), samples, rate);
  }

  std::vector<float> samples(n);
  // Channels are averaged: a stereo frame of 0.2 and 0.4 becomes (0.2 + 0.4) × 0.5 = 0.3.
  const float scale = 1.0f / static_cast<float>(channels);
  for (std::size_t i = 0; i < n; ++i) {
    // Strides may be negative for reversed views, which the signed offset arithmetic allows.
    const char* frame = base + static_cast<Py_ssize_t>(i) * frame_stride;
    if (channels == 1) {
      samples[i] = sample_at(frame, *element);
    } else {
      float sum = 0.0f;
      for (Py_ssize_t c = 0; c < channels; ++c) sum += sample_at(frame + c * channel_stride, *element);
      samples[i] = sum * scale;
    }
  }
  check_finite(samples);
  return AudioSamples(std::move(samples), rate);
}

// Samples from any sequence of numbers, item by item; nothing when `audio` is
// no sequence or an item is no number.
std::optional<std::vector<float>> from_sequence(PyObject* audio) {
  if (!PySequence_Check(audio)) return std::nullopt;
  std::vector<float> samples;
  // The size only sizes the reservation; a failure there is cleared and iteration goes on.
  const Py_ssize_t hint = PySequence_Size(audio);
  if (hint < 0)
    PyErr_Clear();
  else
    samples.reserve(static_cast<std::size_t>(hint));
  Ref iter = Ref::steal(PyObject_GetIter(audio));
  if (!iter) {
    PyErr_Clear();
    return std::nullopt;
  }
  while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
    const double v = PyFloat_AsDouble(item.get());
    // -1.0 counts as a failure only when an error is set, so a real sample of -1.0 is kept.
    if (v == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    samples.push_back(static_cast<float>(v));
  }
  // A null from PyIter_Next means either the end or an error; an error makes the whole argument
  // count as not audio.
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return samples;
}

}  // namespace

// The view is released before the heap Py_buffer, allocated in from_buffer, is deleted.
void AudioSamples::BufferRelease::operator()(Py_buffer* view) const noexcept {
  PyBuffer_Release(view);
  delete view;
}

AudioArg extract_audio(PyObject* audio, std::optional<std::uint32_t> sample_rate) {
  if (std::optional<std::string> path = extract_path(audio)) {
    // A rate given with a path is refused rather than ignored.
    if (sample_rate)
      raise(PyExc_TypeError, "sample_rate is only valid together with in-memory samples, not with an audio path");
    return AudioPath{std::move(*path)};
  }
  if (!sample_rate) raise(PyExc_TypeError, "sample_rate is required when audio is passed as samples");
  // A rate of zero is refused here, before any buffer is requested.
  if (*sample_rate == 0) raise(PyExc_TypeError, "sample_rate must be positive");

  // Buffer samples are already checked inside from_buffer; sequence samples are checked just
  // below.
  if (std::optional<AudioSamples> samples = from_buffer(audio, *sample_rate)) return std::move(*samples);
  std::optional<std::vector<float>> samples = from_sequence(audio);
  if (!samples) raise(PyExc_TypeError, kNotAudio);
  check_finite(*samples);
  return AudioSamples(std::move(*samples), *sample_rate);
}

}  // namespace lumra::py
