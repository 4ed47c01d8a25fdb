#include "align/refine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "base/error.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "base/parallel.h"
#include "kaldi/feat/mfcc.h"
#include "kaldi/feat/transform.h"
#include "kaldi/gmm/block.h"

namespace lumra::align {

namespace {

constexpr std::size_t kSamplesPerMs = 16;
constexpr std::uint32_t kRefineShiftMs = 10;
constexpr std::uint32_t kRefineSampleRate = 16000;

std::array<base::MatrixF, kRefineStreams> streams_with(const kaldi::Mfcc& mfcc, std::span<const float> samples,
                                                       const kaldi::CmvnStats& cmvn, const RefinePipeline& pipeline,
                                                       const base::MatrixF* transform) {
  std::array<base::MatrixF, kRefineStreams> out;
  for (std::size_t k = 0; k < kRefineStreams; ++k) {
    const std::size_t from = std::min(kSamplesPerMs * k, samples.size());
    base::MatrixF feats = mfcc.compute(samples.subspan(from));
    if (feats.rows() > 0) kaldi::apply_cmvn(feats, cmvn);
    base::MatrixF stage;
    if (pipeline.lda) {
      if (feats.rows() == 0)
        stage = base::MatrixF(0, pipeline.lda->rows());
      else
        stage = kaldi::apply_transform(kaldi::SpliceFrames(feats, pipeline.splice_left, pipeline.splice_right),
                                       *pipeline.lda);
    } else {
      stage = kaldi::compute_deltas(feats, pipeline.deltas.order, pipeline.deltas.window);
    }
    if (transform && stage.rows() > 0) stage = kaldi::apply_transform(stage, *transform);
    out[k] = std::move(stage);
  }
  return out;
}

// The feature row at time t (ms), or an empty span when it does not exist.
std::span<const float> features_at(std::span<const base::MatrixF> streams, std::int64_t t) {
  if (t < 0) return {};
  const auto k = static_cast<std::size_t>(t % static_cast<std::int64_t>(kRefineStreams));
  const auto row = static_cast<std::size_t>(t / static_cast<std::int64_t>(kRefineStreams));
  if (k >= streams.size() || row >= streams[k].rows()) return {};
  return streams[k].row(row);
}

// The sample indices [first, second) of the 5 ms centred at time t (ms),
// as far as they lie in n samples.
std::pair<std::int64_t, std::int64_t> energy_window(std::int64_t t, std::int64_t n) {
  return {std::max<std::int64_t>(16 * t - 40, 0), std::min<std::int64_t>(16 * t + 40, n)};
}

// ln(mean of the squared samples + 1e-10); ln 1e-10 for none.
float log_mean_square(std::span<const float> x) {
  if (x.empty()) return std::log(1e-10f);
  float sum = 0.0f;
  for (const float v : x) sum += v * v;
  return std::log(sum / static_cast<float>(x.size()) + 1e-10f);
}

// ln(mean of the squared samples + 1e-10) over the 5 ms centred at time t.
float log_energy(std::span<const float> samples, std::int64_t t) {
  const auto [from, to] = energy_window(t, static_cast<std::int64_t>(samples.size()));
  if (from >= to) return log_mean_square({});
  return log_mean_square(samples.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)));
}

// A sibilant's noise and a stop's release (its burst, and the aspiration of a
// voiceless one) lie mostly above a vowel's formants: above kNoiseBandHz a
// vowel carries little, so where that noise gives way to a vowel the energy
// there falls sharply even when the vowel's first periods are no louder than
// the noise over the whole band, or when a voice bar runs through the release.
constexpr double kNoiseBandHz = 5000.0;
// A nasal's murmur and a closure's voice bar carry little above kOralBandHz,
// where a vowel's second and higher formants lie: when the mouth closes the
// energy there falls sharply, though over the whole band the murmur, or the
// voicing that some voices carry on into a closure, is nearly as loud.
constexpr double kOralBandHz = 1500.0;
constexpr std::size_t kHighPassTaps = 31;
using HighPass = std::array<float, kHighPassTaps>;

// A linear-phase high-pass filter at `cutoff_hz` for 16 kHz samples: a delta
// minus a Hamming-windowed sinc low-pass of unit gain at 0 Hz.
HighPass high_pass(double cutoff_hz) {
  constexpr double pi = 3.14159265358979323846;
  const double fc = cutoff_hz / kRefineSampleRate;
  std::array<double, kHighPassTaps> low{};
  double sum = 0.0;
  for (std::size_t i = 0; i < kHighPassTaps; ++i) {
    const double n = static_cast<double>(i) - static_cast<double>(kHighPassTaps - 1) / 2.0;
    const double sinc = n == 0.0 ? 2.0 * fc : std::sin(2.0 * pi * fc * n) / (pi * n);
    const double window = 0.54 - 0.46 * std::cos(2.0 * pi * static_cast<double>(i) / (kHighPassTaps - 1));
    low[i] = sinc * window;
    sum += low[i];
  }
  HighPass high{};
  for (std::size_t i = 0; i < kHighPassTaps; ++i) high[i] = static_cast<float>(-low[i] / sum);
  high[(kHighPassTaps - 1) / 2] += 1.0f;
  return high;
}

