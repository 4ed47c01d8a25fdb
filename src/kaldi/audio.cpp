#include "kaldi/audio.h"

#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "kaldi/errors.h"

namespace lumra::kaldi {
namespace {

[[noreturn]] void raise(AudioError e) { throw base::Error::from_root(std::move(e)); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct SndfileCloser {
  void operator()(SNDFILE* f) const noexcept { sf_close(f); }
};
using Sndfile = std::unique_ptr<SNDFILE, SndfileCloser>;

struct SoxrDeleter {
  void operator()(soxr_t s) const noexcept { soxr_delete(s); }
};
using Soxr = std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDeleter>;

// libsndfile reports open failures through process-wide state (the last error
// number and a shared text buffer), so opening is serialised to keep each
// failure's text its own. Reading uses per-handle state and runs in parallel.
std::mutex& open_mutex() {
  static std::mutex m;
  return m;
}

// The text after the last '.' of the file name; none when the name has no '.',
// when its only '.' is its first character, or for "..".
std::optional<std::string> extension_hint(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// An MP4 family container ("ftyp" box first): M4A, MP4, 3GP.
bool looks_like_mp4(int fd) {
  unsigned char head[8];
  return ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
         std::memcmp(head + 4, "ftyp", 4) == 0;
}

struct Opened {
  Sndfile file;
  SF_INFO info{};
};

Opened open_decoder(const std::filesystem::path& path, const std::string& shown, int fd) {
  Opened o;
  std::string failure;
  {
    std::lock_guard lock(open_mutex());
    // libsndfile closes the descriptor it was given when opening fails, even
    // when told not to, so it gets a duplicate that it always owns.
    const int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) raise(AudioError::open(shown, base::text::os_error_text(errno)));
    o.file.reset(sf_open_fd(dup_fd, SFM_READ, &o.info, SF_TRUE));
    if (!o.file) {
      const int code = sf_error(nullptr);
      failure = sf_strerror(nullptr);
      // Content probing failed: let the file name's extension pick the format
      // (libsndfile does so when it opens by path), e.g. an MP3 stream that
      // does not start with a frame header.
      if (code == SF_ERR_UNRECOGNISED_FORMAT && extension_hint(path)) {
        o.info = SF_INFO{};
        o.file.reset(sf_open(path.c_str(), SFM_READ, &o.info));
      }
    }
  }
  if (!o.file) {
    if (looks_like_mp4(fd))
      raise(AudioError::decode(shown, "MP4/M4A audio is not supported; convert it to WAV, FLAC or MP3"));
    raise(AudioError::decode(shown, "unsupported or unrecognised audio format (" + failure + ")"));
  }
  return o;
}

}  // namespace

Audio load_audio(const std::filesystem::path& path) {
  const std::string shown = base::display(path);
  // O_NONBLOCK: opening a FIFO must not wait for a writer. Only regular files
  // are decoded, so the flag changes nothing else.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) raise(AudioError::open(shown, base::text::os_error_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) raise(AudioError::open(shown, base::text::os_error_text(errno)));
  if (S_ISDIR(st.st_mode)) raise(AudioError::open(shown, base::text::os_error_text(EISDIR)));
  if (!S_ISREG(st.st_mode)) raise(AudioError::open(shown, "not a regular file"));

  Opened dec = open_decoder(path, shown, fd.get());
  if (dec.info.channels <= 0) raise(AudioError::no_audio_track(shown));
  if (dec.info.samplerate <= 0) raise(AudioError::unknown_sample_rate(shown));
  const auto channels = static_cast<std::size_t>(dec.info.channels);

  Audio audio;
  audio.sample_rate = static_cast<std::uint32_t>(dec.info.samplerate);
  constexpr std::size_t kChunkFrames = 4096;
  std::vector<float> buf(kChunkFrames * channels);
  const float inv = 1.0f / static_cast<float>(channels);
  for (;;) {
    const sf_count_t got = sf_readf_float(dec.file.get(), buf.data(), static_cast<sf_count_t>(kChunkFrames));
    if (got <= 0) {
      // End of data. An input/output failure is an error; a decoder that
      // stopped on malformed data leaves the samples decoded so far.
      if (sf_error(dec.file.get()) == SF_ERR_SYSTEM) raise(AudioError::decode(shown, sf_strerror(dec.file.get())));
      break;
    }
    const auto frames = static_cast<std::size_t>(got);
    if (audio.samples.size() + frames > kMaxAudioSamples)
      raise(AudioError::decode(shown, fmt::format("audio is longer than {} samples", kMaxAudioSamples)));
    if (channels == 1) {
      audio.samples.insert(audio.samples.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(frames));
      continue;
    }
    for (std::size_t f = 0; f < frames; ++f) {
      const float* x = buf.data() + f * channels;
      float sum = 0.0f;
      for (std::size_t c = 0; c < channels; ++c) sum += x[c];
      audio.samples.push_back(sum * inv);
    }
  }
  return audio;
}

Audio resample_to_16k(const Audio& audio) {
  constexpr std::uint32_t kTarget = 16000;
  if (audio.sample_rate == kTarget || audio.sample_rate == 0 || audio.samples.empty()) {
    Audio out = audio;
    if (out.sample_rate == 0) out.sample_rate = kTarget;
    return out;
  }
  const std::size_t n = audio.samples.size();
  // ceil(n * 16000 / rate) in integers, so that 44,100 samples at 44.1 kHz give
  // exactly 16,000 (n < 2^30 keeps the product far inside 64 bits).
  const std::uint64_t rate = audio.sample_rate;
  const std::uint64_t target = (static_cast<std::uint64_t>(n) * kTarget + rate - 1) / rate;
  if (target > kMaxAudioSamples)
    throw base::make_error("resampling failed: {} samples at {} Hz would give {} samples at 16000 Hz (at most {})", n,
                           rate, target, kMaxAudioSamples);

  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, SOXR_LINEAR_PHASE);
  quality.passband_end = 0.947;
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_error_t err = nullptr;
  Soxr soxr(soxr_create(static_cast<double>(rate), kTarget, 1, &err, &io, &quality, &runtime));
  if (err || !soxr) throw base::make_error("failed to construct resampler: {}", err ? err : "unknown error");

