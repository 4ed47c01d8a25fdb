#include "audio/audio.h"

#include <fcntl.h>
#include <mpg123.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "audio/errors.h"
#include "base/error.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"

namespace lumra::audio {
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

struct Mpg123Deleter {
  void operator()(mpg123_handle* h) const noexcept {
    mpg123_close(h);  // never closes a descriptor it was given
    mpg123_delete(h);
  }
};
using Mpg123 = std::unique_ptr<mpg123_handle, Mpg123Deleter>;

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

// The containers whose names we know, from the file name or from the content.
enum class Container { Unknown, Wav, Flac, Mp3, Ogg, Aiff, Mp4 };

Container container_of_extension(const std::filesystem::path& path) {
  const auto ext = extension_hint(path);
  if (!ext) return Container::Unknown;
  std::string e = *ext;
  for (char& c : e) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (e == "wav" || e == "wave") return Container::Wav;
  if (e == "flac") return Container::Flac;
  if (e == "mp3") return Container::Mp3;
  if (e == "ogg" || e == "oga" || e == "opus") return Container::Ogg;
  if (e == "aiff" || e == "aif" || e == "aifc") return Container::Aiff;
  if (e == "m4a" || e == "mp4") return Container::Mp4;
  return Container::Unknown;
}

// Why a file named like `c` is not one, for files whose content lacks its marks.
const char* not_this_container(Container c) {
  switch (c) {
    case Container::Wav:
      return "not a WAV file (no RIFF/WAVE header)";
    case Container::Flac:
      return "not a FLAC file (no \"fLaC\" stream marker)";
    case Container::Mp3:
      return "not an MP3 file (no MPEG audio frame found)";
    case Container::Ogg:
      return "not an Ogg file (no \"OggS\" page header)";
    case Container::Aiff:
      return "not an AIFF file (no FORM/AIFF header)";
    default:
      return nullptr;
  }
}

const char* container_name(Container c) {
  switch (c) {
    case Container::Wav:
      return "WAV";
    case Container::Flac:
      return "FLAC";
    case Container::Mp3:
      return "MP3";
    case Container::Ogg:
      return "Ogg";
    case Container::Aiff:
      return "AIFF";
    default:
      return "audio";
  }
}

bool is_mpeg_sync(const unsigned char* b) { return b[0] == 0xFF && (b[1] & 0xE0) == 0xE0; }

// The container the first bytes announce. An ID3v2 tag is skipped, so that a
// tagged FLAC stays FLAC and a tagged MPEG stream is MP3.
Container sniff_container(int fd) {
  std::array<unsigned char, 12> h{};
  if (::pread(fd, h.data(), h.size(), 0) != static_cast<ssize_t>(h.size())) {
    h.fill(0);
    if (::pread(fd, h.data(), 4, 0) != 4) return Container::Unknown;
  }
  auto is = [&](std::size_t at, const char* magic) { return std::memcmp(h.data() + at, magic, 4) == 0; };
  if (is(0, "RIFF") || is(0, "RIFX") || is(0, "RF64")) return is(8, "WAVE") ? Container::Wav : Container::Unknown;
  if (is(0, "fLaC")) return Container::Flac;
  if (is(0, "OggS")) return Container::Ogg;
  if (is(0, "FORM") && (is(8, "AIFF") || is(8, "AIFC"))) return Container::Aiff;
  if (is(4, "ftyp")) return Container::Mp4;
  if (std::memcmp(h.data(), "ID3", 3) == 0) {
    // Size: four 7-bit bytes after version and flags; a footer adds ten bytes.
    const std::uint64_t size = (std::uint64_t(h[6] & 0x7F) << 21) | (std::uint64_t(h[7] & 0x7F) << 14) |
                               (std::uint64_t(h[8] & 0x7F) << 7) | std::uint64_t(h[9] & 0x7F);
    const std::uint64_t after = 10 + size + ((h[5] & 0x10) ? 10 : 0);
    unsigned char next[4] = {};
    if (::pread(fd, next, sizeof next, static_cast<off_t>(after)) == 4 && std::memcmp(next, "fLaC", 4) == 0)
      return Container::Flac;
    return Container::Mp3;  // the MPEG decoder finds the first frame after the tag
  }
  if (is_mpeg_sync(h.data())) return Container::Mp3;
  return Container::Unknown;
}

// The Decode text of a file that no decoder accepted.
std::string unreadable_text(Container content, Container named, const std::string& decoder_text) {
  if (content == Container::Mp4 || (content == Container::Unknown && named == Container::Mp4))
    return "MP4/M4A audio is not supported; convert it to WAV, FLAC or MP3";
  // The extension's format wins over a weak guess from the content (two bytes
  // that look like an MPEG frame start): random bytes named .flac are "not a
  // FLAC file", whatever a decoder probed.
  if (const char* why = not_this_container(named); why && content != named) return why;
  if (content != Container::Unknown)
    return fmt::format("malformed or unsupported {} file ({})", container_name(content), decoder_text);
  return "unsupported or unrecognised audio format (" + decoder_text + ")";
}

// What a WAV file's data chunk declares against what the file holds. None for
// streamed files (size 0 or 0xFFFFFFFF, RF64) or when no data chunk is found.
struct WavData {
  std::uint64_t declared_bytes = 0;
  std::uint64_t present_bytes = 0;
  std::uint32_t byte_rate = 0;  // from the fmt chunk; 0 when absent
};

std::optional<WavData> wav_data(int fd, std::uint64_t file_size) {
  unsigned char h[12];
  if (::pread(fd, h, sizeof h, 0) != 12 || std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0)
    return std::nullopt;
  const auto le32 = [](const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
  };
  WavData out;
  std::uint64_t pos = 12;
  for (int chunk = 0; chunk < 1000 && pos + 8 <= file_size; ++chunk) {
    unsigned char c[8];
    if (::pread(fd, c, sizeof c, static_cast<off_t>(pos)) != 8) return std::nullopt;
    const std::uint64_t size = le32(c + 4);
    if (std::memcmp(c, "fmt ", 4) == 0 && size >= 12) {
      unsigned char rate[4];
      if (::pread(fd, rate, sizeof rate, static_cast<off_t>(pos + 16)) == 4) out.byte_rate = le32(rate);
    } else if (std::memcmp(c, "data", 4) == 0) {
      if (size == 0 || size == 0xFFFFFFFFu) return std::nullopt;
      out.declared_bytes = size;
      out.present_bytes = std::min(size, file_size - (pos + 8));
      return out;
    }
    pos += 8 + size + (size & 1);
  }
  return std::nullopt;
}

// Where decoded mono samples go: the caller's format callback and sink, the
// number of samples handed over so far, and scratch room for mixing.
struct MonoOut {
  const std::function<void(const AudioFormat&)>& on_format;
  const std::function<void(std::span<const float>)>& sink;
  std::uint64_t count = 0;
  std::vector<float> mix;
};

// Decoded audio before the length checks.
struct Decoded {
  std::uint64_t count = 0;  // mono samples handed to the sink
  std::uint32_t sample_rate = 0;
  Container container = Container::Unknown;
  std::optional<std::uint64_t> declared_frames;  // from the header, when it states one
  bool exact_length = false;                     // the declared length is exact (WAV, FLAC)
  bool missing_end_mark = false;                 // an Ogg stream without its end-of-stream page
  std::string decoder_note;                      // the decoder's error after the last frame, if any
};

void check_format(const std::string& shown, long long rate, long long channels) {
  if (channels <= 0) raise(AudioError::no_audio_track(shown));
  if (rate <= 0) raise(AudioError::unknown_sample_rate(shown));
  if (rate < kMinSampleRateHz || rate > kMaxSampleRateHz)
    raise(AudioError::decode(shown, fmt::format("sample rate {} Hz is outside the supported range {}..{} Hz", rate,
                                                kMinSampleRateHz, kMaxSampleRateHz)));
}

void check_declared(const std::string& shown, std::uint64_t frames) {
  if (frames > kMaxAudioSamples)
    raise(AudioError::decode(
        shown, fmt::format("the file declares {} samples, more than the {} accepted", frames, kMaxAudioSamples)));
}

// Hands `frames` interleaved frames of `channels` mixed to mono to the sink:
// (x0 + ... + x(C-1)) * (1/C), a single-precision sum in channel order.
// Refuses samples that are not finite and audio beyond kMaxAudioSamples.
void append_mono(const std::string& shown, MonoOut& out, const float* x, std::size_t frames, std::size_t channels) {
  if (out.count + frames > kMaxAudioSamples)
    raise(AudioError::decode(shown, fmt::format("audio is longer than {} samples", kMaxAudioSamples)));
  const float* mono = x;
  if (channels != 1) {
    out.mix.resize(frames);
    const float inv = 1.0f / static_cast<float>(channels);
    for (std::size_t f = 0; f < frames; ++f) {
      const float* frame = x + f * channels;
      float sum = 0.0f;
      for (std::size_t c = 0; c < channels; ++c) sum += frame[c];
      out.mix[f] = sum * inv;
    }
    mono = out.mix.data();
  }
  for (std::size_t i = 0; i < frames; ++i)
    if (!std::isfinite(mono[i]))
      raise(
          AudioError::decode(shown, fmt::format("sample {} is not a finite number (NaN or infinity)", out.count + i)));
  out.sink(std::span<const float>(mono, frames));
  out.count += frames;
}

// Interleaved floats per read: a fixed budget, whatever the channel count.
constexpr std::size_t kReadSamples = 16384;

std::optional<Decoded> decode_sndfile(const std::string& shown, int fd, Container content, MonoOut& out,
                                      std::string& failure) {
  SF_INFO info{};
  Sndfile file;
  {
    std::lock_guard lock(open_mutex());
    // libsndfile closes the descriptor it was given when opening fails, even
    // when told not to, so it gets a duplicate that it always owns. The
    // duplicate shares the file position, which must be the start.
    if (::lseek(fd, 0, SEEK_SET) != 0) raise(AudioError::open(shown, base::text::os_error_text(errno)));
    const int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) raise(AudioError::open(shown, base::text::os_error_text(errno)));
    file.reset(sf_open_fd(dup_fd, SFM_READ, &info, SF_TRUE));
    if (!file) {
      failure = sf_strerror(nullptr);
      return std::nullopt;
    }
  }
  check_format(shown, info.samplerate, info.channels);
  Decoded d;
  d.sample_rate = static_cast<std::uint32_t>(info.samplerate);
  d.container = content;
  const int major = info.format & SF_FORMAT_TYPEMASK;
  if (major == SF_FORMAT_FLAC) d.container = Container::Flac;
  if (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX) d.container = Container::Wav;
  // libsndfile states an unknown length as SF_COUNT_MAX; FLAC says 0.
  if (info.frames > 0 && info.frames < std::numeric_limits<sf_count_t>::max()) {
    d.declared_frames = static_cast<std::uint64_t>(info.frames);
    d.exact_length = d.container == Container::Flac || d.container == Container::Wav;
    check_declared(shown, *d.declared_frames);
  }
  out.on_format(AudioFormat{d.sample_rate, d.declared_frames});