// Whether a phone of the kind ends in noise above a vowel's formants: a
// sibilant, or a stop or an affricate, whose release is such noise.
bool ends_in_noise(PhoneKind kind) { return kind == PhoneKind::kSibilant || has_closure(kind); }

// Whether the boundary from a phone of kind `before` to one of kind `after`
// is sought where the noise above kNoiseBandHz ends: into a vowel or a
// closure after a sibilant, a stop or an affricate.
bool ends_at_noise_fall(PhoneKind before, PhoneKind after) {
  return ends_in_noise(before) && (after == PhoneKind::kVowel || has_closure(after));
}

// Whether the boundary from a phone of kind `before` to one of kind `after`
// is a vowel's onset after a weak fricative, sought over the whole band and
// then above kOralBandHz, where its formants come in.
bool formants_come_in(PhoneKind before, PhoneKind after) {
  return before == PhoneKind::kFricative && after == PhoneKind::kVowel;
}

// Whether the boundary from a phone of kind `before` to one of kind `after`
// is sought where the energy above kOralBandHz falls as the mouth closes:
// into a nasal after a vowel.
bool mouth_closes(PhoneKind before, PhoneKind after) {
  return before == PhoneKind::kVowel && after == PhoneKind::kNasal;
}

// Whether the boundary from a phone of kind `before` to one of kind `after`
// is the end of a sound with formants or weak noise above kOralBandHz (a
// vowel, a nasal, an approximant or a weak fricative) into a stop's or an
// affricate's closure, sought where the energy above kOralBandHz falls.
bool formants_end_at_closure(PhoneKind before, PhoneKind after) {
  return has_closure(after) && (before == PhoneKind::kVowel || before == PhoneKind::kNasal ||
                                before == PhoneKind::kOther || before == PhoneKind::kFricative);
}

// The high-pass filter whose band's energy marks the boundary from a phone of
// kind `before` to one of kind `after` (energy_landmark), or none.
const HighPass* landmark_band(PhoneKind before, PhoneKind after) {
  static const HighPass noise = high_pass(kNoiseBandHz);
  static const HighPass oral = high_pass(kOralBandHz);
  if (ends_at_noise_fall(before, after)) return &noise;
  if (mouth_closes(before, after) || formants_come_in(before, after) || formants_end_at_closure(before, after))
    return &oral;
  return nullptr;
}

// out[e] = log_energy of the samples through the high-pass filter h, at time
// max(first + e, 0) ms, for e < count (samples outside the audio count as 0).
void band_log_energies(std::span<const float> samples, const HighPass& h, std::int64_t first, std::size_t count,
                       std::vector<float>& out) {
  const std::int64_t n = static_cast<std::int64_t>(samples.size());
  const std::int64_t half = static_cast<std::int64_t>(kHighPassTaps / 2);
  const auto last = first + static_cast<std::int64_t>(count) - 1;
  const std::int64_t from = std::min(energy_window(std::max<std::int64_t>(first, 0), n).first, n);
  const std::int64_t to = std::max(energy_window(std::max<std::int64_t>(last, 0), n).second, from);
  std::vector<float> y(static_cast<std::size_t>(to - from), 0.0f);
  for (std::int64_t i = from; i < to; ++i) {
    float acc = 0.0f;
    for (std::int64_t k = 0; k < static_cast<std::int64_t>(kHighPassTaps); ++k) {
      const std::int64_t at = i - half + k;
      if (at >= 0 && at < n) acc += h[static_cast<std::size_t>(k)] * samples[static_cast<std::size_t>(at)];
    }
    y[static_cast<std::size_t>(i - from)] = acc;
  }
  out.assign(count, log_mean_square({}));
  for (std::size_t e = 0; e < count; ++e) {
    const auto [a, b] = energy_window(std::max<std::int64_t>(first + static_cast<std::int64_t>(e), 0), n);
    if (a < b)
      out[e] = log_mean_square(
          std::span<const float>(y).subspan(static_cast<std::size_t>(a - from), static_cast<std::size_t>(b - a)));
  }
}

float mean_of(std::span<const float> v) {
  float sum = 0.0f;
  for (const float x : v) sum += x;
  return sum / static_cast<float>(v.size());
}

// The pdf of the first frame in [from, to) whose transition id is in HMM state 1,
// else the pdf of frame `fallback`.
std::uint32_t boundary_pdf(const kaldi::TransitionModel& tm, std::span<const std::uint32_t> alignment, std::size_t from,
                           std::size_t to, std::size_t fallback) {
  to = std::min(to, alignment.size());
  for (std::size_t t = from; t < to; ++t)
    if (tm.transition_id_to_hmm_state(alignment[t]) == 1) return tm.transition_id_to_pdf(alignment[t]);
  return tm.transition_id_to_pdf(base::at(alignment, fallback));
}

// The total log-likelihood of one frame from its component log-likelihoods:
// DiagGmm::log_likelihood step for step.
float total_log_likelihood(const float* ll, std::size_t count, std::size_t stride) {
  float best = -std::numeric_limits<float>::infinity();
  for (std::size_t k = 0; k < count; ++k)
    if (ll[k * stride] > best) best = ll[k * stride];
  if (best == -std::numeric_limits<float>::infinity()) return best;
  if (best == std::numeric_limits<float>::infinity()) return best;
  double sum = 0.0;
  for (std::size_t k = 0; k < count; ++k)
    sum += std::exp(static_cast<double>(ll[k * stride]) - static_cast<double>(best));
  const float total = static_cast<float>(std::log(sum) + static_cast<double>(best));
  if (std::isnan(total))
    base::fatal("DiagGmm::log_likelihood: invalid answer (overflow or invalid variances/features?)");
  return total;
}

