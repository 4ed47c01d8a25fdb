/*
 * Tests load_audio, resample_to_16k and quantize_to_16bit on files written through libsndfile or
 * edited byte by byte. Loading is checked for exact integer PCM scaling, float samples left as
 * they are, lossy codecs within a tolerance, channel mixing, format chosen by content, and the
 * messages for files that cannot be opened, decoded, are cut short, declare too much or hold
 * non-finite samples. Resampling is checked for exact output lengths, a tail computed against
 * silence, no lag, and the accepted rate range. Loads under run_with_memory_limit show that
 * oversized headers and failed allocations end as AudioError messages.
 */
#include "audio/audio.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "audio/errors.h"
#include "base/error.h"
#include "base/log.h"
#include "support/files.h"
#include "support/memory_limit.h"
#include "support/temp_dir.h"

namespace lumra::test {
namespace {

using namespace lumra::audio;

namespace fs = std::filesystem;

std::vector<float> sine(std::size_t n, double freq, double rate, double amp = 0.5) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * freq * i / rate));
  return s;
}

// Writes interleaved float frames with libsndfile in the given format.
void write_sound(const fs::path& path, int format, int rate, int channels, const std::vector<float>& interleaved) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  // A fatal assertion here only returns from this helper; the calling test goes on and fails later
  // on the missing file.
  ASSERT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
  // Clipping is switched off for float output so values beyond plus or minus 1, such as 1.5 and
  // -2.25 in Formats, reach the file unchanged.
  if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) sf_command(f, SFC_SET_CLIPPING, nullptr, SF_FALSE);
  // Frames are the interleaved length divided by the channel count; a short write fails the test.
  ASSERT_EQ(sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / channels)),
            static_cast<sf_count_t>(interleaved.size() / channels));
  sf_close(f);
}

// Writes 32-bit integer samples (libsndfile keeps the top bits of each).
void write_ints(const fs::path& path, int format, int rate, const std::vector<int>& samples) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
  // The file keeps only the top bits of each 32-bit int, which is why callers shift 16-bit values
  // left by 16 bits and 24-bit values by 8 bits.
  ASSERT_EQ(sf_write_int(f, samples.data(), static_cast<sf_count_t>(samples.size())),
            static_cast<sf_count_t>(samples.size()));
  sf_close(f);
}

// Writes the string's bytes as they are, embedded zero bytes included, since std::string carries
// its own length.
void write_bytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Returns the message of the thrown error after checking its root is an AudioError, or "no error"
// when the file loads so a comparison fails with readable output.
std::string load_error(const fs::path& path) {
  try {
    load_audio(path);
  } catch (const base::Error& e) {
    EXPECT_NE(e.root_as<AudioError>(), nullptr) << e.message();
    return e.message();
  }
  return "no error";
}

// Largest difference from `ref` after the best alignment within +-max_lag samples.
double aligned_error(const std::vector<float>& got, const std::vector<float>& ref, int max_lag, int* lag_out) {
  // Starts high so the first lag tried always wins; later lags replace it only when strictly
  // better, so a tie keeps the more negative lag.
  double best = 1e9;
  for (int lag = -max_lag; lag <= max_lag; ++lag) {
    double worst = 0;
    // The first and last 2000 reference samples are skipped so edge transients do not count; reads
    // reach index ref.size() - 2001 + max_lag of got, so callers must pad.
    for (std::size_t i = 2000; i + 2000 < ref.size(); ++i)
      worst = std::max(worst, std::abs(double(got[i + lag]) - ref[i]));
    if (worst < best) {
      best = worst;
      *lag_out = lag;
    }
  }
  return best;
}