  const auto channels = static_cast<std::size_t>(info.channels);
  const std::size_t chunk_frames = std::max<std::size_t>(1, kReadSamples / channels);
  std::vector<float> buf(chunk_frames * channels);
  for (;;) {
    const sf_count_t got = sf_readf_float(file.get(), buf.data(), static_cast<sf_count_t>(chunk_frames));
    if (got <= 0) {
      // End of data. An input/output failure is an error; a decoder that
      // stopped on malformed data leaves the samples decoded so far, which
      // the length checks judge.
      const int code = sf_error(file.get());
      if (code == SF_ERR_SYSTEM) raise(AudioError::decode(shown, sf_strerror(file.get())));
      if (code != SF_ERR_NO_ERROR) d.decoder_note = sf_strerror(file.get());
      break;
    }
    append_mono(shown, out, buf.data(), static_cast<std::size_t>(got), channels);
  }
  d.count = out.count;
  if (major == SF_FORMAT_OGG) {
    // An Ogg stream states its length in its last page, which also carries
    // the end-of-stream mark; a stream cut at a page boundary lacks the mark.
    char log[4096] = {};
    sf_command(file.get(), SFC_GET_LOG_INFO, log, sizeof log);
    d.missing_end_mark = std::strstr(log, "lacks an end-of-stream bit") != nullptr ||
                         (!d.declared_frames && std::strstr(log, "without an End-Of-Stream") != nullptr);
  }
  return d;
}