// The models that speak for one side of a boundary: the phone's middle state
// (HMM state 1) and the state the alignment gave the frame next to the
// boundary. Each millisecond is scored by whichever of them fits it better, so
// a phone's edge (the end of a vowel gliding into the next sound, the onset of
// a consonant) is compared with the model the alignment itself used there and
// not only with the phone's steady middle. The far edge state is left out: it
// never fits a millisecond near this boundary better than these two.
struct SideModels {
  std::array<std::uint32_t, 2> pdfs{};
  std::size_t count = 0;
};

SideModels side_models(std::uint32_t middle, std::uint32_t edge) {
  SideModels m;
  m.pdfs[m.count++] = middle;
  if (edge != middle) m.pdfs[m.count++] = edge;
  return m;
}

struct WindowScratch {
  base::MatrixF ll;
  std::vector<float> left_best;
};

// best[i] = the greatest total log-likelihood of frames[i] under the side's
// models, for every frame; false at the first frame where a total is not
// finite (a NaN total is the fatal error of scoring that frame on its own).
bool side_scores(const kaldi::AmDiagGmm& am, const SideModels& side, std::span<const float* const> frames,
                 std::span<float> best, WindowScratch& scratch) {
  const std::size_t n = frames.size();
  std::fill(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(n), -std::numeric_limits<float>::infinity());
  for (std::size_t m = 0; m < side.count; ++m) {
    const kaldi::DiagGmm& g = am.get_pdf(side.pdfs[m]);
    if (scratch.ll.rows() != g.num_gauss() || scratch.ll.cols() < n)
      scratch.ll = base::MatrixF(g.num_gauss(), std::max<std::size_t>(n, 64));
    kaldi::block_component_log_likes(g, frames, scratch.ll.view().block(0, scratch.ll.rows(), 0, n));
    const std::size_t stride = scratch.ll.cols();
    for (std::size_t i = 0; i < n; ++i) {
      const float total = total_log_likelihood(scratch.ll.data() + i, g.num_gauss(), stride);
      if (!std::isfinite(total)) return false;
      best[i] = std::max(best[i], total);
    }
  }
  return true;
}

// r[i] = the left side's score of frames[i] minus the right side's, for every
// frame; false when a score is not finite somewhere (r is then unset).
bool window_ratios(const kaldi::AmDiagGmm& am, const SideModels& left, const SideModels& right,
                   std::span<const float* const> frames, std::span<float> r, WindowScratch& scratch) {
  const std::size_t n = frames.size();
  if (n == 0) return true;
  scratch.left_best.resize(n);
  if (!side_scores(am, left, frames, scratch.left_best, scratch)) return false;
  if (!side_scores(am, right, frames, r.first(n), scratch)) return false;
  for (std::size_t i = 0; i < n; ++i) r[i] = scratch.left_best[i] - r[i];
  return true;
}

// The least rise of the energy that marks where speech starts after a silence
// (about ln 10, tenfold), and the least fall that marks where it ends before
// one (about ln 3, threefold): speech often fades into a pause, and a room's
// tail or the background holds up the level after it, so that few ends fall
// tenfold within 10 ms; with the tenfold fall, 84-93% of the ends before a
// pause lay within 10 ms of the reference on the benchmark corpus, with the
// threefold one 92-96%.
constexpr float kOnsetRise = 2.3f;
constexpr float kEndFall = 1.1f;
// A threefold fall: what the whole band must hold above a click, and after a
// stop's release what marks a closure rather than a vowel (noise_end).
constexpr float kClosureFall = 1.1f;
// The least fall of the energy above kOralBandHz that marks where a closure
// starts: tenfold, as where the mouth closes into a nasal (after a vowel a
// threefold fall is often the formants' move towards the stop's place: with
// it, 1.2 points fewer of flite's boundaries lay within 10 ms of the
// reference, and no more of espeak-ng's).
constexpr float kFormantsEndFall = 2.3f;
// After a vowel the fall must be twentyfold: in some voices a vowel's
// formants fade tenfold and more above kOralBandHz over its last 20-30 ms,
// the voice going on beneath, before the mouth closes (flite's "dropped":
// a tenfold fall 31 ms before the silent closure), where a closure cuts them
// off by far more. With the final models of ten seeds, 111 more of flite's
// 3,243 vowel -> stop boundaries lay within 10 ms of the reference, and 4
// more of espeak-ng's 31,052 (15-fold: 88 and none; 33-fold: 98 and 2 fewer).
constexpr float kVowelClosureFall = 3.0f;
// The least fall of the energy above kNoiseBandHz that marks where a vowel
// starts after a sibilant or a stop's release: tenfold.
constexpr float kNoiseEndFall = 2.3f;
// The 5 ms energy windows see a noise up to 2.5 ms after it ends, so the
// sharpest fall of their 10 ms means lies about that much after the end:
// where a vowel follows, the noise's end is taken kNoiseFallLagMs before the
// fall (on the benchmark corpus, the mean error 0.11 ms lower and no boundary
// moved beyond 10 ms of the reference). Into a closure the fall stays where
// it is found: a sibilant's faint tail often fades on past its sharpest fall,
// and the earlier boundary put S -> T and SH -> T beyond 20 ms.
constexpr std::size_t kNoiseFallLagMs = 2;
// The least fall of the energy above kOralBandHz that marks where a nasal
// starts after a vowel: tenfold (a threefold fall is often a formant's
// movement inside the vowel: with it, vowel -> N and vowel -> M fell from 99%
// to 97% within 10 ms of the reference on the benchmark corpus).
constexpr float kMouthClosingFall = 2.3f;
// How far past the frame grid's end of a pause (in a long pause, past the
// largest move) the fall into it is sought.
constexpr std::int64_t kPastPauseMs = 10;

