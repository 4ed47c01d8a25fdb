/*
 * Checks the MFCC extractor from input samples to cepstra. It compares results with stored
 * reference values and checks frame counts for centred and snipped framing. It checks that frames
 * computed apart equal the whole, and it checks the default mel, lifter and DCT tables, the window
 * shapes, the order of option refusals and dither behaviour. Helpers build a reproducible integer
 * chirp, read 16-bit PCM files, scale integers to unit range and turn JSON option objects into
 * MfccOptions. Each test builds an Mfcc from options and then calls compute or compute_frames on
 * it, sometimes many times, so results must depend only on options and input.
 */
#include "kaldi/feat/mfcc.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "../../support/paths.h"
#include "base/error.h"
#include "base/rng.h"
#include "kaldi/feat/window.h"

namespace lumra::test {

using namespace lumra::kaldi;

namespace {

// The synthetic signal of tests/fixtures/mfcc_reference.py: a 1 s linear chirp
// from 100 Hz to 7000 Hz plus white and brown integer noise, on the 16-bit grid.
std::vector<std::int32_t> chirp() {
  const int n = 16000;
  // k is the sweep rate in Hz per second; the phase is the integral of the instantaneous frequency
  // f0 + k t, so at t = 0.5 s the chirp is at 100 + 6900 * 0.5 = 3550 Hz.
  const double rate = 16000.0, f0 = 100.0, f1 = 7000.0, k = (f1 - f0) / 1.0;
  std::uint64_t state = 12345;
  std::int64_t brown = 0;
  std::vector<std::int32_t> out;
  for (int i = 0; i < n; ++i) {
    const double t = i / rate;
    const double phase = 2.0 * std::numbers::pi * (f0 * t + 0.5 * k * t * t);
    // A linear congruential step modulo 2^31; bits 16 and up, reduced modulo 601 and shifted by
    // 300, give integer white noise in [-300, 300].
    state = (state * 1103515245ULL + 12345ULL) % 2147483648ULL;
    const auto noise = static_cast<std::int64_t>((state >> 16) % 601) - 300;
    // Leaky integration: brown loses about 1/32 of itself (the shift rounds toward minus infinity)
    // before the new noise is added, which keeps the random walk bounded.
    brown = brown - (brown >> 5) + noise;
    // floor(x + 0.5) puts the sine on the integer grid before the integer noise is added, so every
    // sample is an exact integer that the fingerprint sums below can check.
    out.push_back(static_cast<std::int32_t>(std::floor(8000.0 * std::sin(phase) + 0.5) + noise + brown));
  }
  return out;
}

// Reads every frame of a sound file as 16-bit values, channels interleaved, widened to int32; a
// file that cannot be opened yields an empty vector, which the reference test treats as absent
// data.
std::vector<std::int32_t> read_pcm16(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<short> buf(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  sf_read_short(f, buf.data(), static_cast<sf_count_t>(buf.size()));
  sf_close(f);
  return {buf.begin(), buf.end()};
}

// Dividing by 32768 maps the 16-bit range into [-1, 1), so -32768 becomes exactly -1.
std::vector<float> to_unit_scale(const std::vector<std::int32_t>& s) {
  std::vector<float> out;
  for (auto v : s) out.push_back(static_cast<float>(v) / 32768.0f);
  return out;
}

// The enum value is the index of the name in kWindowTypeNames, so that table and the WindowType
// order must agree; an unknown name throws std::runtime_error.
WindowType window_by_name(const std::string& name) {
  for (std::size_t i = 0; i < std::size(kWindowTypeNames); ++i)
    if (kWindowTypeNames[i] == name) return static_cast<WindowType>(i);
  throw std::runtime_error("unknown window " + name);
}

// Only keys present in the JSON override the defaults; any key not listed here throws, so a
// reference case cannot silently run with an option this test ignores.
MfccOptions options_from_json(const nlohmann::json& j) {
  MfccOptions o;
  for (auto& [key, v] : j.items()) {
    if (key == "snip_edges")
      o.snip_edges = v;
    else if (key == "window")
      o.window = window_by_name(v);
    else if (key == "blackman_coeff")
      o.blackman_coeff = v;
    else if (key == "remove_dc_offset")
      o.remove_dc_offset = v;
    else if (key == "preemph")
      o.preemph = v;
    else if (key == "round_to_power_of_two")
      o.round_to_power_of_two = v;
    else if (key == "use_energy")
      o.use_energy = v;
    else if (key == "raw_energy")
      o.raw_energy = v;
    else if (key == "energy_floor")
      o.energy_floor = v;
    else if (key == "htk_compat")
      o.htk_compat = v;
    else if (key == "cepstral_lifter")
      o.cepstral_lifter = v;
    else if (key == "num_mel_bins")
      o.num_mel_bins = v;
    else if (key == "num_ceps")
      o.num_ceps = v;
    else if (key == "high_freq")
      o.high_freq = v;
    else if (key == "low_freq")
      o.low_freq = v;
    else if (key == "vtln_warp")
      o.vtln_warp = v;
    else if (key == "frame_length_ms")
      o.frame_length_ms = v;
    else if (key == "frame_shift_ms")
      o.frame_shift_ms = v;
    else
      throw std::runtime_error("option not handled by the test: " + key);
  }
  return o;
}

// Cepstra agree with torchaudio's Kaldi-compatible MFCC (reference values and
// the script that made them in tests/fixtures) on a chirp and on real speech.
TEST(Mfcc, MatchesIndependentReference) {
  std::ifstream in(fixtures_dir() + "/mfcc_reference.json");
  ASSERT_TRUE(in) << "missing mfcc_reference.json";
  const auto ref = nlohmann::json::parse(in);

  // The chirp is made here; the speech comes from pocketsphinx-testdata when installed.
  std::map<std::string, std::vector<std::int32_t>> signals;
  // An empty path selects the synthetic chirp; any other path is read relative to speech_dir.
  for (auto& [name, check] : ref["signals"].items()) {
    const std::string rel = check["path"];
    auto& samples = signals[name];
    samples = rel.empty() ? chirp() : read_pcm16(ref["speech_dir"].get<std::string>() + "/" + rel);
    // The empty vector stays in the map under this name, and the case loop below skips every case
    // on it.
    if (samples.empty()) {
      GTEST_LOG_(WARNING) << "pocketsphinx-testdata absent: " << name << " skipped";
      continue;
    }
    // The sum and a position-weighted sum (weight i mod 1000) fingerprint the samples, so a
    // different file or chirp generator fails here rather than as a cepstral mismatch.
    std::int64_t sum = 0, weighted = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      sum += samples[i];
      weighted += static_cast<std::int64_t>(i % 1000) * samples[i];
    }
    ASSERT_EQ(samples.size(), check["samples"].get<std::size_t>()) << name;
    ASSERT_EQ(sum, check["sum"].get<std::int64_t>()) << name << " samples differ from the reference's";
    ASSERT_EQ(weighted, check["weighted_sum"].get<std::int64_t>()) << name;
  }

  // Absolute limit per coefficient, applied to the largest difference in each compared frame.
  constexpr double kTolerance = 1e-3;
  int compared = 0;
  double overall = 0;
  for (const auto& c : ref["cases"]) {
    const std::string name = c["name"], signal = c["signal"];
    // operator[] also yields an empty vector for a signal name missing from the map, so such cases
    // are skipped too.
    const auto& samples = signals[signal];
    if (samples.empty()) continue;
    SCOPED_TRACE(name + " on " + signal);
    const Mfcc mfcc(options_from_json(c["options"]));
    const auto feats = mfcc.compute(to_unit_scale(samples));
    ASSERT_EQ(feats.rows(), c["num_frames"].get<std::size_t>());
    // Frames are keyed by their index as text; only the listed frames are compared, never the
    // whole matrix.
    for (auto& [t_text, values] : c["frames"].items()) {
      const std::size_t t = std::stoul(t_text);
      ASSERT_EQ(values.size(), feats.cols());
      double worst = 0;
      for (std::size_t k = 0; k < feats.cols(); ++k)
        worst = std::max(worst, std::abs(static_cast<double>(feats(t, k)) - values[k].get<double>()));
      EXPECT_LE(worst, kTolerance) << "frame " << t;
      overall = std::max(overall, worst);
      ++compared;
    }
  }
  // More than 50 compared frames are required, so a run where most cases were skipped cannot pass
  // with nothing checked.
  EXPECT_GT(compared, 50);
  // The largest difference goes into the test's XML properties and to the console.
  RecordProperty("largest_difference", std::to_string(overall));
  std::printf("largest difference from the reference over %d frames: %.3g\n", compared, overall);
}

// Default options give 400-sample frames, a 160-sample shift and a 512-point padded window, the
// next power of two.
TEST(Mfcc, FrameCounts) {
  MfccOptions o;
  const Mfcc centred(o);
  EXPECT_EQ(centred.sizes().length, 400u);
  EXPECT_EQ(centred.sizes().shift, 160u);
  EXPECT_EQ(centred.sizes().padded, 512u);
  o.snip_edges = true;
  const Mfcc snipped(o);
  struct Case {
    std::size_t samples, centred, snipped;
  };
  // Centred counts follow (samples + 80) / 160: 79 gives 0, 80 gives 1, 400 gives 3, 16080 gives
  // 101. Snipped counts are 1 + (samples - 400) / 160 once a whole frame fits: 16000 gives 1 + 97
  // = 98.
  for (const Case& c : {Case{0, 0, 0}, Case{79, 0, 0}, Case{80, 1, 0}, Case{399, 2, 0}, Case{400, 3, 1},
                        Case{16000, 100, 98}, Case{16080, 101, 99}}) {
    const std::vector<float> wave(c.samples, 0.25f);
    EXPECT_EQ(centred.compute(wave).rows(), c.centred) << c.samples;
    EXPECT_EQ(snipped.compute(wave).rows(), c.snipped) << c.samples;
    EXPECT_EQ(centred.compute(wave).cols(), 13u);
  }
  // 80 samples: one frame of 400 built by reflecting the 80 samples repeatedly.
  std::vector<float> ramp(80);
  // An 80-sample ramp from 0 to 0.79 is the shortest input that yields a centred frame, five times
  // shorter than the frame itself.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 100.0f;
  const auto one = centred.compute(ramp);
  ASSERT_EQ(one.rows(), 1u);
  for (float v : one.row(0)) EXPECT_TRUE(std::isfinite(v));
}

// Any run of frames computed alone equals those rows of the whole waveform's
// cepstra, bit for bit: at both edges (reflection), with snipped edges, with
// dither (the generator skips the earlier frames), and with one scratch reused
// across options of another FFT size.
TEST(Mfcc, FramesComputedApartEqualTheWhole) {
  const auto wave = to_unit_scale(chirp());
  // 12345 samples is not a multiple of the 160-sample shift, so the last frames meet an uneven
  // right edge.
  const std::span<const float> odd = std::span<const float>(wave).first(12345);
  MfccOptions snipped;
  snipped.snip_edges = true;
  MfccOptions dithered;
  dithered.dither = 1.0f;
  MfccOptions long_frames;
  long_frames.frame_length_ms = 40.0f;  // 640 samples: a 1024-point FFT
  // One Scratch serves all four option sets, including the 1024-point FFT after 512-point ones;
  // the exact equality checks below would expose buffers left from another size.
  Mfcc::Scratch scratch;
  for (const MfccOptions& o : {MfccOptions{}, snipped, dithered, long_frames}) {
    const Mfcc mfcc(o);
    const base::MatrixF whole = mfcc.compute(odd);
    const std::size_t n = whole.rows();
    ASSERT_GT(n, 20u);
    struct Run {
      std::size_t first, count;
    };
    for (const Run r : {Run{0, 1}, Run{0, 7}, Run{1, 3}, Run{n / 2, 5}, Run{n - 3, 3}, Run{n - 1, 1}, Run{0, n}}) {
      // Prefilled with -1 so that any coefficient compute_frames fails to write shows up as a
      // mismatch.
      base::MatrixF part(r.count, o.num_ceps, -1.0f);
      mfcc.compute_frames(odd, r.first, part.view(), scratch);
      for (std::size_t t = 0; t < r.count; ++t)
        for (std::size_t c = 0; c < o.num_ceps; ++c)
          ASSERT_EQ(part(t, c), whole(r.first + t, c)) << "frame " << r.first + t << " dither " << o.dither;
    }
    // Two frames starting at the last one reach past the end, which must throw base::Fatal.
    base::MatrixF beyond(2, o.num_ceps);
    EXPECT_THROW(mfcc.compute_frames(odd, n - 1, beyond.view(), scratch), base::Fatal);
  }
}

TEST(Mfcc, DefaultTables) {
  const Mfcc m{MfccOptions{}};
  ASSERT_EQ(m.mel_banks().size(), 23u);
  std::size_t last = 0;
  for (const auto& b : m.mel_banks()) {
    EXPECT_FALSE(b.weights.empty());
    // last becomes one past the highest FFT bin any bank touches; with a 512-point window bin 256
    // is the Nyquist bin.
    last = std::max(last, b.first + b.weights.size());
    for (float w : b.weights) EXPECT_TRUE(w > 0.0f && w <= 1.0f);
  }
  EXPECT_LE(last, 256u);  // the Nyquist bin is never used
  ASSERT_TRUE(m.lifter().has_value());
  // The lifter follows 1 + (L / 2) sin(pi i / L): i = 0 gives 1, and with L = 22 i = 11 gives 12.
  EXPECT_FLOAT_EQ((*m.lifter())[0], 1.0f);
  EXPECT_FLOAT_EQ((*m.lifter())[11], 12.0f);  // sin(pi / 2) * 11 + 1
  // The first DCT row is constant, scaled by sqrt(1/23) for the 23 mel bins; column 5 is only a
  // sample point.
  EXPECT_FLOAT_EQ(m.dct()(0, 5), static_cast<float>(std::sqrt(1.0 / 23)));
  MfccOptions o;
  o.cepstral_lifter = 0.0f;
  EXPECT_FALSE(Mfcc(o).lifter().has_value());
}

TEST(Mfcc, WindowTables) {
  const std::size_t n = 7;
  // a = 2 pi / (n - 1), so the 7-point windows run from angle 0 to 2 pi and are symmetric.
  const double a = 2 * std::numbers::pi / 6;
  const auto sine = window_table(WindowType::Sine, n, 0.42f);
  const auto hamming = window_table(WindowType::Hamming, n, 0.42f);
  const auto povey = window_table(WindowType::Povey, n, 0.42f);
  const auto blackman = window_table(WindowType::Blackman, n, 0.3f);
  for (std::size_t i = 0; i < n; ++i) {
    // Exact equality for sine, Hamming and Povey means the table must be computed in double and
    // rounded once to float; Blackman is only checked to within four ULPs.
    EXPECT_EQ(sine[i], static_cast<float>(std::sin(0.5 * a * i)));
    EXPECT_EQ(hamming[i], static_cast<float>(0.54 - 0.46 * std::cos(a * i)));
    EXPECT_EQ(povey[i], static_cast<float>(std::pow(0.5 - 0.5 * std::cos(a * i), 0.85)));
    // The 0.3f coefficient is widened from float, so the reference uses the same rounded value the
    // table receives.
    const double c = 0.3f;
    EXPECT_FLOAT_EQ(blackman[i], static_cast<float>(c - 0.5 * std::cos(a * i) + (0.5 - c) * std::cos(2 * a * i)));
  }
  EXPECT_EQ(window_table(WindowType::Rectangular, 3, 0.42f), (std::vector<float>{1, 1, 1}));
}

// Refused options give their messages, in the order the checks are made.
TEST(Mfcc, OptionChecksInOrder) {
  struct Case {
    const char* what;
    std::function<void(MfccOptions&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"too many ceps (before the frame length)",
       [](MfccOptions& o) {
         // Both values are refused; the num-ceps message shows that this check runs before the
         // frame-length check.
         o.num_ceps = 24;
         o.frame_length_ms = 0;
       },
       "num-ceps (24) cannot exceed num-mel-bins (23)"},
      {"zero frame length (before the mel bins)",
       [](MfccOptions& o) {
         // 0.01 ms is 0.16 samples, under one sample; the two mel bins would also be refused, so
         // the frame length is checked first.
         o.frame_length_ms = 0.01f;
         o.num_mel_bins = 2;
         o.num_ceps = 2;
       },
       "frame length must be positive"},
      {"negative frame length", [](MfccOptions& o) { o.frame_length_ms = -25; }, "frame length must be positive"},
      {"NaN frame length", [](MfccOptions& o) { o.frame_length_ms = std::nanf(""); }, "frame length must be positive"},
      {"huge frame length", [](MfccOptions& o) { o.frame_length_ms = 1e9f; },
       "frame length of 16000000000 samples is too long (at most 65536)"},
      {"zero frame shift", [](MfccOptions& o) { o.frame_shift_ms = 0; }, "frame shift must be positive"},
      {"frame shift under one sample", [](MfccOptions& o) { o.frame_shift_ms = 0.05f; },
       "frame shift must be positive"},
      {"two mel bins",
       [](MfccOptions& o) {
         o.num_mel_bins = 2;
         o.num_ceps = 2;
       },
       "must have at least 3 mel bins"},
      {"too many mel bins", [](MfccOptions& o) { o.num_mel_bins = 5000; }, "must have at most 4096 mel bins"},
      {"odd unrounded window",
       [](MfccOptions& o) {
         o.round_to_power_of_two = false;
         // 25.0625 ms is 401 samples, and without rounding the padded window equals the frame
         // length, which is odd.
         o.frame_length_ms = 25.0625f;
       },
       "padded window must be even"},
      {"one-sample window rounded", [](MfccOptions& o) { o.frame_length_ms = 0.0625f; }, "padded window must be even"},
      {"high beyond nyquist", [](MfccOptions& o) { o.high_freq = 9000; },
       "bad mel frequency range: low 20, high 9000, nyquist 8000"},
      {"negative high beyond low",
       [](MfccOptions& o) {
         // A negative high frequency counts back from Nyquist: 8000 - 7990 = 10 Hz, below the low
         // of 12.5.
         o.high_freq = -7990;
         o.low_freq = 12.5f;
       },
       "bad mel frequency range: low 12.5, high 10, nyquist 8000"},
      {"NaN low", [](MfccOptions& o) { o.low_freq = std::nanf(""); },
       "bad mel frequency range: low NaN, high 7800, nyquist 8000"},
      {"vtln cutoffs",
       [](MfccOptions& o) {
         o.vtln_warp = 0.9f;
         o.vtln_low = 7600;
       },
       "bad vtln cutoffs: 7600, 7500"},
      {"empty mel bin",
       [](MfccOptions& o) {
         // A 5 ms frame is 80 samples padded to 128, leaving 65 FFT bins, too few to give each of
         // 128 mel bins a nonzero weight.
         o.num_mel_bins = 128;
         o.frame_length_ms = 5;
       },
       "empty mel bin; --num-mel-bins may be too large"},
      {"no ceps", [](MfccOptions& o) { o.num_ceps = 0; }, "assertion failed: num_ceps > 0 && num_bins > 0"},
  };
  for (const auto& c : cases) {
    MfccOptions o;
    c.change(o);
    try {
      // Any construction that returns is a failure; the message must match exactly, not just by
      // prefix.
      Mfcc m(o);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), c.message) << c.what;
    }
  }
  // Accepted neighbours of refused values.
  MfccOptions o;
  o.high_freq = -400;  // 7600 Hz
  EXPECT_NO_THROW(Mfcc{o});
  o = {};
  o.round_to_power_of_two = false;  // L = 400
  // With rounding off, a 400-sample frame is already even and is used unpadded.
  EXPECT_EQ(Mfcc(o).sizes().padded, 400u);
  o = {};
  o.vtln_low = 9000;  // no warping: cut-offs unchecked
  o.vtln_high = -9000;
  EXPECT_NO_THROW(Mfcc{o});
}