// MPEG audio goes to libmpg123 directly: through libsndfile it would print its
// notes on standard error, which a library must not do.
std::optional<Decoded> decode_mp3(const std::string& shown, int fd, MonoOut& out, std::string& failure) {
  int err = MPG123_OK;
  Mpg123 h(mpg123_new(nullptr, &err));
  if (!h) {
    failure = mpg123_plain_strerror(err);
    if (err == MPG123_OUT_OF_MEM) throw std::bad_alloc();
    return std::nullopt;
  }
  mpg123_param(h.get(), MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS, 0.0);
  mpg123_format_none(h.get());
  const long* rates = nullptr;
  std::size_t num_rates = 0;
  mpg123_rates(&rates, &num_rates);
  for (std::size_t i = 0; i < num_rates; ++i)
    mpg123_format(h.get(), rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
  if (::lseek(fd, 0, SEEK_SET) != 0 || mpg123_open_fd(h.get(), fd) != MPG123_OK) {
    failure = mpg123_strerror(h.get());
    return std::nullopt;
  }
  long rate = 0;
  int channels = 0, encoding = 0;
  if (mpg123_getformat(h.get(), &rate, &channels, &encoding) != MPG123_OK || encoding != MPG123_ENC_FLOAT_32) {
    failure = mpg123_strerror(h.get());
    return std::nullopt;
  }
  check_format(shown, rate, channels);
  Decoded d;
  d.sample_rate = static_cast<std::uint32_t>(rate);
  d.container = Container::Mp3;
  // The length is only known from an Info tag (LAME/Xing header with the
  // encoder delay); without one mpg123 estimates it from the file size, which
  // says nothing about a cut.
  long delay = -1;
  double unused = 0;
  mpg123_getstate(h.get(), MPG123_ENC_DELAY, &delay, &unused);
  std::optional<std::uint64_t> estimate;
  if (const off_t len = mpg123_length(h.get()); len > 0) {
    estimate = static_cast<std::uint64_t>(len);
    if (delay >= 0) {
      d.declared_frames = estimate;
      check_declared(shown, *d.declared_frames);
    }
  }
  out.on_format(AudioFormat{d.sample_rate, estimate});
  std::vector<float> buf(kReadSamples);
  for (;;) {
    std::size_t bytes = 0;
    const int rc = mpg123_read(h.get(), buf.data(), buf.size() * sizeof(float), &bytes);
    const std::size_t values = bytes / sizeof(float);
    if (values > 0) {
      const auto ch = static_cast<std::size_t>(channels);
      append_mono(shown, out, buf.data(), values / ch, ch);
    }
    if (rc == MPG123_OK) continue;
    if (rc == MPG123_DONE) break;
    if (rc == MPG123_NEW_FORMAT) {
      // A stream that changes its layout midway: keep mixing with the new one.
      long r = 0;
      int e = 0;
      if (mpg123_getformat(h.get(), &r, &channels, &e) != MPG123_OK || channels <= 0 || r != rate) {
        d.decoder_note = "the stream changes its sample rate";
        break;
      }
      continue;
    }
    if (rc == MPG123_ERR && mpg123_errcode(h.get()) == MPG123_OUT_OF_MEM) throw std::bad_alloc();
    d.decoder_note = mpg123_strerror(h.get());
    break;
  }
  d.count = out.count;
  return d;
}

Decoded decode(const std::filesystem::path& path, const std::string& shown, int fd, std::uint64_t file_size,
               MonoOut& out) {
  const Container named = container_of_extension(path);
  const Container content = sniff_container(fd);
  std::string failure;
  std::optional<Decoded> d;
  if (content == Container::Mp3) {
    d = decode_mp3(shown, fd, out, failure);
  } else if (content != Container::Mp4) {
    d = decode_sndfile(shown, fd, content, out, failure);
    // An MPEG stream behind leading junk: the extension says where to look.
    if (!d && content == Container::Unknown && named == Container::Mp3) {
      std::string mp3_failure;
      d = decode_mp3(shown, fd, out, mp3_failure);
    }
  }
  if (!d) raise(AudioError::decode(shown, unreadable_text(content, named, failure)));
  if (d->container == Container::Wav) {
    // libsndfile shortens the length of a cut WAV file to what is there; the
    // data chunk still says what was meant to be.
    if (const auto wav = wav_data(fd, file_size); wav && wav->present_bytes < wav->declared_bytes) {
      const std::uint64_t byte_rate = wav->byte_rate > 0 ? wav->byte_rate : d->sample_rate;
      const auto declared = static_cast<std::uint64_t>(
          std::llround(static_cast<long double>(wav->declared_bytes) * d->sample_rate / byte_rate));
      d->declared_frames = std::max<std::uint64_t>(declared, d->count + 1);
      d->exact_length = true;
    }
  }
  return std::move(*d);
}

// Judges a decoded length against the declared one; see load_audio.
void check_length(const std::string& shown, const Decoded& d) {
  const std::uint64_t read = d.count;
  const std::uint64_t tolerance = d.sample_rate / 100;  // 10 ms
  if (d.declared_frames && read < *d.declared_frames) {
    const std::uint64_t declared = *d.declared_frames;
    const std::uint64_t missing = declared - read;
    std::string what = fmt::format("read {} of the {} sample frames its header declares", read, declared);
    if (!d.decoder_note.empty()) what += " (" + d.decoder_note + ")";
    if (d.exact_length && missing > tolerance) raise(AudioError::decode(shown, "the file is cut short: " + what));
    // Estimated lengths (MP3 without a frame count) are off by a little.
    if (d.exact_length || missing > std::max<std::uint64_t>(tolerance, declared / 100))
      base::log::warn(kAudioLogTarget, fmt::format("audio file {} is cut short: {}", shown, what),
                      {{"path", shown}, {"frames_read", read}, {"frames_declared", declared}});
    return;
  }
  if (d.missing_end_mark || !d.decoder_note.empty())
    base::log::warn(kAudioLogTarget,
                    fmt::format("audio file {} may be cut short: read {} sample frames, then {}", shown, read,
                                d.missing_end_mark ? "the stream ends without its end-of-stream mark" : d.decoder_note),
                    {{"path", shown}, {"frames_read", read}});
}

}  // namespace