// The sharpest step of the energy E inside the window of v positions, rising
// or falling by at least `least`: for m = 10 .. v - 1 (a rise) or 0 .. v - 1
// (a fall), the mean log energy of the 10 ms starting at position m
// (E[m + 10 .. m + 19]) against that of the 10 ms before it (E[m .. m + 9]);
// the first m of the largest step, none when no step reaches `least`. A fall
// is sought over the whole window, 25 ms before the frame grid's boundary to
// 35 ms after it: the grid puts the end of a sound before a silence late, and
// from m = 10 on the search reached only 15 ms back.
std::optional<std::size_t> sharpest_energy_step(std::span<const float> E, std::size_t v, bool rising, float least) {
  std::optional<std::size_t> step;
  float best = least;
  for (std::size_t m = rising ? 10 : 0; m < v; ++m) {
    const float after = mean_of(E.subspan(m + 10, 10));
    const float before = mean_of(E.subspan(m, 10));
    const float d = rising ? after - before : before - after;
    if ((!step && d >= best) || (step && d > best)) {
      step = m;
      best = d;
    }
  }
  return step;
}

// Whether every millisecond of `held` lies at least threefold above the mean
// of `other` (log energies): a noise or a vowel's formants that last, where a
// click's transient does not.
bool holds_above(std::span<const float> held, std::span<const float> other) {
  return *std::min_element(held.begin(), held.end()) >= mean_of(other) + kClosureFall;
}

// How far past a noise's end a tenfold rise of the whole band marks a voice
// starting out of a faint stretch rather than right at the noise's end
// (flite's rms voice: 10-25 ms of it after a sibilant; espeak-ng's vowels
// rise less than sevenfold there).
constexpr std::size_t kVoiceOnsetReachMs = 25;

// Whether the energy E rises tenfold at a step 10 .. kVoiceOnsetReachMs ms
// after the step at position `step` (laid out as sharpest_energy_step's, whose
// rising search starts 10 positions in): out of a stretch that lies wholly
// after the noise's end. A vowel louder than the voiced sibilant before it
// rises right at the noise's end, and does not count.
bool rises_soon_after(std::span<const float> E, std::size_t step) {
  const std::span<const float> after = E.subspan(step);
  return sharpest_energy_step(after, std::min(kVoiceOnsetReachMs + 1, after.size() - 19), true, kOnsetRise).has_value();
}

// Where the noise that `band` (energy above kNoiseBandHz) holds ends, from a
// phone of kind `before` to one of kind `after` (ends_at_noise_fall): see
// energy_landmark.
std::optional<std::size_t> noise_end(std::span<const float> E, std::span<const float> band, std::size_t v,
                                     PhoneKind before, PhoneKind after) {
  const auto step = sharpest_energy_step(band, v, false, kNoiseEndFall);
  if (!step) return std::nullopt;
  const std::span<const float> noise = band.subspan(*step, 10);
  // The noise lasts all through the 10 ms before the fall.
  const bool lasts = holds_above(noise, band.subspan(*step + 10, 10));
  if (has_closure(after)) return lasts ? step : std::nullopt;
  // Into a vowel the voice takes over where the noise ends: the whole band
  // does not fall threefold there, as it does into a closure, a pause or a
  // faint stretch before the voicing starts.
  const float before_fall = mean_of(E.subspan(*step, 10));
  const bool voice_follows = mean_of(E.subspan(*step + 10, 10)) >= before_fall - kClosureFall;
  if (!is_stop(before)) {
    // A sibilant's noise: at least a tenth of the energy before the fall
    // lies in the band. Nor may the whole band rise tenfold soon after: a
    // voice that starts out of a stretch too faint to count as a fall.
    if (mean_of(noise) >= before_fall - kNoiseEndFall && voice_follows && !rises_soon_after(E, *step)) return step;
  } else if (lasts && voice_follows) {
    return step;
  }
  return std::nullopt;
}