  // soxr aligns its output with the input (the filter delay is already
  // removed), but at the end of the input it stops at about n * ratio samples,
  // short of ceil(n * ratio). The signal is therefore followed by silence
  // worth a few output samples, so that the last ones are the band-limited
  // signal (its tail against silence) and not zeros added afterwards; the
  // flush then yields the rest. A little room beyond the target lets soxr
  // finish its last block; the result is then cut to the target.
  constexpr std::size_t kChunk = 1024;
  const std::size_t silence = static_cast<std::size_t>(2 * ((rate + kTarget - 1) / kTarget) + 2);
  const std::vector<float> zeros(std::min(kChunk, silence), 0.0f);
  std::vector<float> out(static_cast<std::size_t>(target) + kChunk);
  std::size_t produced = 0, consumed = 0;
  const std::size_t total_in = n + silence;
  while (consumed < total_in && produced < target) {
    const bool in_signal = consumed < n;
    const float* in = in_signal ? audio.samples.data() + consumed : zeros.data();
    const std::size_t len = in_signal ? std::min(kChunk, n - consumed) : std::min(zeros.size(), total_in - consumed);
    std::size_t idone = 0, odone = 0;
    err = soxr_process(soxr.get(), in, len, &idone, out.data() + produced, out.size() - produced, &odone);
    if (err) throw base::make_error("resampling failed: {}", err);
    consumed += idone;
    produced += odone;
    if (idone == 0 && odone == 0) break;  // output full
  }
  while (produced < target) {
    std::size_t odone = 0;
    err = soxr_process(soxr.get(), nullptr, 0, nullptr, out.data() + produced, out.size() - produced, &odone);
    if (err) throw base::make_error("resampling failed: {}", err);
    if (odone == 0) break;
    produced += odone;
  }
  out.resize(static_cast<std::size_t>(target));  // cut the tail or pad with zeros
  if (produced < target) std::fill(out.begin() + static_cast<std::ptrdiff_t>(produced), out.end(), 0.0f);
  return Audio{std::move(out), kTarget};
}

void quantize_to_16bit(std::span<float> samples) {
  for (float& x : samples) x = std::round(x * 32768.0f) * (1.0f / 32768.0f);
}

}  // namespace lumra::kaldi