std::uint64_t stream_audio(int fd, const std::filesystem::path& path,
                           const std::function<void(const AudioFormat&)>& on_format,
                           const std::function<void(std::span<const float>)>& sink) {
  const std::string shown = base::display(path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) raise(AudioError::open(shown, base::text::os_error_text(errno)));
  if (S_ISDIR(st.st_mode)) raise(AudioError::open(shown, base::text::os_error_text(EISDIR)));
  if (!S_ISREG(st.st_mode)) raise(AudioError::open(shown, "not a regular file"));
  MonoOut out{on_format, sink, 0, {}};
  Decoded d = decode(path, shown, fd, static_cast<std::uint64_t>(st.st_size), out);
  check_length(shown, d);
  return d.count;
}

namespace {

// Opens the file at `path` and streams it as load_audio decodes it, with
// load_audio's errors.
std::uint64_t stream_file(const std::filesystem::path& path, const std::function<void(const AudioFormat&)>& on_format,
                          const std::function<void(std::span<const float>)>& sink) {
  const std::string shown = base::display(path);
  // O_NONBLOCK: opening a FIFO must not wait for a writer. Only regular files
  // are decoded, so the flag changes nothing else.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) raise(AudioError::open(shown, base::text::os_error_text(errno)));
  try {
    return stream_audio(fd.get(), path, on_format, sink);
  } catch (const std::bad_alloc&) {
    raise(AudioError::decode(shown, "out of memory while decoding"));
  }
}

}  // namespace