// Where the energy E (over a window of v >= 11 positions) marks a boundary
// from a phone of kind `before` to one of kind `after`, as the first position
// of the step; none where the models decide. `band` is the energy, laid out
// as E, of the band landmark_band picks for the two kinds (empty when none).
//
// A sharp rise in energy marks where speech starts after a silence, and a
// sharp fall where it ends before one: the frames' 25 ms windows see a
// sound's energy up to 12 ms beyond it, so the frame grid puts a start after
// silence early and an end before silence late, and the models, fed those
// windows, do the same. Between two speech sounds a step is mostly no
// boundary: into a stop a rise is the burst after the closure, which belongs
// to the stop. There are four exceptions:
// - A stop's or affricate's closure after a vowel, a nasal, an approximant
//   or a weak fricative starts where the sound's formants (or its weak
//   noise) end: at the sharpest tenfold fall of the energy above
//   kOralBandHz (`band`), when there is one (after a vowel, twentyfold:
//   kVowelClosureFall). The models, whose frames see
//   the sound up to 12 ms into the closure, put the start late. Over the
//   whole band the sharpest fall is no landmark: some voices carry their
//   voicing on into the closure as a voice bar, loud below kOralBandHz, and
//   the whole band then falls where the voice bar ends, tens of milliseconds
//   into the closure (flite's voices do, espeak-ng's mostly do not); a
//   nasal's murmur may fade into it over 20-30 ms, so that the whole band's
//   sharpest fall lies 10-15 ms after the murmur starts to fade (flite's
//   "and"), where another voice's murmur stops at once (espeak-ng's). With
//   the whole band's fall in training's landmarks there, flite's voices lay
//   0.8-2.4 points less often within 10 ms of the reference; with no
//   landmark there, espeak-ng's tree stages lost 1.4-3.6 points on the frame
//   grid. A voiceless closure has no voice bar, and a nasal's murmur, an
//   approximant's voicing or a weak fricative's noise stops where it starts:
//   there the closure starts at the sharpest tenfold fall of the whole band,
//   when there is one, and at the fall above kOralBandHz otherwise (aligning
//   the final models of ten seeds again, a nasal's end lay within 10 ms of
//   the reference more often in both families: 172 and 65 more of
//   espeak-ng's 13,110 and flite's 1,500 nasal -> stop boundaries). After a
//   vowel the fall above kOralBandHz stays: some voices' vowels voice on into
//   a voiceless closure too. After a sibilant, a stop or an affricate the
//   closure starts where the noise above kNoiseBandHz ends, at
//   the sharpest tenfold fall of `band` when the noise lasts all through the
//   10 ms before it (see below): a voiced sibilant's or a voiced stop's
//   voicing often runs on into the closure as a murmur, which the models
//   count to the sound before it, and after a stop the whole band's sharpest
//   fall is often the burst's end, before the aspiration.
// - A vowel after a weak fricative (F, TH, HH, DH, V) starts at the sharpest
//   tenfold rise of the energy, as speech does after a silence, when there is
//   one: the models, whose frames see the vowel up to 12 ms before it, put its
//   start early. A voiced one's voicing (DH, V) often holds the whole band
//   up; then the vowel starts at the sharpest tenfold rise of the energy
//   above kOralBandHz (`band`), where its second and higher formants come in
//   and the fricative's faint noise carries little, when the band holds
//   threefold its level before the rise at every millisecond of the 10 ms
//   after it.
// - A vowel after a sibilant, a stop or an affricate starts where the
//   sibilant's noise (the stop's or affricate's release: its burst, and the
//   aspiration of a voiceless stop) ends: at the sharpest tenfold fall of the
//   energy above kNoiseBandHz (`band`), when there is one.
//   Over the whole band the noise is too strong for the vowel to rise out of
//   it sharply (its first periods are often no louder), a voice bar runs
//   through a voiced stop's release, and the models, whose frames see the
//   noise up to 12 ms into the vowel, put the start late (after a burst, a
//   pitch period or two late, where the vowel's pulses grow strong). The
//   fall must end noise: before it, a sibilant's (or an affricate's) noise
//   holds at least a tenth of the energy in the band (a click, a step of the
//   level or a vowel's first pulse has next to nothing there); a stop's
//   release, brief and often over a voice bar that holds most of the energy
//   low, must hold threefold the band's level after the fall at every
//   millisecond of the 10 ms before it (a click's transient does not). Into
//   a vowel, after either, the whole band must not fall threefold there, as
//   it does into a closure, a pause, or a faint stretch where the noise has
//   faded and the voice has not yet started (some voices leave 10-25 ms of it
//   after a sibilant or an affricate: "sold", "she", "picture"); there the
//   models decide.
// - A nasal after a vowel starts where the mouth closes: at the sharpest
//   tenfold fall of the energy above kOralBandHz (`band`), when there is one.
//   The murmur is nearly as loud as the vowel over the whole band, and the
//   models, which hear the vowel's formants move towards the nasal's as the
//   nasal itself, put the start early (before a velar nasal, whose formants
//   the vowel's converge on, 6-11 ms, a median).
std::optional<std::size_t> energy_landmark(std::span<const float> E, std::span<const float> band, std::size_t v,
                                           bool after_silence, bool before_silence, PhoneKind before, PhoneKind after) {
  if (after_silence || before_silence) {
    if (const auto step = sharpest_energy_step(E, v, after_silence, after_silence ? kOnsetRise : kEndFall)) return step;
  }
  const bool has_band = band.size() == E.size();
  if (has_band && ends_at_noise_fall(before, after)) {
    if (const auto step = noise_end(E, band, v, before, after))
      return after == PhoneKind::kVowel ? *step - std::min(*step, kNoiseFallLagMs) : *step;
  }
  if (!after_silence && !before_silence && has_band && formants_end_at_closure(before, after)) {
    if (before == PhoneKind::kVowel) return sharpest_energy_step(band, v, false, kVowelClosureFall);
    if (has_voiceless_closure(after)) {
      if (const auto step = sharpest_energy_step(E, v, false, kFormantsEndFall)) return step;
    }
    return sharpest_energy_step(band, v, false, kFormantsEndFall);
  }
  if (formants_come_in(before, after)) {
    if (const auto step = sharpest_energy_step(E, v, true, kOnsetRise)) return step;
    if (!has_band) return std::nullopt;
    // The formants last all through the 10 ms after the rise (a click's
    // transient does not).
    const auto step = sharpest_energy_step(band, v, true, kOnsetRise);
    if (step && holds_above(band.subspan(*step + 10, 10), band.subspan(*step, 10))) return step;
    return std::nullopt;
  }
  if (has_band && mouth_closes(before, after)) return sharpest_energy_step(band, v, false, kMouthClosingFall);
  return std::nullopt;
}