TEST(Mfcc, DitherIsRepeatableAndNaNsAreFloored) {
  auto wave = to_unit_scale(chirp());
  MfccOptions o;
  o.dither = 1.0f;
  const Mfcc dithered(o);
  const auto a = dithered.compute(wave);
  // Two compute calls on the same object must agree bit for bit, so dither noise starts from the
  // same state on each call.
  EXPECT_EQ(a, dithered.compute(wave));
  const auto plain = Mfcc(MfccOptions{}).compute(wave);
  EXPECT_NE(a, plain);
  double worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(double(a.vec()[i] - plain.vec()[i])));
  // Shows that dither changes the cepstra, but only by a small amount.
  EXPECT_LT(worst, 5.0);  // noise of one 16-bit step hardly moves a loud chirp

  // The noise itself: on silence with raw energy and no other processing,
  // coefficient 0 is ln(sum of squares) of the Gaussian draws of a fixed
  // xoshiro256++ state (u1 then u2 per sample, top 24 bits), continued from
  // one frame to the next.
  {
    MfccOptions e;
    e.dither = 1.0f;
    e.window = WindowType::Rectangular;
    e.remove_dc_offset = false;
    e.preemph = 0.0f;
    e.use_energy = true;
    e.raw_energy = true;
    e.snip_edges = true;
    // 560 zero samples with snipped edges give exactly two frames: samples 0 to 399 and 160 to
    // 559.
    const auto silence = Mfcc(e).compute(std::vector<float>(400 + 160, 0.0f));
    ASSERT_EQ(silence.rows(), 2u);
    // The fixed generator state that the dither is expected to start from.
    base::Xoshiro256pp rng(base::Xoshiro256pp::State{0x988ced4d9e133daaULL, 0x659e27c2a1c5ffa8ULL,
                                                     0xd0f1527c73b2efbcULL, 0x46fc33ff15bef56aULL});
    for (std::size_t t = 0; t < 2; ++t) {
      double energy = 0;
      // The generator is not reset between frames, so frame 1 uses draws 801 to 1600 after frame 0
      // took 800.
      for (int j = 0; j < 400; ++j) {
        // Each draw keeps its top 24 bits, scaled into [0, 1); Box-Muller with the cosine branch
        // turns each u1, u2 pair into one Gaussian value.
        const double u1 = static_cast<double>(rng.next() >> 40) / 16777216.0;
        const double u2 = static_cast<double>(rng.next() >> 40) / 16777216.0;
        const double g = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
        energy += g * g;
      }
      // With a rectangular window, no DC removal, no pre-emphasis and raw energy, coefficient 0 is
      // the log energy of the dither alone.
      EXPECT_NEAR(silence(t, 0), std::log(energy), 1e-4) << "frame " << t;
    }
  }

  // Results do not depend on the calling thread.
  base::MatrixF other;
  // A compute call on another thread must equal the result from this one.
  std::thread([&] { other = dithered.compute(wave); }).join();
  EXPECT_EQ(a, other);

  // A NaN sample poisons its frames' spectra, which the floor turns into finite cepstra.
  wave[8000] = std::numeric_limits<float>::quiet_NaN();
  const auto with_nan = Mfcc(MfccOptions{}).compute(wave);
  for (float v : with_nan.vec()) EXPECT_TRUE(std::isfinite(v));
}

}  // namespace
}  // namespace lumra::test