Audio load_audio(const std::filesystem::path& path) {
  Audio audio;
  stream_file(
      path, [&](const AudioFormat& format) { audio.sample_rate = format.sample_rate; },
      [&](std::span<const float> block) { audio.samples.insert(audio.samples.end(), block.begin(), block.end()); });
  return audio;
}

AudioLength measure_audio(const std::filesystem::path& path) {
  AudioLength length;
  length.samples = stream_file(
      path, [&](const AudioFormat& format) { length.sample_rate = format.sample_rate; }, [](std::span<const float>) {});
  return length;
}

namespace {

Audio resample(const Audio& audio) {
  constexpr std::uint32_t kTarget = 16000;
  // Features must not be computed from NaN or infinity (the filterbank floors
  // would hide them), nor from magnitudes whose frame energy overflows.
  for (std::size_t i = 0; i < audio.samples.size(); ++i) {
    const float x = audio.samples[i];
    if (!std::isfinite(x)) throw base::make_error("audio sample {} is not a finite number (NaN or infinity)", i);
    if (std::fabs(x) > kMaxSampleMagnitude)
      throw base::make_error("audio sample {} is {}, beyond the largest magnitude accepted ({})", i,
                             base::text::number_text(x), base::text::number_text(kMaxSampleMagnitude));
  }
  if (audio.sample_rate == kTarget || audio.sample_rate == 0 || audio.samples.empty()) {
    Audio out = audio;
    if (out.sample_rate == 0) out.sample_rate = kTarget;
    return out;
  }
  const std::size_t n = audio.samples.size();
  const std::uint64_t rate = audio.sample_rate;
  if (rate < kMinSampleRateHz || rate > kMaxSampleRateHz)
    throw base::make_error("resampling failed: sample rate {} Hz is outside the supported range {}..{} Hz", rate,
                           kMinSampleRateHz, kMaxSampleRateHz);
  // ceil(n * 16000 / rate) in integers, so that 44,100 samples at 44.1 kHz give
  // exactly 16,000 (n < 2^58 keeps the product inside 64 bits).
  const std::uint64_t target = (static_cast<std::uint64_t>(n) * kTarget + rate - 1) / rate;
  if (n > kMaxAudioSamples || target > kMaxAudioSamples)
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
  std::vector<float> out(static_cast<std::size_t>(target) + kChunk);
  const std::vector<float> zeros(std::min(kChunk, silence), 0.0f);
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

}  // namespace

Audio resample_to_16k(const Audio& audio) {
  try {
    return resample(audio);
  } catch (const std::bad_alloc&) {
    throw base::make_error("resampling failed: out of memory ({} samples at {} Hz)", audio.samples.size(),
                           audio.sample_rate);
  }
}

void quantize_to_16bit(std::span<float> samples) {
  for (float& x : samples) x = std::round(x * 32768.0f) * (1.0f / 32768.0f);
}

}  // namespace lumra::audio