bool is_silence(std::span<const std::uint32_t> silence_phones, std::uint32_t phone) {
  return std::find(silence_phones.begin(), silence_phones.end(), phone) != silence_phones.end();
}

}  // namespace

std::uint32_t record_shift_ms(const io::UtteranceIntervals& record) {
  const double ms = std::round(static_cast<double>(record.frame_shift) * 1000.0);
  if (!(ms > 0.0)) return 0;
  return ms >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(ms);
}

std::array<base::MatrixF, kRefineStreams> millisecond_streams(std::span<const float> samples,
                                                              const kaldi::CmvnStats& cmvn,
                                                              const RefinePipeline& pipeline,
                                                              const base::MatrixF* transform) {
  const kaldi::Mfcc mfcc(pipeline.mfcc);
  return streams_with(mfcc, samples, cmvn, pipeline, transform);
}

namespace {

// refine_utterance with the feature row at each millisecond t given by
// features_at(t) (an empty span where there is none).
template <class FeaturesAt>
io::UtteranceIntervals refine_with(const io::UtteranceIntervals& record, const kaldi::AlignResult& alignment,
                                   std::span<const float> samples, FeaturesAt&& features_at,
                                   const kaldi::TransitionModel& tm, const kaldi::AmDiagGmm& am,
                                   std::span<const std::uint32_t> silence_phones, std::size_t max_shift_ms,
                                   std::span<const PhoneKind> kinds, bool landmarks_only = false) {
  const std::uint32_t s = record_shift_ms(record);
  const auto& phones = record.phones;
  const std::size_t K = phones.size();
  // Boundary times in ms, kept wide so that window arithmetic never wraps.
  std::vector<std::int64_t> B(K + 1, 0);
  for (std::size_t k = 0; k < K; ++k) B[k] = std::int64_t{phones[k].start} * s;
  if (K > 0) B[K] = std::int64_t{phones[K - 1].end} * s;
  std::vector<std::int64_t> H = B;
  const auto max_shift = static_cast<std::int64_t>(std::min<std::size_t>(max_shift_ms, 1u << 30));
  const std::span<const std::uint32_t> ids(alignment.alignment);
  const auto kind = [&](std::uint32_t phone) { return phone < kinds.size() ? kinds[phone] : PhoneKind::kOther; };

  std::vector<float> r;
  std::vector<float> E, band;
  std::vector<std::pair<std::size_t, std::int64_t>> past_pause;  // (boundary, fall beyond its window)
  std::vector<const float*> rows;
  WindowScratch scratch;
  for (std::size_t j = 1; j < K; ++j) {
    const std::size_t f = phones[j].start;
    if (!(f > 0 && f < ids.size())) continue;
    const std::int64_t b = B[j];
    const std::int64_t ml = std::min((B[j] - B[j - 1]) / 2, max_shift);
    const std::int64_t mr = std::max<std::int64_t>(std::min((B[j + 1] - B[j] - 1) / 2, max_shift), 0);
    if (ml + mr < 2) continue;
    const std::int64_t lo = b - ml;
    const std::int64_t hi = b + mr;
    const auto v = static_cast<std::size_t>(hi - lo + 1);

    // The window's rows, scored under both models in blocks (the bits of
    // scoring each frame on its own); the window is skipped at the first
    // missing row or non-finite ratio.
    if (!landmarks_only) {
      const SideModels left =
          side_models(boundary_pdf(tm, ids, phones[j - 1].start, f, f - 1), tm.transition_id_to_pdf(ids[f - 1]));
      const SideModels right = side_models(boundary_pdf(tm, ids, f, phones[j].end, f), tm.transition_id_to_pdf(ids[f]));
      rows.clear();
      for (std::size_t i = 0; i < v; ++i) {
        const std::span<const float> x = features_at(lo + static_cast<std::int64_t>(i));
        if (x.empty() || x.size() != am.dim()) break;
        rows.push_back(x.data());
      }
      r.assign(v, 0.0f);
      if (!window_ratios(am, left, right, rows, r, scratch) || rows.size() < v) continue;
    }

    const bool after_silence = is_silence(silence_phones, phones[j - 1].phone);
    const bool before_silence = !after_silence && is_silence(silence_phones, phones[j].phone);
    const PhoneKind before = kind(phones[j - 1].phone), after = kind(phones[j].phone);
    // Where a voiced sound (a vowel, a nasal, an approximant) ends into a
    // pause, the fall is sought through the whole pause and kPastPauseMs
    // beyond it (at most kPastPauseMs beyond the largest move). The frame grid
    // cannot give a pause fewer frames than the silence model's least number,
    // so a gap of a few milliseconds between two words takes that many frames
    // of the sound before it, and the gap itself often lies at or past the
    // grid's end of the pause. A stop or a fricative is left to the usual
    // window: its release or its noise fading into the pause makes later falls
    // of its own. Training's landmarks keep the usual window: on the frame
    // grid the pause cannot shrink to the gap anyway.
    std::size_t vl = v;
    const bool voiced = before == PhoneKind::kVowel || before == PhoneKind::kNasal || before == PhoneKind::kOther;
    if (!landmarks_only && before_silence && voiced && j + 1 < K) {
      const std::int64_t through = std::min(B[j + 1] - b, max_shift) + kPastPauseMs;
      if (through > mr) vl = static_cast<std::size_t>(b + through - lo + 1);
    }

    E.assign(vl + 20, 0.0f);
    for (std::size_t e = 0; e < vl + 20; ++e)
      E[e] = log_energy(samples, std::max<std::int64_t>(lo - 5 + static_cast<std::int64_t>(e), 0));

    if (v >= 11) {
      band.clear();
      if (const HighPass* h = landmark_band(before, after)) band_log_energies(samples, *h, lo - 5, vl + 20, band);
      std::optional<std::size_t> step = energy_landmark(E, band, vl, after_silence, before_silence, before, after);
      if (vl > v && (!step || *step >= v)) {
        // A fall beyond the usual window is kept only if the pause still has
        // room after it (checked once the pause's end is placed); what the
        // usual window gives stands in for it otherwise.
        if (step) past_pause.emplace_back(j, lo + 5 + static_cast<std::int64_t>(*step));
        step = energy_landmark(E, band, v, after_silence, before_silence, before, after);
      }
      if (step) {
        H[j] = lo + 5 + static_cast<std::int64_t>(*step);
        continue;
      }
    }
    if (landmarks_only) continue;

    // The models decide: the energy on either side weights the threshold.
    float a = 0.5f;
    if (!is_silence(silence_phones, phones[j].phone)) {
      const std::size_t h = v / 2;
      const float q = mean_of(std::span<const float>(E).subspan(10 + h, v - h));
      float sum = 0.0f;
      for (std::size_t i = 10; i < 10 + h; ++i) sum += E[i];
      const float rr = sum / static_cast<float>(std::max<std::size_t>(h, 1));
      a = 0.5f + std::clamp(0.1f * (q - rr), -0.15f, 0.15f);
    }

    const float X = *std::min_element(r.begin(), r.end());
    const float W = *std::max_element(r.begin(), r.end());
    if (W - X <= 0.0f) continue;
    // Where the two models trade places inside the window, the boundary goes to
    // the most likely split (the excess of each side's score over the other's,
    // threshold 0). Only when one model wins everywhere, or after a silence,
    // does the energy-weighted mid-range threshold place it.
    const bool models_cross = X < 0.0f && W > 0.0f;
    const float U = models_cross && !after_silence ? 0.0f : X + a * (W - X);
    float S = 0.0f;
    for (const float x : r) S += x - U;
    float P = 0.0f;
    float best_score = -std::numeric_limits<float>::infinity();
    std::size_t best_k = 0;
    for (std::size_t k = 0; k <= v; ++k) {
      const float score = 2.0f * P - S;
      if (score > best_score) {
        best_score = score;
        best_k = k;
      }
      if (k < v) P += r[k] - U;
    }
    // The split refines the frame grid's boundary, it does not overrule it:
    // it moves the boundary at most half a frame shift from the grid's time.
    // Further out, the phones' models, trained mostly on a corpus's majority
    // voices, place boundaries where those voices put them: with the final
    // models of ten seeds, a rare voice's vowel -> nasal, weak fricative ->
    // vowel and vowel -> stop boundaries moved 5-15 ms the wrong way (0.28
    // point fewer of flite's boundaries within 20 ms of the reference than on
    // the grid); held to half a frame, both families gain (flite 0.59 and
    // 0.28 point within 10 and 20 ms, espeak-ng 0.12 and 0.05).
    const std::int64_t half_frame = s / 2;
    H[j] = std::clamp<std::int64_t>(lo + 5 + static_cast<std::int64_t>(std::min(best_k, v - 1)), b - half_frame,
                                    b + half_frame);
  }

  for (const auto& [j, t] : past_pause)
    if (t < H[j + 1]) H[j] = t;

  const auto to_u32 = [](std::int64_t t) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(t, 0, std::numeric_limits<std::uint32_t>::max()));
  };
  io::UtteranceIntervals out;
  out.id = record.id;
  out.frame_shift = 0.001f;
  out.phones.reserve(K);
  for (std::size_t k = 0; k < K; ++k) out.phones.push_back({phones[k].phone, to_u32(H[k]), to_u32(H[k + 1])});
  const auto remap = [&](std::uint32_t frame) {
    const std::int64_t t = std::int64_t{frame} * s;
    for (std::size_t i = 0; i <= K; ++i)
      if (B[i] == t) return to_u32(H[i]);
    return to_u32(H[K]);
  };
  out.words.reserve(record.words.size());
  for (const auto& w : record.words) out.words.push_back({w.word, w.pron, remap(w.start), remap(w.end)});
  return out;
}

}  // namespace

