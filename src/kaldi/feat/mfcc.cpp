/*
 * Computes MFCC feature rows from float samples. The constructor validates the options and
 * precomputes everything that does not depend on a frame: the window table, the triangular mel
 * filters (optionally warped by VTLN), the orthonormal DCT matrix, the lifter and the log energy
 * floor. compute_frames then takes each requested frame through cutting (with reflection at the
 * signal ends), dither, DC removal, energy, pre-emphasis, windowing, a real FFT, the power
 * spectrum, mel energies, logs, the DCT, liftering, and the energy and HTK adjustments. Working
 * buffers and the FFT plan live in a caller-owned Scratch, and the dither generator is advanced
 * past earlier frames, so any range of frames matches the same rows of a full computation.
 */
#include "kaldi/feat/mfcc.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <string>

#include "base/error.h"
#include "base/rng.h"
#include "base/text.h"
#include "kaldi/feat/window.h"

namespace lumra::kaldi {
namespace {

// Smallest positive single-precision epsilon used as the floor before every log.
constexpr float kEpsilon = 1.1920929e-7f;

// The element-wise steps of a frame, four elements at a time: each element
// still goes through the one IEEE operation of the plain loop (no fused
// multiply-add: the build keeps contraction off), so the bits do not change.
// Four lanes are SSE, which every x86-64 processor has.
using Lanes = float __attribute__((vector_size(16)));
// Floats per Lanes vector; each helper below processes whole blocks of four, then finishes the
// remainder with the scalar loop.
constexpr std::size_t kLanes = 4;

// memcpy loads and stores put no alignment requirement on the float pointers.
Lanes load_lanes(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void store_lanes(float* p, Lanes v) { std::memcpy(p, &v, sizeof v); }
Lanes splat(float x) { return Lanes{x, x, x, x}; }

// out[j] = in[j] * s
void scale_into(const float* in, float s, float* out, std::size_t n) {
  std::size_t j = 0;
  for (; j + kLanes <= n; j += kLanes) store_lanes(out + j, load_lanes(in + j) * splat(s));
  for (; j < n; ++j) out[j] = in[j] * s;
}

// x[j] -= m
void subtract_all(float* x, float m, std::size_t n) {
  std::size_t j = 0;
  for (; j + kLanes <= n; j += kLanes) store_lanes(x + j, load_lanes(x + j) - splat(m));
  for (; j < n; ++j) x[j] -= m;
}

// x[j] *= w[j]
void multiply_all(float* x, const float* w, std::size_t n) {
  std::size_t j = 0;
  for (; j + kLanes <= n; j += kLanes) store_lanes(x + j, load_lanes(x + j) * load_lanes(w + j));
  for (; j < n; ++j) x[j] *= w[j];
}

// x[j] -= x[j - 1] * p from the top down (every element reads its
// neighbour's old value), then x[0] -= p * x[0]. Precondition: n >= 1.
void preemphasize(float* x, float p, std::size_t n) {
  std::size_t j = n - 1;
  // Going downward, the block j-3..j reads j-4..j-1 before anything below j-3 has changed, and j
  // >= kLanes keeps j - kLanes from going below zero. Example n = 10: block 6..9 uses 5..8, then
  // block 2..5 uses 1..4, then j is 1 and the scalar loop does x[1], and x[0] uses itself.
  for (; j >= kLanes; j -= kLanes)
    store_lanes(x + j - (kLanes - 1), load_lanes(x + j - (kLanes - 1)) - load_lanes(x + j - kLanes) * splat(p));
  for (; j > 0; --j) x[j] -= x[j - 1] * p;
  x[0] -= p * x[0];
}

// out[b] = the sum over i of bank b's weights[i] * power[first + i], in
// ascending i from zero: four banks at a time, side by side, so that the four
// sums (each a chain of dependent additions) overlap in time.
void mel_energies(const std::vector<MelBin>& banks, const float* power, float* out) {
  // power must hold first + weights.size() entries for every bank.
  const std::size_t n = banks.size();
  std::size_t b = 0;
  for (; b + 4 <= n; b += 4) {
    const MelBin* g = banks.data() + b;
    const float* w0 = g[0].weights.data();
    const float* w1 = g[1].weights.data();
    const float* w2 = g[2].weights.data();
    const float* w3 = g[3].weights.data();
    const float* p0 = power + g[0].first;
    const float* p1 = power + g[1].first;
    const float* p2 = power + g[2].first;
    const float* p3 = power + g[3].first;
    // The shared prefix runs four chains together; the tails below finish each bank alone, so
    // every sum keeps the same order of additions as the single-bank loop and gives the same bits.
    const std::size_t common = std::min(std::min(g[0].weights.size(), g[1].weights.size()),
                                        std::min(g[2].weights.size(), g[3].weights.size()));
    float e0 = 0.0f, e1 = 0.0f, e2 = 0.0f, e3 = 0.0f;
    for (std::size_t i = 0; i < common; ++i) {
      e0 += w0[i] * p0[i];
      e1 += w1[i] * p1[i];
      e2 += w2[i] * p2[i];
      e3 += w3[i] * p3[i];
    }
    for (std::size_t i = common; i < g[0].weights.size(); ++i) e0 += w0[i] * p0[i];
    for (std::size_t i = common; i < g[1].weights.size(); ++i) e1 += w1[i] * p1[i];
    for (std::size_t i = common; i < g[2].weights.size(); ++i) e2 += w2[i] * p2[i];
    for (std::size_t i = common; i < g[3].weights.size(); ++i) e3 += w3[i] * p3[i];
    out[b] = e0;
    out[b + 1] = e1;
    out[b + 2] = e2;
    out[b + 3] = e3;
  }
  for (; b < n; ++b) {
    const float* w = banks[b].weights.data();
    const float* p = power + banks[b].first;
    float e = 0.0f;
    for (std::size_t i = 0; i < banks[b].weights.size(); ++i) e += w[i] * p[i];
    out[b] = e;
  }
}

// power[k] = r * r + i * i of the interleaved spectrum.
void power_spectrum(const kiss_fft_cpx* spectrum, float* power, std::size_t n) {
  // Reads the spectrum as plain floats r0, i0, r1, i1 and so on, which relies on kiss_fft_cpx
  // being two float fields with no padding.
  const float* c = &spectrum[0].r;
  std::size_t k = 0;
  for (; k + kLanes <= n; k += kLanes) {
    const Lanes a = load_lanes(c + 2 * k);
    const Lanes b = load_lanes(c + 2 * k + kLanes);
    // The two loads hold four complex values; even positions 0, 2, 4, 6 are the real parts and the
    // odd positions the imaginary parts.
    const Lanes re = __builtin_shufflevector(a, b, 0, 2, 4, 6);
    const Lanes im = __builtin_shufflevector(a, b, 1, 3, 5, 7);
    store_lanes(power + k, re * re + im * im);
  }
  for (; k < n; ++k) power[k] = spectrum[k].r * spectrum[k].r + spectrum[k].i * spectrum[k].i;
}
// Returned for sqrt(-2 ln u1) when u1 is 0.
constexpr float kMaxGaussianRadius = 13.216395f;

// Truncates a float toward zero to a count: negative or NaN gives 0, a value
// beyond the largest count saturates.
std::size_t to_count(float x) {
  // Written as !(x > 0) so that NaN also gives 0.
  if (!(x > 0.0f)) return 0;
  if (x >= 18446744073709551616.0f) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(x);
}

float mel_scale(float hz) { return 1127.0f * std::log(hz / 700.0f + 1.0f); }
float inverse_mel_scale(float mel) { return (std::exp(mel / 1127.0f) - 1.0f) * 700.0f; }

// Piecewise-linear VTLN warp of a frequency in Hz.
float vtln_warp_freq(float vtln_low, float vtln_high, float low, float high, float warp, float freq) {
  // Frequencies outside [low, high] are returned unchanged, so the edges of the mel range do not
  // move.
  if (freq < low || freq > high) return freq;
  // lc grows when warp > 1 and hc shrinks when warp < 1, so the middle segment, freq / warp, stays
  // inside the range.
  const float lc = vtln_low * std::max(warp, 1.0f);
  const float hc = vtln_high * std::min(warp, 1.0f);
  const float scale = 1.0f / warp;
  const float f_low = scale * lc;
  const float f_high = scale * hc;
  // Below lc the line maps low to low and lc to lc / warp; above hc it maps hc to hc / warp and
  // high to high, so the warp is continuous. Example: low 0, warp 2 and vtln_low 50 give lc 100,
  // and 50 Hz maps to 25.
  if (freq < lc) {
    const float scale_left = (f_low - low) / (lc - low);
    return (freq - low) * scale_left + low;
  }
  if (freq < hc) return freq * scale;
  const float scale_right = (high - f_high) / (high - hc);
  return (freq - high) * scale_right + high;
}

struct KissFftrDeleter {
  void operator()(kiss_fftr_cfg cfg) const noexcept { kiss_fftr_free(cfg); }
};
using KissFftr = std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, KissFftrDeleter>;

}  // namespace

FrameSizes frame_sizes(const MfccOptions& o) {
  FrameSizes s;
  // r is samples per millisecond. Example: 16000 Hz with 25 ms and 10 ms gives r = 16, length 400,
  // shift 160 and, when rounding, padded 512.
  const float r = static_cast<float>(o.sample_rate) * 0.001f;
  s.length = to_count(r * o.frame_length_ms);
  s.shift = to_count(r * o.frame_shift_ms);
  if (o.round_to_power_of_two) {
    std::size_t p = 1;
    while (p < s.length && p <= (std::numeric_limits<std::size_t>::max() >> 1)) p <<= 1;
    s.padded = p < s.length ? s.length : p;
  } else {
    s.padded = s.length;
  }
  return s;
}

std::size_t num_frames(std::size_t n, const FrameSizes& sizes, bool snip_edges) {
  // With snip_edges only frames that fit wholly inside the signal count; otherwise n is rounded to
  // the nearest multiple of shift. Example n = 1000, length 400, shift 160: snipped gives (1000 -
  // 400) / 160 + 1 = 4, unsnipped gives (1000 + 80) / 160 = 6. shift must not be 0.
  if (snip_edges) return n < sizes.length ? 0 : (n - sizes.length) / sizes.shift + 1;
  return (n + sizes.shift / 2) / sizes.shift;
}

Mfcc::Mfcc(const MfccOptions& options) : options_(options), sizes_(frame_sizes(options)) {
  const auto& o = options_;
  if (o.num_ceps > o.num_mel_bins)
    throw base::make_error("num-ceps ({}) cannot exceed num-mel-bins ({})", o.num_ceps, o.num_mel_bins);
  const std::size_t n = sizes_.length;
  if (n == 0) throw base::Error("frame length must be positive");
  if (n > kMaxFrameLength) throw base::make_error("frame length of {} samples is too long (at most 65536)", n);
  if (sizes_.shift == 0) throw base::Error("frame shift must be positive");

  window_table_ = window_table(o.window, n, o.blackman_coeff);

  if (o.num_mel_bins < 3) throw base::Error("must have at least 3 mel bins");
  if (o.num_mel_bins > kMaxMelBins) throw base::Error("must have at most 4096 mel bins");
  const std::size_t l = sizes_.padded;
  // The real FFT needs an even size; with rounding off, an odd frame length fails here.
  if (l % 2 != 0) throw base::Error("padded window must be even");

  const float nyquist = 0.5f * static_cast<float>(o.sample_rate);
  const float low = o.low_freq;
  // A non-positive high_freq counts back from Nyquist. Example: 16000 Hz and high_freq -400 give
  // 7600.
  const float high = o.high_freq > 0.0f ? o.high_freq : nyquist + o.high_freq;
  if (!(low >= 0.0f && high > low && high <= nyquist && low < nyquist && high > 0.0f))
    throw base::make_error("bad mel frequency range: low {}, high {}, nyquist {}", base::text::number_text(low),
                           base::text::number_text(high), base::text::number_text(nyquist));

  const float vl = o.vtln_low;
  // A negative vtln_high likewise counts back from Nyquist; the cutoffs are checked only when
  // warping is on.
  const float vh = o.vtln_high >= 0.0f ? o.vtln_high : nyquist + o.vtln_high;
  const bool warping = o.vtln_warp != 1.0f;
  if (warping && !(vl >= 0.0f && vl > low && vh > vl && high > vh && high > vl && vh > 0.0f))
    throw base::make_error("bad vtln cutoffs: {}, {}", base::text::number_text(vl), base::text::number_text(vh));

  // Mel filters.
  const std::size_t num_bins = l / 2;  // the Nyquist bin is never used
  const float bin_width = static_cast<float>(o.sample_rate) / static_cast<float>(l);
  std::vector<float> bin_mel(num_bins);
  // Mel value of each FFT bin, bin k lying at k * sample_rate / padded Hz; the values grow with k.
  for (std::size_t k = 0; k < num_bins; ++k) bin_mel[k] = mel_scale(static_cast<float>(k) * bin_width);
  const float mel_low = mel_scale(low);
  const float mel_high = mel_scale(high);
  // The mel range is split into num_mel_bins + 1 equal steps; filter j spans points j to j + 2 and
  // peaks at j + 1, so neighbouring filters overlap by half.
  const float delta = (mel_high - mel_low) / static_cast<float>(o.num_mel_bins + 1);
  auto warp = [&](float mel) {
    if (!warping) return mel;
    const float f = inverse_mel_scale(mel);
    return mel_scale(vtln_warp_freq(vl, vh, low, high, o.vtln_warp, f));
  };
  mel_banks_.reserve(o.num_mel_bins);
  for (std::uint32_t j = 0; j < o.num_mel_bins; ++j) {
    const float left = warp(static_cast<float>(j) * delta + mel_low);
    const float centre = warp(static_cast<float>(j + 1) * delta + mel_low);
    const float right = warp(static_cast<float>(j + 2) * delta + mel_low);
    MelBin bin;
    bool found = false;
    for (std::size_t k = 0; k < num_bins; ++k) {
      const float m = bin_mel[k];
      // The strict bounds leave out bins at the edges, where the weight would be zero.
      if (!(m > left && m < right)) {
        if (found) break;  // mel values grow with k: the filter is complete
        continue;
      }
      if (!found) {
        bin.first = k;
        found = true;
      }
      // The weight rises linearly from 0 at left to 1 at centre and falls back to 0 at right.
      bin.weights.push_back(m <= centre ? (m - left) / (centre - left) : (right - m) / (right - centre));
    }
    // A filter narrower than the bin spacing catches no bin; rejecting it keeps every MelBin
    // non-empty with a valid first.
    if (!found) throw base::Error("empty mel bin; --num-mel-bins may be too large");
    mel_banks_.push_back(std::move(bin));
  }

  // DCT-II rows, orthonormal scaling.
  if (o.num_ceps == 0) throw base::Error("assertion failed: num_ceps > 0 && num_bins > 0");
  const std::size_t m = o.num_mel_bins;
  dct_ = base::MatrixF(o.num_ceps, m);
  // Row 0 is constant sqrt(1/m); row k is sqrt(2/m) cos(pi k (c + 0.5) / m), computed in double
  // and rounded once to float, which makes the rows orthonormal.
  const float row0 = static_cast<float>(std::sqrt(1.0 / static_cast<double>(m)));
  const float norm = static_cast<float>(std::sqrt(2.0 / static_cast<double>(m)));
  for (std::size_t c = 0; c < m; ++c) dct_(0, c) = row0;
  for (std::size_t k = 1; k < o.num_ceps; ++k)
    for (std::size_t c = 0; c < m; ++c)
      dct_(k, c) = static_cast<float>(std::cos((static_cast<double>(c) + 0.5) *
                                               (std::numbers::pi / static_cast<double>(m)) * static_cast<double>(k))) *
                   norm;

  if (o.cepstral_lifter != 0.0f) {
    const float q = o.cepstral_lifter;
    std::vector<float> lifter(o.num_ceps);
    for (std::size_t i = 0; i < lifter.size(); ++i)
      lifter[i] = std::sin((static_cast<float>(i) * std::numbers::pi_v<float>) / q) * (0.5f * q) + 1.0f;
    lifter_ = std::move(lifter);
  }
  // Kept as a log so it compares directly with the log energy; it stays 0 when the floor is off,
  // and is then never used.
  log_energy_floor_ = o.energy_floor > 0.0f ? std::log(o.energy_floor) : 0.0f;
}

struct Mfcc::Scratch::State {
  std::size_t padded = 0;
  KissFftr fft;
  std::vector<float> frame;
  std::vector<kiss_fft_cpx> spectrum;
  std::vector<float> power;
  std::vector<float> log_mel;
  std::vector<float> cep;
};

Mfcc::Scratch::Scratch() = default;
Mfcc::Scratch::~Scratch() = default;
Mfcc::Scratch::Scratch(Scratch&&) noexcept = default;
Mfcc::Scratch& Mfcc::Scratch::operator=(Scratch&&) noexcept = default;

base::MatrixF Mfcc::compute(std::span<const float> samples) const {
  const std::size_t n = samples.size();
  // An empty signal yields zero frames without calling num_frames.
  const std::size_t frames = n == 0 ? 0 : num_frames(n);
  base::MatrixF out(frames, options_.num_ceps);
  if (frames == 0) return out;
  Scratch scratch;
  compute_frames(samples, 0, out.view(), scratch);
  return out;
}

void Mfcc::compute_frames(std::span<const float> samples, std::size_t first, base::MatrixView<float> out,
                          Scratch& scratch) const {
  const auto& o = options_;
  const std::size_t num_ceps = o.num_ceps;
  const std::size_t n = samples.size();
  const std::size_t frames = n == 0 ? 0 : num_frames(n);
  // Frames are counted over the whole signal, so out may cover any contiguous run of them, as long
  // as first + out.rows() does not exceed that count.
  if (out.cols() != num_ceps || first > frames || out.rows() > frames - first)
    base::fatal("MFCC frames out of range (frames {} .. {} of {}, {} columns)", first, first + out.rows(), frames,
                out.cols());
  if (out.rows() == 0) return;

  const std::size_t len = sizes_.length;
  const std::size_t shift = sizes_.shift;
  const std::size_t padded = sizes_.padded;
  const std::size_t num_mel = mel_banks_.size();

  if (!scratch.state_) scratch.state_ = std::make_unique<Scratch::State>();
  Scratch::State& w = *scratch.state_;
  // The FFT plan persists across calls that share a Scratch and is rebuilt only when the padded
  // size changes.
  if (!w.fft || w.padded != padded) {
    w.fft = KissFftr(kiss_fftr_alloc(static_cast<int>(padded), 0, nullptr, nullptr));
    if (!w.fft) throw std::bad_alloc();
    w.padded = padded;
  }
  w.frame.assign(padded, 0.0f);
  w.spectrum.resize(padded / 2 + 1);
  w.power.resize(padded / 2 + 1);
  w.log_mel.resize(num_mel);
  w.cep.resize(num_ceps);
  std::vector<float>& frame = w.frame;
  std::vector<kiss_fft_cpx>& spectrum = w.spectrum;
  std::vector<float>& power = w.power;
  std::vector<float>& log_mel = w.log_mel;
  std::vector<float>& cep = w.cep;
  std::optional<base::Xoshiro256pp> rng;
  if (o.dither != 0.0f) {
    // The fixed seed makes the dither identical on every run; skipping the earlier frames' draws
    // puts the generator where a run from frame 0 would be at frame first. Example: first 3 and
    // len 400 skip 2400 draws.
    rng.emplace(base::Xoshiro256pp::State{0x988ced4d9e133daaULL, 0x659e27c2a1c5ffa8ULL, 0xd0f1527c73b2efbcULL,
                                          0x46fc33ff15bef56aULL});
    // Two draws per sample of every earlier frame.
    for (std::size_t i = 0; i < 2 * len * first; ++i) rng->next();
  }

  // Samples are scaled by 32768 while being copied, so 0.5 becomes 16384.
  constexpr float kScale = 32768.0f;
  const auto n_signed = static_cast<std::int64_t>(n);
  const auto period = 2 * n_signed;

  for (std::size_t row = 0; row < out.rows(); ++row) {
    const std::size_t t = first + row;
    // Unsnipped frames are centred on t * shift + shift / 2. Example: len 400, shift 160, t 0 give
    // start = 80 - 200 = -120, so the frame reaches before the signal and takes the reflection
    // path.
    const std::int64_t start =
        o.snip_edges ? static_cast<std::int64_t>(t * shift)
                     : static_cast<std::int64_t>(t * shift + shift / 2) - static_cast<std::int64_t>(len / 2);
    if (start >= 0 && start + static_cast<std::int64_t>(len) <= n_signed) {
      scale_into(samples.data() + start, kScale, frame.data(), len);
    } else {
      // Reflection about both ends; repeated reflections form a periodic
      // extension of period 2n, so one modulo finds the sample.
      for (std::size_t j = 0; j < len; ++j) {
        // C++ % keeps the sign of the dividend, hence the correction. Example n 1000, index -120:
        // adding 2000 gives 1880, which lies in the mirror half and maps to 2000 - 1 - 1880 = 119,
        // so index -1 maps to 0 and the end samples are repeated.
        std::int64_t i = (start + static_cast<std::int64_t>(j)) % period;
        if (i < 0) i += period;
        if (i >= n_signed) i = period - 1 - i;
        frame[j] = samples[static_cast<std::size_t>(i)] * kScale;
      }
    }

    if (rng) {
      for (std::size_t j = 0; j < len; ++j) {
        // The top 24 bits of each 64-bit draw, times 2^-24, give a uniform float in [0, 1) that
        // converts exactly.
        const float u1 = static_cast<float>(rng->next() >> 40) * 0x1.0p-24f;
        const float u2 = static_cast<float>(rng->next() >> 40) * 0x1.0p-24f;
        // Box-Muller: r times the cosine of a uniform angle gives a standard normal value. A u1 of
        // 0 would make the log infinite, hence the fixed radius. Both draws are made for every
        // sample, matching the skip count above.
        const float r = u1 == 0.0f ? kMaxGaussianRadius : std::sqrt(-2.0f * std::log(u1));
        const float c = std::cos(2.0f * std::numbers::pi_v<float> * u2);
        frame[j] = r * c * o.dither + frame[j];
      }
    }

    // The mean is taken over the len samples only, not the padding.
    if (o.remove_dc_offset) {
      float sum = 0.0f;
      for (std::size_t j = 0; j < len; ++j) sum += frame[j];
      const float mean = sum / static_cast<float>(len);
      subtract_all(frame.data(), mean, len);
    }

    float log_energy = 0.0f;
    auto frame_log_energy = [&] {
      float e = 0.0f;
      for (std::size_t j = 0; j < len; ++j) e += frame[j] * frame[j];
      // The sum of squares over the first len samples is floored at kEpsilon so that a silent
      // frame still has a finite log.
      return std::log(std::fmax(e, kEpsilon));
    };
    // Raw energy is measured before pre-emphasis and windowing; otherwise it is measured on the
    // windowed frame further down.
    if (o.use_energy && o.raw_energy) log_energy = frame_log_energy();

    if (o.preemph != 0.0f) {
      preemphasize(frame.data(), o.preemph, len);
    }

    multiply_all(frame.data(), window_table_.data(), len);
    // Re-zeroes the padding after len, because the FFT reads all padded samples.
    std::fill(frame.begin() + static_cast<std::ptrdiff_t>(len), frame.end(), 0.0f);

    if (o.use_energy && !o.raw_energy) log_energy = frame_log_energy();

    // The real FFT of padded samples gives padded / 2 + 1 bins, Nyquist included, while the mel
    // filters use only the first padded / 2.
    kiss_fftr(w.fft.get(), frame.data(), spectrum.data());
    power_spectrum(spectrum.data(), power.data(), power.size());

    mel_energies(mel_banks_, power.data(), log_mel.data());
    // The floor keeps a filter with zero energy from giving minus infinity.
    for (std::size_t b = 0; b < num_mel; ++b) log_mel[b] = std::log(std::fmax(log_mel[b], kEpsilon));

    // Every coefficient sums over the bins in ascending order from zero; the
    // coefficients advance together so that their sums overlap in time.
    std::fill(cep.begin(), cep.end(), 0.0f);
    for (std::size_t b = 0; b < num_mel; ++b) {
      const float lm = log_mel[b];
      // dct_ is read as row-major with num_mel columns, so dct_col[k * num_mel] is row k, column
      // b.
      const float* dct_col = dct_.data() + b;
      for (std::size_t k = 0; k < num_ceps; ++k) cep[k] += dct_col[k * num_mel] * lm;
    }
    if (lifter_)
      for (std::size_t k = 0; k < num_ceps; ++k) cep[k] = (*lifter_)[k] * cep[k];
    if (o.use_energy) {
      float e = log_energy;
      // When use_energy is on, the energy replaces c0, raised to the floor when one is set.
      if (o.energy_floor > 0.0f && e < log_energy_floor_) e = log_energy_floor_;
      cep[0] = e;
    }
    // HTK order puts c0 (or the energy) last, and without energy c0 is multiplied by sqrt 2.
    // Example num_ceps 13: c1 to c12 move to positions 0 to 11 and c0 goes to 12.
    if (o.htk_compat) {
      const float e0 = cep[0];
      for (std::size_t k = 1; k < num_ceps; ++k) cep[k - 1] = cep[k];
      cep[num_ceps - 1] = o.use_energy ? e0 : e0 * 1.4142135f;
    }
    std::copy(cep.begin(), cep.end(), out.row(row).begin());
  }
}

}  // namespace lumra::kaldi