TEST(LoadAudio, Formats) {
  TempDir dir;
  const auto s = sine(8000, 440, 16000);
  // Integer PCM: exactly k / 2^(b-1).
  std::vector<float> pcm16(s.size()), pcm24(s.size());
  std::vector<int> int16(s.size()), int24(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A small offset (i % 3 or i % 5) is added to the rounded sine so values are not a plain
    // smooth curve; the expected float is then exactly k / 32768 or k / 8388608, e.g. k16 = 16385
    // gives 16385 / 32768.
    const int k16 = static_cast<int>(std::lround(s[i] * 32768.0 + (i % 3)));
    const int k24 = static_cast<int>(std::lround(s[i] * 8388608.0 + (i % 5)));
    // Shifting by 16 or 8 bits puts k in exactly the bits a PCM_16 or PCM_24 file keeps.
    int16[i] = k16 * 65536;
    int24[i] = k24 * 256;
    pcm16[i] = static_cast<float>(k16 / 32768.0);
    pcm24[i] = static_cast<float>(k24 / 8388608.0);
  }
  // The most negative 16-bit value must decode to exactly -1.0.
  int16[5] = -32768 * 65536;
  pcm16[5] = -1.0f;
  write_ints(dir / "a16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, int16);
  write_ints(dir / "a24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 22050, int24);
  write_ints(dir / "a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16000, int16);
  write_ints(dir / "a.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 16000, int16);
  // The same 16-bit data in WAV, FLAC and AIFF must decode to identical samples.
  for (const char* name : {"a16.wav", "a.flac", "a.aiff"}) {
    const Audio a = load_audio(dir / name);
    EXPECT_EQ(a.sample_rate, 16000u) << name;
    EXPECT_EQ(a.samples, pcm16) << name;
  }
  const Audio a24 = load_audio(dir / "a24.wav");
  EXPECT_EQ(a24.sample_rate, 22050u);
  EXPECT_EQ(a24.samples, pcm24);

  // Float samples are neither rescaled nor clipped.
  std::vector<float> loud = s;
  // Values outside plus or minus 1 check that float files are neither clipped nor rescaled.
  loud[10] = 1.5f;
  loud[11] = -2.25f;
  write_sound(dir / "f.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1, loud);
  const Audio f = load_audio(dir / "f.wav");
  EXPECT_EQ(f.sample_rate, 48000u);
  EXPECT_EQ(f.samples, loud);

  // Lossy codecs: the same signal within their accuracy.
  struct Lossy {
    const char* name;
    int format;
    double tolerance;
  };
  // Each tolerance bounds the largest sample difference outside the skipped edges, with no lag
  // allowed.
  for (const Lossy& c : {Lossy{"ima.wav", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 0.03},
                         Lossy{"ms.wav", SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM, 0.03},
                         Lossy{"alaw.wav", SF_FORMAT_WAV | SF_FORMAT_ALAW, 0.02},
                         Lossy{"ulaw.wav", SF_FORMAT_WAV | SF_FORMAT_ULAW, 0.02},
                         Lossy{"u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 0.01},
                         Lossy{"a.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 0.05},
                         Lossy{"a.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 0.05},
                         Lossy{"a.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 0.05}}) {
    SCOPED_TRACE(c.name);
    write_sound(dir / c.name, c.format, 16000, 1, s);
    const Audio a = load_audio(dir / c.name);
    EXPECT_EQ(a.sample_rate, 16000u);
    // The decoded length may be up to 1200 samples shorter than what was written.
    ASSERT_GE(a.samples.size(), s.size() - 1200);
    int lag = 0;
    // Zero padding to s.size() + 2000 keeps aligned_error's reads in range whatever length the
    // decoder returned.
    std::vector<float> padded = a.samples;
    padded.resize(s.size() + 2000, 0.0f);
    // A lag of 0 means the lossy output must line up sample for sample, not just after a shift.
    EXPECT_LT(aligned_error(padded, s, 0, &lag), c.tolerance);
  }
}

TEST(LoadAudio, ChannelsAreMixed) {
  TempDir dir;
  const auto s = sine(4000, 300, 16000);
  std::vector<float> stereo;
  // Left and right are x and -x, so mixing them must give exactly 0 for every frame.
  for (float x : s) {
    stereo.push_back(x);
    stereo.push_back(-x);
  }
  write_sound(dir / "st.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 16000, 2, stereo);
  const Audio a = load_audio(dir / "st.wav");
  ASSERT_EQ(a.samples.size(), s.size());
  for (float v : a.samples) ASSERT_EQ(v, 0.0f);

  // Three channels: the sum times the single-precision 1/3, not the sum / 3.
  std::vector<float> three;
  const float vals[3] = {0.1f, 0.7f, -0.3f};
  for (int i = 0; i < 100; ++i) three.insert(three.end(), vals, vals + 3);
  write_sound(dir / "three.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 3, three);
  const Audio t = load_audio(dir / "three.wav");
  ASSERT_EQ(t.samples.size(), 100u);
  // Summed from 0.0f left to right and then multiplied by the float 1/3, matching the loader's
  // order; EXPECT_EQ demands this exact rounding.
  const float expected = ((0.0f + 0.1f) + 0.7f + -0.3f) * (1.0f / 3.0f);
  EXPECT_EQ(t.samples[0], expected);
  EXPECT_EQ(t.sample_rate, 8000u);
}

TEST(LoadAudio, ContentDecidesNotTheExtension) {
  TempDir dir;
  const auto s = sine(3000, 500, 16000);
  write_sound(dir / "flac_named.wav", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16000, 1, s);
  // Float WAV content under an .mp3 name must decode bit for bit, so the extension did not pick
  // the decoder.
  write_sound(dir / "wav_named.mp3", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 16000, 1, s);
  EXPECT_EQ(load_audio(dir / "flac_named.wav").samples.size(), s.size());
  EXPECT_EQ(load_audio(dir / "wav_named.mp3").samples, s);
  // An MP3 stream with leading junk is found through its extension.
  write_sound(dir / "a.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 16000, 1, s);
  // One hundred zero bytes before the MP3 data; only more than 2000 of the 3000 samples are
  // required back.
  write_bytes(dir / "junk.mp3", std::string(100, '\0') + read_bytes(dir / "a.mp3"));
  EXPECT_GT(load_audio(dir / "junk.mp3").samples.size(), 2000u);
}

TEST(LoadAudio, Errors) {
  TempDir dir;
  const std::string missing = (dir / "missing.wav").string();
  // The message carries the system's error text and number.
  EXPECT_EQ(load_error(missing), "failed to open audio file " + missing + ": No such file or directory (os error 2)");
  try {
    load_audio(missing);
  } catch (const base::Error& e) {
    ASSERT_NE(e.root_as<AudioError>(), nullptr);
    EXPECT_EQ(e.root_as<AudioError>()->kind(), AudioError::Kind::Open);
  }
  // A folder with an audio extension must fail at opening, not at decoding.
  fs::create_directories(dir / "folder.wav");
  EXPECT_EQ(load_error(dir / "folder.wav"),
            "failed to open audio file " + (dir / "folder.wav").string() + ": Is a directory (os error 21)");

  // A FIFO is refused at once instead of waiting for a writer.
  ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
  EXPECT_EQ(load_error(dir / "pipe.wav"),
            "failed to open audio file " + (dir / "pipe.wav").string() + ": not a regular file");

  // Content nothing recognises under a .wav name gets the WAV-specific message.
  write_bytes(dir / "noise.wav", std::string(3000, 'x'));
  EXPECT_EQ(load_error(dir / "noise.wav"),
            "failed to decode audio file " + (dir / "noise.wav").string() + ": not a WAV file (no RIFF/WAVE header)");
  // An unknown extension gives the generic message, with libsndfile's own text in parentheses.
  write_bytes(dir / "noise.xyz", std::string(3000, 'x'));
  EXPECT_EQ(load_error(dir / "noise.xyz"), "failed to decode audio file " + (dir / "noise.xyz").string() +
                                               ": unsupported or unrecognised audio format (Format not recognised.)");
  // For an empty file only the message prefix is checked.
  write_bytes(dir / "empty.flac", "");
  EXPECT_NE(load_error(dir / "empty.flac").find("failed to decode audio file"), std::string::npos);

  // MP4/M4A containers are named as such.
  std::string m4a(
      "\0\0\0\x20"
      "ftypM4A \0\0\0\0M4A mp42isom\0\0\0\0",
      32);
  // A 32-byte ftyp box naming M4A, followed by zeros, is enough for the loader to name the
  // container.
  write_bytes(dir / "a.m4a", m4a + std::string(2000, '\0'));
  const std::string m4a_error = load_error(dir / "a.m4a");
  EXPECT_EQ(m4a_error, "failed to decode audio file " + (dir / "a.m4a").string() +
                           ": MP4/M4A audio is not supported; convert it to WAV, FLAC or MP3");
}

// A FLAC stream whose STREAMINFO block states `total` samples (36 bits after
// the rate, channel and bit-width fields).
std::string with_flac_total(std::string flac, std::uint64_t total) {
  // STREAMINFO follows the 4-byte marker and a 4-byte block header, and its 36-bit sample count
  // ends at byte 25: the low four bits of byte 21, then bytes 22 to 25.
  EXPECT_EQ(flac.substr(0, 4), "fLaC");
  // Keeps the high nibble of byte 21 (the end of the bit-width field) and stores bits 32 to 35 of
  // total in the low nibble.
  flac[21] = static_cast<char>((flac[21] & 0xF0) | ((total >> 32) & 0x0F));
  // The low 32 bits go big-endian into bytes 22 to 25; for 2^30 + 1 that is 0x40, 0x00, 0x00, 0x01
  // with a zero nibble before.
  for (int i = 0; i < 4; ++i) flac[22 + i] = static_cast<char>(total >> (24 - 8 * i));
  return flac;
}

// A 16-bit mono WAV of the plain 44-byte layout with another sample rate (and
// the byte rate that goes with it).
std::string with_wav_rate(std::string wav, std::uint32_t rate) {
  // A data chunk at byte 36 means the canonical 44-byte header, with the little-endian sample rate
  // at byte 24 and byte rate at byte 28.
  EXPECT_EQ(wav.substr(36, 4), "data");
  for (int i = 0; i < 4; ++i) {
    wav[24 + i] = static_cast<char>(rate >> (8 * i));
    // For 16-bit mono the byte rate is twice the sample rate, e.g. 2000 bytes per second at 1000
    // Hz.
    wav[28 + i] = static_cast<char>((2 * rate) >> (8 * i));
  }
  return wav;
}

// In a child: `path` fails to load with a message containing `expected`.
bool fails_with(const fs::path& path, const std::string& expected) {
  try {
    load_audio(path);
    // Reports through stderr and a return value instead of gtest assertions, so the result can be
    // returned from the callable given to run_with_memory_limit.
    std::fprintf(stderr, "%s: loaded\n", path.c_str());
  } catch (const base::Error& e) {
    if (e.root_as<AudioError>() && e.message().find(expected) != std::string::npos &&
        e.message().find(path.string()) != std::string::npos)
      return true;
    std::fprintf(stderr, "%s: %s\n", path.c_str(), e.what());
  }
  return false;
}

// 100 << 20 bytes, i.e. 100 MiB.
constexpr std::size_t kHostileMemoryLimit = 100u << 20;

// Headers that promise more than the file holds are refused before anything
// is allocated for them.
TEST(LoadAudio, HostileHeadersStayWithinMemory) {
  TempDir dir;
  const auto s = sine(48000, 440, 16000);
  write_sound(dir / "ok.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16000, 1, s);
  write_sound(dir / "ok.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, s);
  const std::string flac = read_bytes(dir / "ok.flac");
  const std::string wav = read_bytes(dir / "ok.wav");
  // One over the accepted 1073741824 (2^30) samples, exactly at it, and the largest 36-bit count;
  // the file at the cap passes the count check and then fails as cut short after its 48000 real
  // frames.
  write_bytes(dir / "huge.flac", with_flac_total(flac, (std::uint64_t(1) << 30) + 1));
  write_bytes(dir / "at_cap.flac", with_flac_total(flac, std::uint64_t(1) << 30));
  write_bytes(dir / "max.flac", with_flac_total(flac, (std::uint64_t(1) << 36) - 1));
  // Rates 1, 999 and 1000000 fall outside 1000..384000 Hz; 1000 Hz is the lowest accepted and must
  // still load.
  write_bytes(dir / "1hz.wav", with_wav_rate(wav, 1));
  write_bytes(dir / "999hz.wav", with_wav_rate(wav, 999));
  write_bytes(dir / "1mhz.wav", with_wav_rate(wav, 1000000));
  write_bytes(dir / "1000hz.wav", with_wav_rate(wav, 1000));
  struct Case {
    const char* name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"huge.flac", "the file declares 1073741825 samples, more than the 1073741824 accepted"},
      {"max.flac", "the file declares 68719476735 samples, more than the 1073741824 accepted"},
      {"at_cap.flac", "the file is cut short: read 48000 of the 1073741824 sample frames its header declares"},
      {"1hz.wav", "sample rate 1 Hz is outside the supported range 1000..384000 Hz"},
      {"999hz.wav", "sample rate 999 Hz is outside the supported range 1000..384000 Hz"},
      {"1mhz.wav", "sample rate 1000000 Hz is outside the supported range 1000..384000 Hz"},
  };
  EXPECT_TRUE(run_with_memory_limit(kHostileMemoryLimit, [&] {
    bool ok = true;
    // Putting fails_with first keeps every case evaluated, so each failure prints its message
    // instead of being skipped.
    for (const Case& c : cases) ok = fails_with(dir / c.name, c.expected) && ok;
    // The lowest rate accepted still decodes and resamples within the limit.
    const Audio slow = load_audio(dir / "1000hz.wav");
    // 48000 samples at 1000 Hz become 16 × 48000 = 768000 samples at 16 kHz.
    ok = slow.sample_rate == 1000 && resample_to_16k(slow).samples.size() == 16 * s.size() && ok;
    return ok;
  }));
}

// Running out of memory while decoding or resampling is an error of that
// file, never std::bad_alloc.
TEST(LoadAudio, OutOfMemoryIsAnAudioError) {
  if (!kLimitAddressSpace) GTEST_SKIP() << "address space limits do not work under the sanitizers";
  TempDir dir;
  // 6 << 20 samples need 24 MiB as floats, more than the 16 MiB limit, so decoding must run out of
  // memory.
  write_sound(dir / "long.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, std::vector<float>(6u << 20, 0.25f));
  EXPECT_TRUE(
      run_with_memory_limit(16u << 20, [&] { return fails_with(dir / "long.wav", "out of memory while decoding"); }));
  // 3 << 20 samples at 8000 Hz double to 6 << 20 at 16 kHz, 24 MiB of output, again over the
  // limit.
  const Audio big{std::vector<float>(3u << 20, 0.25f), 8000};
  EXPECT_TRUE(run_with_memory_limit(16u << 20, [&] {
    try {
      resample_to_16k(big);
    } catch (const base::Error& e) {
      return std::string(e.what()).starts_with("resampling failed: out of memory");
    }
    return false;
  }));
}

std::vector<base::log::Event> warnings(const base::log::CaptureLog& log) {
  // Only warnings with the audio log target count, so other log events in the capture are ignored.
  std::vector<base::log::Event> out;
  for (const auto& e : log.events())
    if (e.level == base::log::Level::Warn && e.target == kAudioLogTarget) out.push_back(e);
  return out;
}

// WAV and FLAC state their length: a file missing more than 10 ms of it is
// refused. Formats whose length is an estimate or unknown load what is there
// with a warning naming the file.
TEST(LoadAudio, CutShortFiles) {
  TempDir dir;
  const auto s = sine(16000, 440, 16000);
  std::vector<float> pcm(s.size());
  // Samples are put on the 16-bit grid first so WAV and FLAC decode them back exactly and
  // EXPECT_EQ can compare.
  for (std::size_t i = 0; i < s.size(); ++i) pcm[i] = std::round(s[i] * 32768.0f) / 32768.0f;
  write_sound(dir / "full.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, pcm);
  write_sound(dir / "full.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16000, 1, pcm);
  // Compressed streams long enough to span several pages and frames.
  const auto longer = sine(48000, 440, 16000);
  write_sound(dir / "full.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 16000, 1, longer);
  write_sound(dir / "full.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 16000, 1, longer);
  const std::string wav = read_bytes(dir / "full.wav");
  const std::string flac = read_bytes(dir / "full.flac");
  // A 44-byte header, 6000 two-byte frames and one stray byte: the partial frame is dropped and
  // 6000 frames are read.
  write_bytes(dir / "cut.wav", wav.substr(0, 44 + 2 * 6000 + 1));
  // Half the FLAC stream; only the message prefix is checked because the frames read depend on
  // where frames end.
  write_bytes(dir / "cut.flac", flac.substr(0, flac.size() / 2));
  // Garbage in the middle of a FLAC stream loses frames: the length tells.
  std::string damaged = flac;
  // Two hundred bytes from the middle are overwritten with values from i * 37, so frames there no
  // longer decode.
  for (std::size_t i = flac.size() / 2; i < flac.size() / 2 + 200; ++i) damaged[i] = static_cast<char>(i * 37);
  write_bytes(dir / "damaged.flac", damaged);
  struct Refused {
    const char* name;
    std::string expected;
  };
  for (const Refused& c : {Refused{"cut.wav", "the file is cut short: read 6000 of the 16000 sample frames"},
                           Refused{"cut.flac", "the file is cut short: read "},
                           Refused{"damaged.flac", "of the 16000 sample frames its header declares"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(fails_with(dir / c.name, c.expected)) << load_error(dir / c.name);
  }

  // A WAV missing less than 10 ms loads, with a warning.
  write_bytes(dir / "short.wav", wav.substr(0, wav.size() - 2 * 100));
  {
    base::log::CaptureLog log;
    const Audio a = load_audio(dir / "short.wav");
    // Dropping 200 bytes loses 100 frames, 6.25 ms at 16 kHz, under the 10 ms limit, so the file
    // loads with 15900 frames.
    EXPECT_EQ(a.samples, std::vector<float>(pcm.begin(), pcm.end() - 100));
    const auto w = warnings(log);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].message, "audio file " + (dir / "short.wav").string() +
                                " is cut short: read 15900 of the 16000 sample frames its header declares");
    EXPECT_EQ(w[0].field("frames_read"), "15900");
  }
  // Intact files give no warning.
  for (const char* name : {"full.wav", "full.flac", "full.mp3", "full.opus"}) {
    base::log::CaptureLog log;
    load_audio(dir / name);
    EXPECT_TRUE(warnings(log).empty()) << name << ": " << warnings(log)[0].message;
  }
  // Cut MP3 and Opus files load their first part, with a warning.
  // (nothing else may be printed on standard error, either)
  for (const char* name : {"mp3", "opus"}) {
    SCOPED_TRACE(name);
    const std::string full = read_bytes(dir / (std::string("full.") + name));
    const fs::path cut = dir / (std::string("cut.") + name);
    // The Ogg stream is cut at a page boundary (a cut inside a page is malformed).
    const std::size_t at = name == std::string("opus") ? full.rfind("OggS", full.size() / 2) : full.size() / 2;
    // The Opus file is cut at the last "OggS" page start before its middle; the MP3 file is cut at
    // half its size.
    write_bytes(cut, full.substr(0, at));
    base::log::CaptureLog log;
    // Decoders must report only through the log, so standard error is captured and must stay
    // empty.
    testing::internal::CaptureStderr();
    const Audio a = load_audio(cut);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // About half of the 48000 samples should survive: more than 8000, fewer than 40000.
    EXPECT_GT(a.samples.size(), 8000u);
    EXPECT_LT(a.samples.size(), 40000u);
    const auto w = warnings(log);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_TRUE(w[0].message.starts_with("audio file " + cut.string())) << w[0].message;
    EXPECT_EQ(w[0].field("frames_read"), std::to_string(a.samples.size()));
  }
}

TEST(LoadAudio, NonFiniteSamplesAreRefused) {
  TempDir dir;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> mono(100, 0.25f);
  mono[7] = nan;
  write_sound(dir / "nan.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 16000, 1, mono);
  std::vector<float> stereo(200, 0.25f);
  // Frame 40's right channel; the message numbers frames, so it names sample 40.
  stereo[2 * 40 + 1] = -inf;
  write_sound(dir / "inf.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 16000, 2, stereo);
  EXPECT_EQ(load_error(dir / "nan.wav"), "failed to decode audio file " + (dir / "nan.wav").string() +
                                             ": sample 7 is not a finite number (NaN or infinity)");
  EXPECT_TRUE(fails_with(dir / "inf.wav", ": sample 40 is not a finite number (NaN or infinity)"));

  // Audio handed in from memory is checked when it is resampled.
  for (std::uint32_t rate : {16000u, 44100u}) {
    try {
      // Both a rate needing no resampling and one needing it are checked, and the index reported
      // is that of the input.
      resample_to_16k(Audio{{0.0f, 0.5f, inf}, rate});
      ADD_FAILURE() << "accepted";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), "audio sample 2 is not a finite number (NaN or infinity)");
    }
  }
  // So are magnitudes whose frame energy would overflow in the features.
  try {
    // 4194304.5 exceeds the limit of 1048576 (2^20) in magnitude.
    resample_to_16k(Audio{{0.0f, 4194304.5f}, 16000});
    ADD_FAILURE() << "accepted";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "audio sample 1 is 4194304.5, beyond the largest magnitude accepted (1048576)");
  }
  // A magnitude of exactly 1048576 is still accepted, so the bound is inclusive.
  EXPECT_NO_THROW(resample_to_16k(Audio{{0.0f, -1048576.0f}, 44100}));
}

// Content that nothing decodes gets the error of the format its extension
// names, and the decoders print nothing on standard error.
TEST(LoadAudio, UnreadableContentIsNamedByItsExtension) {
  TempDir dir;
  // After the four-byte prefix come 3000 pseudo-random bytes, the top byte of each state of a
  // linear congruential recurrence seeded with 12345.
  std::string bytes = "\xFF\xFB\x90\x00";  // starts like an MPEG frame
  std::uint32_t x = 12345;
  for (int i = 0; i < 3000; ++i) {
    x = x * 1664525u + 1013904223u;
    bytes.push_back(static_cast<char>(x >> 24));
  }
  struct Case {
    const char* name;
    std::string expected;
  };
  for (const Case& c : {Case{"r.flac", "not a FLAC file (no \"fLaC\" stream marker)"},
                        Case{"r.wav", "not a WAV file (no RIFF/WAVE header)"},
                        Case{"r.ogg", "not an Ogg file (no \"OggS\" page header)"},
                        Case{"r.opus", "not an Ogg file (no \"OggS\" page header)"},
                        Case{"r.AIF", "not an AIFF file (no FORM/AIFF header)"},
                        Case{"r.mp3", "malformed or unsupported MP3 file ("}}) {
    SCOPED_TRACE(c.name);
    write_bytes(dir / c.name, bytes);
    testing::internal::CaptureStderr();
    const std::string got = load_error(dir / c.name);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Only the start of each message is fixed; the MP3 text continues with decoder details in
    // parentheses.
    EXPECT_TRUE(got.starts_with("failed to decode audio file " + (dir / c.name).string() + ": " + c.expected)) << got;
  }
  // Plain noise named .mp3: nothing that looks like a frame.
  write_bytes(dir / "x.mp3", std::string(3000, 'x'));
  testing::internal::CaptureStderr();
  // Bytes with nothing like a frame sync get a different MP3 message from the random bytes above.
  EXPECT_EQ(load_error(dir / "x.mp3"), "failed to decode audio file " + (dir / "x.mp3").string() +
                                           ": not an MP3 file (no MPEG audio frame found)");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // A FLAC file named .wav is still decoded by its content.
  write_sound(dir / "flac_named.wav", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16000, 1, sine(3000, 500, 16000));
  EXPECT_EQ(load_audio(dir / "flac_named.wav").samples.size(), 3000u);
}

TEST(Resample, ExactLengths) {
  struct Case {
    std::uint32_t rate;
    std::size_t n, expected;
  };
  // The output length is n × 16000 / rate rounded up: 22050 Hz × 1000 gives 725.6, so 726; 48000
  // Hz × 1 gives 0.33, so 1; 96000 Hz × 96001 gives 16000.01, so 16001.
  for (const Case& c : {Case{44100, 44100, 16000}, Case{8000, 8000, 16000}, Case{22050, 1000, 726}, Case{48000, 5, 2},
                        Case{48000, 1, 1}, Case{11025, 12345, 17916}, Case{96000, 96001, 16001}}) {
    const Audio out = resample_to_16k(Audio{std::vector<float>(c.n, 0.1f), c.rate});
    EXPECT_EQ(out.samples.size(), c.expected) << c.rate << " " << c.n;
    EXPECT_EQ(out.sample_rate, 16000u);
  }
  // Unchanged: 16 kHz, empty, rate 0 (taken as 16 kHz).
  const Audio same{sine(100, 100, 16000), 16000};
  EXPECT_EQ(resample_to_16k(same), same);
  // Empty input comes back with its 44100 rate, not relabelled as 16 kHz.
  EXPECT_EQ(resample_to_16k(Audio{{}, 44100}), (Audio{{}, 44100}));
  EXPECT_EQ(resample_to_16k(Audio{same.samples, 0}), same);
}

// The last output samples are the resampled signal followed by silence, as if
// the input went on with zeros: not zeros appended after the resampler stopped.
TEST(Resample, TailIsTheSignalAgainstSilence) {
  struct Case {
    std::uint32_t rate;
    std::size_t n;
  };
  for (const Case& c : {Case{96000, 96001}, Case{48000, 1}, Case{48000, 5}, Case{22050, 1000}, Case{11025, 12345},
                        Case{44100, 44100}, Case{8000, 3}, Case{192000, 1000}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.n << " samples");
    const std::vector<float> x(c.n, 0.5f);
    std::vector<float> padded = x;
    // Pads with 4 × rate / 16000 + 64 zeros, e.g. 11 + 64 = 75 at 44100 Hz, so the longer output's
    // first samples show the true tail.
    padded.resize(c.n + 4 * c.rate / 16000 + 64, 0.0f);
    const Audio out = resample_to_16k(Audio{x, c.rate});
    const Audio longer = resample_to_16k(Audio{padded, c.rate});
    ASSERT_LE(out.samples.size(), longer.samples.size());
    for (std::size_t i = 0; i < out.samples.size(); ++i) ASSERT_NEAR(out.samples[i], longer.samples[i], 1e-5) << i;
    // A constant 0.5 fades towards the padding silence but must not have dropped to zero at its
    // last sample.
    EXPECT_GT(out.samples.back(), 0.1f);  // a constant signal still has half its level at its end
  }
}

TEST(Resample, SineKeepsFrequencyWithoutLag) {
  struct Case {
    std::uint32_t rate;
    double freq;
  };
  for (const Case& c : {Case{44100, 1000}, Case{8000, 440}, Case{22050, 3000}, Case{48000, 7000}}) {
    SCOPED_TRACE(c.rate);
    // Two seconds of input must give exactly 32000 samples at 16 kHz.
    const Audio in{sine(c.rate * 2, c.freq, c.rate), c.rate};
    const Audio out = resample_to_16k(in);
    ASSERT_EQ(out.samples.size(), 32000u);
    const auto ideal = sine(32000, c.freq, 16000);
    int lag = 99;
    // Lags of up to 3 samples are tried and the best must be 0; lag starts at 99 so an unset value
    // shows.
    EXPECT_LT(aligned_error(out.samples, ideal, 3, &lag), 1e-3);
    EXPECT_EQ(lag, 0);
  }
  // The output's start lines up with the input's: the ends are not lost.
  const Audio out = resample_to_16k(Audio{sine(44100, 1000, 44100), 44100});
  const auto ideal = sine(16000, 1000, 16000);
  // Samples 40 to 59 lie in the first 2000 that aligned_error skips, so the start is compared
  // directly.
  for (std::size_t i = 40; i < 60; ++i) EXPECT_NEAR(out.samples[i], ideal[i], 1e-3);
}

TEST(Resample, RefusesRatesOutsideTheRange) {
  for (std::uint32_t rate : {1u, 999u, 384001u}) {
    try {
      // 70000 samples so the length itself is no reason to refuse.
      resample_to_16k(Audio{std::vector<float>(70000, 0.0f), rate});
      ADD_FAILURE() << "accepted " << rate;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), "resampling failed: sample rate " + std::to_string(rate) +
                                 " Hz is outside the supported range 1000..384000 Hz");
    }
  }
  // 384000 Hz, the top of the range, is accepted and one second gives 16000 samples.
  EXPECT_EQ(resample_to_16k(Audio{std::vector<float>(384000, 0.0f), 384000}).samples.size(), 16000u);
}

TEST(Quantize, RoundsHalvesAwayFromZero) {
  const float q = 1.0f / 32768.0f;
  // Halves round away from zero, 2.5q to 3q and -2.5q to -3q rather than to even, 0.49q rounds to
  // 0, and 1.5 shows no clipping to the 16-bit range.
  std::vector<float> x = {0.5f * q, -0.5f * q, 1.5f * q, 2.5f * q, -2.5f * q, 0.49f * q, 1.5f, -1.0f, 0.0f};
  quantize_to_16bit(x);
  EXPECT_EQ(x, (std::vector<float>{q, -q, 2 * q, 3 * q, -3 * q, 0.0f, 1.5f, -1.0f, 0.0f}));
  // Samples already on the grid are unchanged.
  std::vector<float> grid = {-32768 * q, -q, 0, q, 12345 * q, 32767 * q};
  // The grid spans -32768q to 32767q, both ends included.
  auto copy = grid;
  quantize_to_16bit(copy);
  EXPECT_EQ(copy, grid);
}

}  // namespace
}  // namespace lumra::test