io::UtteranceIntervals refine_utterance(const io::UtteranceIntervals& record, const kaldi::AlignResult& alignment,
                                        std::span<const float> samples, std::span<const base::MatrixF> streams,
                                        const kaldi::TransitionModel& tm, const kaldi::AmDiagGmm& am,
                                        std::span<const std::uint32_t> silence_phones, std::size_t max_shift_ms,
                                        std::span<const PhoneKind> kinds) {
  return refine_with(
      record, alignment, samples, [&](std::int64_t t) { return features_at(streams, t); }, tm, am, silence_phones,
      max_shift_ms, kinds);
}

io::UtteranceIntervals refine_utterance(const io::UtteranceIntervals& record, const kaldi::AlignResult& alignment,
                                        std::span<const float> samples, MillisecondStreams& streams,
                                        const kaldi::TransitionModel& tm, const kaldi::AmDiagGmm& am,
                                        std::span<const std::uint32_t> silence_phones, std::size_t max_shift_ms,
                                        std::span<const PhoneKind> kinds) {
  return refine_with(
      record, alignment, samples, [&](std::int64_t t) { return streams.at(t); }, tm, am, silence_phones, max_shift_ms,
      kinds);
}

bool refinable(const kaldi::MfccOptions& mfcc) {
  return mfcc.frame_shift_ms == static_cast<float>(kRefineShiftMs) && mfcc.sample_rate == kRefineSampleRate;
}

RefineOutcome refine_boundaries(std::span<const std::optional<io::UtteranceIntervals>> intervals,
                                const RefineContext& ctx, const PassGuard& pass, const ProgressReporter* warnings) {
  RefineOutcome outcome;
  outcome.intervals.resize(intervals.size());
  if (!refinable(ctx.pipeline.mfcc)) {
    base::log::warn(
        kRefineLogTarget, "boundary refinement needs a 10 ms frame shift at 16 kHz; boundaries stay on the frame grid",
        {{"frame_shift_ms", ctx.pipeline.mfcc.frame_shift_ms}, {"sample_rate", ctx.pipeline.mfcc.sample_rate}});
    for (std::size_t i = 0; i < intervals.size(); ++i) {
      pass.tick(1);
      if (intervals[i] && i < ctx.slots.size() && ctx.slots[i]) outcome.intervals[i] = intervals[i];
    }
    return outcome;
  }
  const kaldi::Mfcc mfcc(ctx.pipeline.mfcc);
  std::vector<std::optional<std::string>> errors(intervals.size());
  const std::vector<std::size_t> order = base::longest_first(intervals.size(), [&](std::size_t i) -> std::uint64_t {
    return intervals[i] && !intervals[i]->phones.empty() ? intervals[i]->phones.back().end : 0;
  });
  base::parallel_for_each_index(order.size(), [&](std::size_t k) {
    base::check_interrupt();
    const std::size_t i = order[k];
    pass.tick(1);
    if (!intervals[i] || i >= ctx.slots.size() || !ctx.slots[i]) return;
    if (record_shift_ms(*intervals[i]) != kRefineShiftMs) {
      // A record from another pipeline: nothing here fits it; keep it as it is.
      outcome.intervals[i] = intervals[i];
      return;
    }
    const io::Utterance& utterance = base::at(ctx.corpus->utterances, i);
    audio::Audio audio;
    try {
      audio = (*ctx.audio)(i, utterance);
    } catch (const base::Error& e) {
      errors[i] = e.what();
      return;
    }
    if (ctx.landmarks_only) {
      outcome.intervals[i] = refine_with(
          *intervals[i], *ctx.slots[i], audio.samples, [](std::int64_t) { return std::span<const float>(); },
          *ctx.transition_model, *ctx.am, ctx.silence_phones, ctx.max_shift_ms, ctx.phone_kinds, true);
      return;
    }
    const std::size_t speaker = base::at(ctx.features->speaker_of, i);
    const base::MatrixF* transform =
        speaker < ctx.transforms.size() && ctx.transforms[speaker] ? &*ctx.transforms[speaker] : nullptr;
    // Stream 0 is the pass's own features of the utterance, already normalised.
    MillisecondStreams streams(mfcc, audio.samples, base::at(ctx.features->cmvn, speaker), ctx.pipeline, transform,
                               i < ctx.features->features.size() ? &ctx.features->features[i] : nullptr);
    outcome.intervals[i] = refine_utterance(*intervals[i], *ctx.slots[i], audio.samples, streams, *ctx.transition_model,
                                            *ctx.am, ctx.silence_phones, ctx.max_shift_ms, ctx.phone_kinds);
  });
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (!errors[i]) continue;
    const std::string text =
        "boundary refinement could not read the audio of utterance " + ctx.corpus->utterances[i].id + ": " + *errors[i];
    if (warnings)
      warnings->warn(text);
    else
      base::log::warn(kRefineLogTarget, text);
    outcome.audio_failures.emplace_back(i, *errors[i]);
  }
  return outcome;
}

}  // namespace lumra::align
