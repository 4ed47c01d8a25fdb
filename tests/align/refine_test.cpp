#include "align/refine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>

#include "align/intervals.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "base/parallel.h"
#include "train/pipeline/toy_model.h"

namespace lumra::align {
namespace {

using io::PhoneInterval;
using io::WordInterval;

// Means of every state of each phone: silence 1, phone 2 at 0, phone 3 at 1,
// phone 4 at -1. Between phone 2 and phone 3 the log-likelihood ratio of a frame x is
// 0.5 - x.
const std::vector<float> kMeans = {1.0f, 0.0f, 1.0f, -1.0f};

// One utterance to refine: phones with their frame counts, a per-millisecond
// feature signal and per-sample audio.
struct Case {
  test::ToyModel toy;
  io::UtteranceIntervals record;
  kaldi::AlignResult alignment;
  std::vector<base::MatrixF> streams;
  std::vector<float> samples;
  std::vector<float> edge_means;  // the phones' states 0 and 2, when they differ from state 1
  std::vector<PhoneKind> kinds;   // per phone id

  explicit Case(const std::vector<std::pair<std::uint32_t, std::size_t>>& phones) {
    alignment = toy.align(phones);
    record.id = "u";
    record.frame_shift = 0.01f;
    std::uint32_t t = 0;
    for (const auto& [phone, n] : phones) {
      record.phones.push_back({phone, t, t + static_cast<std::uint32_t>(n)});
      record.words.push_back(
          {static_cast<std::uint32_t>(record.words.size()), 0, t, t + static_cast<std::uint32_t>(n)});
      t += static_cast<std::uint32_t>(n);
    }
    set_features([](std::int64_t) { return 0.0f; }, t * 10);
    samples.assign(std::size_t{t} * 160, 0.0f);
  }
  // Stream k row r holds x(10 r + k) for every time below `end_ms`.
  void set_features(const std::function<float(std::int64_t)>& x, std::int64_t end_ms) {
    streams.assign(kRefineStreams, base::MatrixF());
    for (std::size_t k = 0; k < kRefineStreams; ++k) {
      const std::int64_t rows = end_ms > std::int64_t(k) ? (end_ms - std::int64_t(k) + 9) / 10 : 0;
      streams[k] = base::MatrixF(static_cast<std::size_t>(rows), 1);
      for (std::int64_t r = 0; r < rows; ++r) streams[k](static_cast<std::size_t>(r), 0) = x(10 * r + std::int64_t(k));
    }
  }
  void set_step(std::int64_t t0) {
    set_features([t0](std::int64_t t) { return t < t0 ? 0.0f : 1.0f; }, std::int64_t(samples.size() / 16));
  }
  // Constant level `before` up to time `at_ms`, `after` from there.
  void set_audio(float before, float after, std::int64_t at_ms) {
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::int64_t(i) < 16 * at_ms ? before : after;
  }
  // The room (0.001) outside 200 .. 600 ms; inside, a sound at level `first`,
  // at `second` from `at_ms`.
  void set_sounds(float first, std::int64_t at_ms, float second) {
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = i < 16 * 200 || i >= 16 * 600 ? 0.001f : std::int64_t(i) < 16 * at_ms ? first : second;
  }
  // Sample i = f(its time in whole ms, its time in seconds, a uniform
  // noise sample in [-1, 1]).
  void set_samples(const std::function<float(std::int64_t, float, float)>& f) {
    std::mt19937 noise(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = f(static_cast<std::int64_t>(i / 16), static_cast<float>(i) / 16000.0f, uniform(noise));
  }
  io::UtteranceIntervals refine(std::size_t max_shift_ms = 30) const {
    const kaldi::AmDiagGmm am = toy.model(kMeans, edge_means);
    const std::vector<std::uint32_t> silence = {1};
    return refine_utterance(record, alignment, samples, streams, toy.tm, am, silence, max_shift_ms, kinds);
  }
};

// Two sounds of the given kinds, phones 2 and 3 (200 ms each), between two
// 200 ms silences; the models' ratio steps at `step_ms`.
Case two_sounds(PhoneKind first, PhoneKind second, std::int64_t step_ms) {
  Case c({{1, 20}, {2, 20}, {3, 20}, {1, 20}});
  c.kinds = {PhoneKind::kOther, PhoneKind::kOther, first, second};
  c.set_step(step_ms);
  return c;
}

// A sine of `hz` at time t (seconds).
float tone(float hz, float t) { return std::sin(2.0f * 3.14159265f * hz * t); }

TEST(RefineUtterance, OnePhoneBecomesMilliseconds) {
  const Case c({{2, 7}});
  const auto out = c.refine();
  EXPECT_EQ(out.id, "u");
  EXPECT_EQ(out.frame_shift, 0.001f);
  EXPECT_EQ(out.phones, (std::vector<PhoneInterval>{{2, 0, 70}}));
  EXPECT_EQ(out.words, (std::vector<WordInterval>{{0, 0, 0, 70}}));
}

// Neighbours of 200 ms each and a 30 ms shift: the window is b - 30 .. b + 30 and
// the boundary lands 5 ms after the place where the ratio changes sides, but
// at most half a frame (5 ms) from the grid's b = 200: a step further out
// takes it to 195 or 205 only. A ratio that is constant over the window
// leaves it.
TEST(RefineUtterance, RatioStepWithinTheWindow) {
  const struct {
    std::int64_t step_ms;
    bool falling;  // the ratio rises (phone 3 before phone 2) at the step
    std::uint32_t boundary;
  } cases[] = {{190, false, 195}, {193, false, 198}, {200, false, 205}, {171, false, 195}, {230, false, 205},
               {230, true, 195},  {170, false, 200}, {300, false, 200}, {100, false, 200}};
  for (const auto& k : cases) {
    Case c({{2, 20}, {3, 20}});
    const std::int64_t t0 = k.step_ms;
    const float before = k.falling ? 1.0f : 0.0f;
    c.set_features([&](std::int64_t t) { return t < t0 ? before : 1.0f - before; }, 400);
    const auto out = c.refine();
    EXPECT_EQ(out.phones, (std::vector<PhoneInterval>{{2, 0, k.boundary}, {3, k.boundary, 400}})) << k.step_ms;
    // Words that sat on the phone boundary move with it.
    EXPECT_EQ(out.words, (std::vector<WordInterval>{{0, 0, 0, k.boundary}, {1, 0, k.boundary, 400}})) << k.step_ms;
  }
}

// Each side is scored by the better of its phone's middle state and the state
// the alignment used next to the boundary. Phone 2's last state has mean 0.6,
// its middle 0; the features glide from 0 to 0.6 at 191 and reach phone 3's
// level 1 at 199. The glide is still phone 2 (its end state fits it better than
// phone 3), so the boundary follows the step at 199, not the end of phone 2's
// steady middle at 191, which a comparison of the middle states alone would pick.
TEST(RefineUtterance, EdgeStatesSpeakForTheirPhone) {
  Case c({{2, 20}, {3, 20}});
  c.set_features([](std::int64_t t) { return t < 191 ? 0.0f : (t < 199 ? 0.6f : 1.0f); }, 400);
  EXPECT_EQ(c.refine().phones.at(1).start, 196u);  // every state of a phone alike: the middle decides
  c.edge_means = {1.0f, 0.6f, 1.0f, -1.0f};
  EXPECT_EQ(c.refine().phones.at(1).start, 204u);
}

// A word takes the refined times of its first start and its last end; a
// boundary inside it moves its phones only.
TEST(RefineUtterance, WordsFollowTheirOuterPhoneBoundaries) {
  Case c({{1, 10}, {2, 20}, {3, 20}, {1, 10}});
  c.record.words = {{0, 0, 10, 50}};  // one word over phones 2 and 3, silence around it
  c.set_step(290);
  const auto out = c.refine();
  EXPECT_EQ(out.phones, (std::vector<PhoneInterval>{{1, 0, 100}, {2, 100, 295}, {3, 295, 500}, {1, 500, 600}}));
  EXPECT_EQ(out.words, (std::vector<WordInterval>{{0, 0, 100, 500}}));
  // The silence boundary before the word moves when its ratio changes sides
  // (silence mean 1, phone 2 mean 0: the ratio is x - 0.5).
  c.set_features([](std::int64_t t) { return t < 98 ? 1.0f : (t < 290 ? 0.0f : 1.0f); }, 600);
  const auto moved = c.refine();
  EXPECT_EQ(moved.phones.at(1).start, 103u);
  EXPECT_EQ(moved.words, (std::vector<WordInterval>{{0, 0, 103, 500}}));
}

// A 20 ms left phone limits the window on the left to 10 ms, a 10 ms right phone
// limits it on the right to 4 ms: the boundary at 70 can go to 65 .. 79 only,
// and where the models place it to 65 .. 75 (half a frame from the grid).
TEST(RefineUtterance, ShortNeighboursNarrowTheWindow) {
  const struct {
    std::int64_t step_ms;
    std::uint32_t boundary;
  } cases[] = {{61, 66}, {60, 70}, {50, 70}, {74, 75}, {75, 70}, {66, 71}};
  for (const auto& k : cases) {
    Case c({{4, 5}, {2, 2}, {3, 1}, {4, 5}});
    c.set_step(k.step_ms);
    const auto out = c.refine();
    ASSERT_EQ(out.phones.size(), 4u);
    EXPECT_EQ(out.phones[2].start, k.boundary) << k.step_ms;
    EXPECT_EQ(out.phones[1].end, k.boundary) << k.step_ms;
  }
}

// Where the models trade places inside the window the boundary goes to the
// most likely split, whatever the energy. Where one model wins everywhere, a
// louder right half raises the mid-range threshold and pulls the boundary left,
// except into a silence phone, which keeps the middle threshold.
TEST(RefineUtterance, EnergyThresholdAndSilence) {
  // The ratio 0.5 - x over the window 170 .. 230: x = offset + (t - 170) / 60.
  const auto boundary = [](std::uint32_t right_phone, bool louder, float offset) {
    Case c({{2, 20}, {right_phone, 20}});
    c.set_features([offset](std::int64_t t) { return offset + static_cast<float>(t - 170) / 60.0f; }, 400);
    if (louder) c.set_audio(0.01f, 0.02f, 200);
    return c.refine().phones.at(0).end;
  };
  // Crossing at x = 0.5, t = 200: the split lands 5 ms later, louder or not.
  const std::uint32_t crossing = boundary(3, false, 0.0f);
  EXPECT_TRUE(crossing == 205u || crossing == 206u) << crossing;
  EXPECT_EQ(boundary(3, true, 0.0f), crossing);
  // x from 0.6 to 1.6: phone 3's model wins everywhere, the middle of the range
  // is again at t = 200.
  const std::uint32_t flat = boundary(3, false, 0.6f);
  EXPECT_TRUE(flat == 205u || flat == 206u) << flat;
  EXPECT_LT(boundary(3, true, 0.6f), flat);
  EXPECT_EQ(boundary(1, true, 0.6f), flat);
}

// Next to a silence, a step of the energy inside the window puts the boundary
// at the step, whatever the model says: a tenfold (and more) rise after a
// silence, a threefold (and more) fall before one. Between two speech sounds it does not: a rise
// there is a stop's burst after its closure, a fall the closure's start, where
// the models decide. The models' ratio steps at 215 in every case.
TEST(RefineUtterance, EnergyStepsNextToSilence) {
  struct Step {
    std::uint32_t left, right;
    float before, after;  // the audio's level before and after 190 ms
    bool at_step;         // true: at the energy step; false: at the ratio's step
  };
  for (const Step& k : {Step{1, 3, 0.001f, 0.1f, true}, Step{2, 3, 0.001f, 0.1f, false}, Step{2, 1, 0.1f, 0.001f, true},
                        Step{2, 3, 0.1f, 0.001f, false}, Step{2, 1, 0.001f, 0.1f, false},
                        // A fourfold fall is enough for an end before a silence.
                        Step{2, 1, 0.1f, 0.05f, true}}) {
    Case c({{k.left, 20}, {k.right, 20}});
    c.set_step(215);
    c.set_audio(k.before, k.after, 190);
    const std::uint32_t at = c.refine().phones.at(0).end;
    const std::string what = std::to_string(k.left) + " -> " + std::to_string(k.right);
    if (k.at_step) {
      // The 5 ms windows of the energy take the louder side's level as soon
      // as they reach into it: a rise shows a little early, a fall late.
      EXPECT_GE(at, k.after > k.before ? 187u : 190u) << what;
      EXPECT_LE(at, k.after > k.before ? 190u : 194u) << what;
    } else {
      // The ratio's step at 215 puts the split at 220 (the 5 ms offset), held
      // to half a frame from the grid's 200.
      EXPECT_EQ(at, 205u) << what;
    }
  }
  {  // A fourfold rise is too little for a start after a silence.
    Case c({{1, 20}, {3, 20}});
    c.set_step(215);
    c.set_audio(0.05f, 0.1f, 190);
    const std::uint32_t at = c.refine().phones.at(0).end;
    EXPECT_TRUE(at < 187u || at > 190u) << at;
  }
  // A fall before a silence is found over the window's whole reach, down to
  // 25 ms before the frame grid's boundary at 200.
  Case c({{2, 20}, {1, 20}});
  c.set_step(215);
  c.set_audio(0.1f, 0.001f, 177);
  const std::uint32_t at = c.refine().phones.at(0).end;
  EXPECT_GE(at, 177u);
  EXPECT_LE(at, 181u);
}

// A gap of a few milliseconds between two words, which the frame grid can
// only give as a pause of three frames that starts early, in the sound before
// it: the end of that sound moves through the pause to the gap, and the
// pause shrinks to the gap. A gap past the reach (10 ms beyond the grid's
// pause), or after a stop, whose release makes falls of its own, leaves the
// boundary to the usual window.
TEST(RefineUtterance, SpeechEndsAtAGapThroughAShortPause) {
  for (const std::int64_t gap : {228, 236, 260, -228}) {
    Case c({{2, 20}, {1, 3}, {3, 20}});
    if (gap < 0) c.kinds = {PhoneKind::kOther, PhoneKind::kOther, PhoneKind::kStop, PhoneKind::kVowel};
    c.set_step(215);
    c.set_samples(
        [at = std::abs(gap)](std::int64_t t, float, float) { return t >= at && t < at + 10 ? 0.001f : 0.1f; });
    const auto out = c.refine();
    const std::uint32_t end = out.phones.at(0).end, start = out.phones.at(2).start;
    if (gap > 0 && gap < 245) {
      EXPECT_GE(end, gap) << gap;
      EXPECT_LE(end, gap + 4) << gap;
      EXPECT_GE(start, gap + 6) << gap;
      EXPECT_LE(start, gap + 12) << gap;
    } else {
      EXPECT_LE(end, 219u) << gap;  // within half the grid's pause
    }
    EXPECT_LT(end, start) << gap;
  }
}

// Where the models decide in the cases below, their ratio steps 15 ms off the
// frame grid's 400 ms: the split (the step plus the 5 ms offset) is held to
// half a frame from the grid, at 405 after it or 395 before it.
constexpr std::uint32_t kModelsAfter = 405;
constexpr std::uint32_t kModelsBefore = 395;

// A boundary `at` on the energy's step at `step_ms` (from 2 ms before it to
// 4 ms after, the reach of the 5 ms energy windows) when `on_step`, else where
// the models put it.
void expect_landmark_or_models(std::uint32_t at, bool on_step, std::uint32_t step_ms, std::uint32_t models_ms,
                               const char* name) {
  if (on_step) {
    EXPECT_GE(at, step_ms - 2) << name;
    EXPECT_LE(at, step_ms + 4) << name;
  } else {
    EXPECT_EQ(at, models_ms) << name;
  }
}

// Into a stop's closure after a vowel, a weak fricative, a nasal or an
// approximant, the fall of the energy above 1.5 kHz marks the closure's
// start, where the sound's formants end: whether the whole signal falls
// with it or a voice bar goes on below at the sound's level. With a fall of
// that energy under tenfold (after a vowel, twentyfold), or none (a murmur
// with nothing above 1.5 kHz), the models decide, though the whole band may
// fall; after a sibilant or a stop the end of their noise counts (see
// below). The audio: the room (0.001) outside 200 .. 600 ms, a 150 Hz voice
// (0.1) with formant energy at 2.5 kHz (0.05) from 200 ms, and from 380 ms
// the case's voice-bar and formant levels; the models' ratio steps at 415.
TEST(RefineUtterance, ClosureStartsWhereTheFormantsEnd) {
  using K = PhoneKind;
  const struct {
    const char* name;
    K before;  // phone 2's kind; phone 3 is a stop
    float voice_bar, formants;
    bool at_fall;
    float upper = 0.05f;  // phone 2's energy above 1.5 kHz
  } cases[] = {
      {"into a silent closure", K::kVowel, 0.001f, 0.0f, true},
      {"into a voice bar", K::kVowel, 0.1f, 0.0f, true},
      {"formants fall a hundredfold", K::kVowel, 0.1f, 0.005f, true},
      {"formants fall sixteenfold, after a vowel", K::kVowel, 0.1f, 0.0125f, false},
      {"formants fall sixteenfold, after a nasal", K::kNasal, 0.1f, 0.0125f, true},
      {"formants fall fourfold", K::kNasal, 0.1f, 0.025f, false},
      {"after a weak fricative", K::kFricative, 0.001f, 0.0f, true},
      {"after a nasal, into a voice bar", K::kNasal, 0.1f, 0.0f, true},
      {"after an approximant", K::kOther, 0.001f, 0.0f, true},
      {"after a murmur with nothing above 1.5 kHz, into a voice bar", K::kNasal, 0.1f, 0.0f, false, 0.0f},
  };
  constexpr float kTwoPi = 6.2831853f;
  for (const auto& k : cases) {
    Case c({{1, 20}, {2, 20}, {3, 20}, {1, 20}});
    c.record.words.erase(c.record.words.begin());
    c.record.words.pop_back();
    c.kinds = {K::kOther, K::kOther, k.before, K::kStop};
    c.set_step(415);
    c.set_samples([&](std::int64_t ms, float s, float) {
      if (ms < 200 || ms >= 600) return 0.001f;
      const bool closed = ms >= 380;
      return (closed ? k.voice_bar : 0.1f) * std::sin(kTwoPi * 150.0f * s) +
             (closed ? k.formants : k.upper) * std::sin(kTwoPi * 2500.0f * s);
    });
    expect_landmark_or_models(c.refine().phones.at(1).end, k.at_fall, 380, kModelsAfter, k.name);
  }
  // Without kinds, no fall counts.
  Case c({{1, 20}, {2, 20}, {3, 20}, {1, 20}});
  c.set_step(415);
  c.set_audio(0.1f, 0.001f, 380);
  EXPECT_EQ(c.refine().phones.at(1).end, kModelsAfter);
}

// Into a voiceless closure after a nasal, an approximant or a weak fricative
// the closure starts where the whole band falls tenfold: such a closure has
// no voice bar, and the sound before it stops there, though the energy above
// 1.5 kHz may have faded before (a murmur carries little there). After a
// vowel, or into a voiced closure, the fall above 1.5 kHz stays. The audio:
// a 150 Hz voice (0.1) from 200 ms with energy at 2.5 kHz (0.05) up to 380,
// the voice alone up to 400, then the room (0.001); the models' ratio steps
// at 415.
TEST(RefineUtterance, VoicelessClosureStartsWhereTheWholeBandFalls) {
  using K = PhoneKind;
  const struct {
    K before, after;
    std::uint32_t at;
  } cases[] = {
      {K::kNasal, K::kVoicelessStop, 400},     {K::kOther, K::kVoicelessAffricate, 400},
      {K::kFricative, K::kVoicelessStop, 400}, {K::kNasal, K::kStop, 380},
      {K::kVowel, K::kVoicelessStop, 380},
  };
  constexpr float kTwoPi = 6.2831853f;
  for (const auto& k : cases) {
    Case c({{1, 20}, {2, 20}, {3, 20}, {1, 20}});
    c.record.words.erase(c.record.words.begin());
    c.record.words.pop_back();
    c.kinds = {K::kOther, K::kOther, k.before, k.after};
    c.set_step(415);
    c.set_samples([](std::int64_t ms, float s, float) {
      if (ms < 200 || ms >= 400) return 0.001f;
      return 0.1f * std::sin(kTwoPi * 150.0f * s) + (ms < 380 ? 0.05f : 0.0f) * std::sin(kTwoPi * 2500.0f * s);
    });
    const std::string name =
        std::to_string(static_cast<int>(k.before)) + " -> " + std::to_string(static_cast<int>(k.after));
    expect_landmark_or_models(c.refine().phones.at(1).end, true, k.at, 0, name.c_str());
  }
}

// After a weak fricative a tenfold rise of the energy marks a vowel's start;
// after a sibilant, before a sound that is not a vowel, or with a rise under
// tenfold, the models decide. The audio: the fricative at 0.01 from 200 ms,
// the case's level from 410; the models' ratio steps at 385.
TEST(RefineUtterance, VowelStartsWhereTheEnergyRisesAfterAWeakFricative) {
  using K = PhoneKind;
  const struct {
    const char* name;
    K before;  // phone 2's kind
    K after;   // phone 3's kind
    float level;
    bool at_rise;
  } cases[] = {
      {"after a weak fricative", K::kFricative, K::kVowel, 0.1f, true},
      {"after a sibilant", K::kSibilant, K::kVowel, 0.1f, false},
      {"before a nasal", K::kFricative, K::kNasal, 0.1f, false},
      {"threefold", K::kFricative, K::kVowel, 0.017f, false},
  };
  for (const auto& k : cases) {
    Case c = two_sounds(k.before, k.after, 385);
    c.set_sounds(0.01f, 410, k.level);
    expect_landmark_or_models(c.refine().phones.at(2).start, k.at_rise, 410, kModelsBefore, k.name);
  }
}

// After a voiced weak fricative whose voicing holds the whole band up, a
// vowel starts where the energy above 1.5 kHz rises tenfold, as its formants
// come in. The audio: the fricative (a 150 Hz voice bar at 0.05, and faint
// noise at 0.002) from 200 ms, the vowel (the voice bar and a 2500 Hz tone at
// the case's level) from 410; the models' ratio steps at 385. Without such a
// rise the models decide.
TEST(RefineUtterance, VowelStartsWhereItsFormantsComeInAfterAVoicedFricative) {
  for (const auto& [upper, at_rise] : {std::pair{0.05f, true}, std::pair{0.003f, false}}) {
    Case c = two_sounds(PhoneKind::kFricative, PhoneKind::kVowel, 385);
    c.set_samples([u = upper](std::int64_t ms, float t, float n) {
      if (ms < 200 || ms >= 600) return 0.001f * n;
      if (ms < 410) return 0.05f * tone(150.0f, t) + 0.002f * n;
      return 0.05f * tone(150.0f, t) + u * tone(2500.0f, t) + 0.002f * n;
    });
    expect_landmark_or_models(c.refine().phones.at(2).start, at_rise, 410, kModelsBefore,
                              at_rise ? "formants" : "no formants");
  }
}

// After a sibilant or an affricate a vowel starts where the noise above 5 kHz
// falls tenfold, though over the whole band the energy rises there; with the
// vowel as noisy up there as the sibilant, or with a faint stretch between
// the noise's end and the voice (the whole band falls there), the models
// decide. The audio: the sibilant, uniform noise at 0.05, from 200 ms; the
// vowel, a 500 Hz tone at 0.1 (or the same noise again, louder), from 395,
// or from 413 after the faint stretch (a 500 Hz tone at 0.003, or at 0.025
// before a vowel at 0.2: the whole band falls less than threefold into it,
// but rises tenfold out of it); the models' ratio steps at 415. A vowel
// whose first periods are weak (0.1 up to 400, then 0.5) rises right at the
// noise's end, not out of a stretch after it: there the noise's end holds.
// The energy windows' lag behind the noise's end is taken back: the vowel
// starts within a millisecond of it.
TEST(RefineUtterance, VowelStartsWhereASibilantsNoiseEnds) {
  using K = PhoneKind;
  const struct {
    const char* name;
    K before;
    bool noisy_vowel, faint_stretch;
    float stretch = 0.003f, voice = 0.1f;  // the tone's level in the stretch, then in the vowel
    float grown = 0.0f;                    // the vowel's level from 400 ms, when it grows
  } cases[] = {
      {"sibilant", K::kSibilant, false, false},
      {"affricate", K::kVoicelessAffricate, false, false},
      {"noisy vowel", K::kSibilant, true, false},
      {"faint stretch", K::kSibilant, false, true},
      {"affricate, faint stretch", K::kVoicelessAffricate, false, true},
      {"stretch under a threefold fall, then a loud voice", K::kSibilant, false, true, 0.025f, 0.2f},
      {"vowel growing fivefold 5 ms after the noise's end", K::kSibilant, false, false, 0.003f, 0.1f, 0.5f},
  };
  for (const auto& k : cases) {
    Case c = two_sounds(k.before, K::kVowel, 415);
    c.set_samples([&k](std::int64_t ms, float t, float n) {
      if (ms < 200 || ms >= 600) return 0.001f * n;
      if (ms < 395 || k.noisy_vowel) return (ms < 395 ? 0.05f : 0.1f) * n;
      if (k.grown > 0.0f && ms >= 400) return k.grown * tone(500.0f, t);
      return (k.faint_stretch && ms < 413 ? k.stretch : k.voice) * tone(500.0f, t);
    });
    const std::uint32_t start = c.refine().phones.at(2).start;
    const bool at_noise_end = !k.noisy_vowel && !k.faint_stretch;
    expect_landmark_or_models(start, at_noise_end, 395, kModelsAfter, k.name);
    if (at_noise_end) {
      EXPECT_LE(start, 396u) << k.name;
    }
  }
}

// After a stop a vowel starts where the release's noise above 5 kHz falls
// tenfold, though a voice bar under the burst holds most of the energy low
// (where a sibilant's rule would not take it). The audio: a voice bar (a
// 150 Hz tone at 0.05) from 200 ms; a burst of uniform noise at 0.03 over it
// from 380; the vowel, a 500 Hz tone at 0.1, from 395; the models' ratio
// steps at 415. Where the "burst" is a click (2 ms) the noise does not last
// and the models decide; where the vowel is silence instead (a pause) the
// whole band falls and the models decide too.
TEST(RefineUtterance, VowelStartsWhereAStopsReleaseEnds) {
  using K = PhoneKind;
  const struct {
    const char* name;
    K before;
    std::int64_t burst_ms;
    float vowel;
    bool at_fall;
  } cases[] = {
      {"stop", K::kStop, 15, 0.1f, true},
      {"voiceless stop", K::kVoicelessStop, 15, 0.1f, true},
      {"sibilant's rule", K::kSibilant, 15, 0.1f, false},
      {"click", K::kStop, 2, 0.1f, false},
      {"no vowel", K::kStop, 15, 0.0f, false},
  };
  for (const auto& k : cases) {
    Case c = two_sounds(k.before, K::kVowel, 415);
    c.set_samples([&k](std::int64_t ms, float t, float n) {
      if (ms < 200 || ms >= 600) return 0.001f * n;
      if (ms < 395) return 0.05f * tone(150.0f, t) + (ms >= 395 - k.burst_ms ? 0.03f * n : 0.0f);
      return k.vowel * tone(500.0f, t) + 0.001f * n;
    });
    expect_landmark_or_models(c.refine().phones.at(2).start, k.at_fall, 395, kModelsAfter, k.name);
  }
}

// After a stop's or an affricate's release, or a sibilant's noise, the next
// stop's closure starts where the noise above 5 kHz falls tenfold. The audio:
// a voice bar (a 150 Hz tone at 0.05) from 200 ms, the noise (uniform, 0.03)
// over it for the case's length before 395, then the closure: the room
// (0.001), or the voice bar running on as a murmur, which holds the whole
// band up (where a sibilant's fall to the room's level is not found); the
// models' ratio steps at 415. A click's noise does not last, a stop with no
// release has no noise, and before a sound without a closure the rule does
// not hold: the models decide.
TEST(RefineUtterance, ClosureStartsWhereANoiseEnds) {
  using K = PhoneKind;
  const struct {
    const char* name;
    K before, after;
    std::int64_t noise_ms;
    bool murmur;
    bool at_fall;
  } cases[] = {
      {"stop", K::kStop, K::kStop, 25, false, true},
      {"voiceless stops", K::kVoicelessStop, K::kVoicelessStop, 25, false, true},
      {"affricate", K::kAffricate, K::kStop, 25, false, true},
      {"into an affricate", K::kStop, K::kAffricate, 25, false, true},
      {"sibilant into a murmur", K::kSibilant, K::kStop, 195, true, true},
      {"stop into a murmur", K::kStop, K::kStop, 25, true, true},
      {"click", K::kStop, K::kStop, 2, false, false},
      {"no release", K::kStop, K::kStop, 0, false, false},
      {"into a nasal", K::kStop, K::kNasal, 25, false, false},
  };
  for (const auto& k : cases) {
    Case c = two_sounds(k.before, k.after, 415);
    c.set_samples([&k](std::int64_t ms, float t, float n) {
      if (ms < 200 || ms >= 600 || (ms >= 395 && !k.murmur)) return 0.001f * n;
      return 0.05f * tone(150.0f, t) + (ms < 395 && ms >= 395 - k.noise_ms ? 0.03f * n : 0.0f);
    });
    expect_landmark_or_models(c.refine().phones.at(2).start, k.at_fall, 395, kModelsAfter, k.name);
  }
}

// After a vowel a nasal starts where the energy above 1.5 kHz falls tenfold,
// though over the whole band the murmur is nearly as loud. The audio: the
// vowel (tones at 500 and 2500 Hz, 0.05 each) from 200 ms, the nasal (a
// 250 Hz tone at 0.07, and the 2500 Hz one at the case's level) from 395; the
// models' ratio steps at 415. A fourfold fall, or a sound that is not a
// nasal, leaves it to the models.
TEST(RefineUtterance, NasalStartsWhereTheMouthCloses) {
  using K = PhoneKind;
  const struct {
    const char* name;
    K after;
    float upper;  // the 2500 Hz tone's level in the nasal
    bool at_fall;
  } cases[] = {
      {"nasal", K::kNasal, 0.0f, true},
      {"fourfold", K::kNasal, 0.025f, false},
      {"not a nasal", K::kOther, 0.0f, false},
  };
  for (const auto& k : cases) {
    Case c = two_sounds(K::kVowel, k.after, 415);
    c.set_samples([&k](std::int64_t ms, float t, float) {
      if (ms < 200 || ms >= 600) return 0.0f;
      if (ms < 395) return 0.05f * (tone(500.0f, t) + tone(2500.0f, t));
      return 0.07f * tone(250.0f, t) + k.upper * tone(2500.0f, t);
    });
    expect_landmark_or_models(c.refine().phones.at(2).start, k.at_fall, 395, kModelsAfter, k.name);
  }
}

TEST(RefineUtterance, BoundariesThatStayOnTheGrid) {
  {  // features end inside the window: the ratio is not finite there
    Case c({{2, 20}, {3, 20}});
    c.set_features([](std::int64_t t) { return t < 190 ? 0.0f : 1.0f; }, 215);
    EXPECT_EQ(c.refine().phones.at(1).start, 200u);
  }
  {  // the boundary's frame lies beyond the alignment
    Case c({{2, 20}, {3, 20}});
    c.set_step(190);
    c.alignment.alignment.resize(20);
    EXPECT_EQ(c.refine().phones.at(1).start, 200u);
  }
  {  // a window under 2 ms
    Case c({{2, 20}, {3, 20}});
    c.set_step(200);
    EXPECT_EQ(c.refine(0).phones.at(1).start, 200u);
    EXPECT_EQ(c.refine(1).phones.at(1).start, 205u);  // window 199 .. 201
  }
}

// Random utterances: boundaries keep their order, every phone at least 1 ms, the
// ends fixed, every boundary on its frame-grid time or inside its window (5 ms
// later), and words on phone boundaries.
TEST(RefineUtterance, PropertiesOnRandomUtterances) {
  std::mt19937 gen(7);
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<std::pair<std::uint32_t, std::size_t>> phones;
    const std::size_t k = 1 + gen() % 12;
    for (std::size_t i = 0; i < k; ++i) phones.emplace_back(1 + gen() % 4, 1 + gen() % (gen() % 2 ? 4 : 40));
    Case c(phones);
    std::vector<float> walk;
    float x = 0.0f;
    for (std::size_t t = 0; t < c.samples.size() / 16; ++t) walk.push_back(x += float(int(gen() % 201) - 100) / 100.0f);
    const std::int64_t end = std::int64_t(walk.size()) - std::int64_t(gen() % 30);
    c.set_features([&](std::int64_t t) { return walk[std::size_t(t)]; }, end);
    float level = 0.01f;
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
      if (i % 800 == 0) level = float(1 + gen() % 1000) / 1000.0f;
      c.samples[i] = (gen() % 2 ? level : -level) * float(gen() % 100) / 100.0f;
    }
    const std::size_t max_shift = 1 + gen() % 40;
    const auto out = c.refine(max_shift);
    ASSERT_EQ(out.phones.size(), k);
    EXPECT_EQ(out.phones.front().start, 0u);
    EXPECT_EQ(out.phones.back().end, c.record.phones.back().end * 10);
    for (std::size_t j = 0; j < k; ++j) {
      EXPECT_EQ(out.phones[j].phone, c.record.phones[j].phone);
      EXPECT_GE(out.phones[j].end, out.phones[j].start + 1) << trial;
      if (j + 1 < k) {
        EXPECT_EQ(out.phones[j].end, out.phones[j + 1].start);
      }
      if (j == 0) continue;
      const std::int64_t b = c.record.phones[j].start * 10;
      const std::int64_t left = b - c.record.phones[j - 1].start * 10;
      const std::int64_t right = c.record.phones[j].end * 10 - b;
      const std::int64_t ml = std::min<std::int64_t>(left / 2, std::int64_t(max_shift));
      const std::int64_t mr = std::min<std::int64_t>((right - 1) / 2, std::int64_t(max_shift));
      // The end of speech before a pause may move through it, to 10 ms past it.
      const bool into_pause = c.record.phones[j].phone == 1 && c.record.phones[j - 1].phone != 1 && j + 1 < k;
      const std::int64_t reach = into_pause ? std::max(mr, std::min(right, std::int64_t(max_shift)) + 10) : mr;
      const std::int64_t h = out.phones[j].start;
      EXPECT_TRUE(h == b || (h >= b - ml + 5 && h <= b + reach + 5)) << trial << " boundary " << j << " at " << h;
    }
    ASSERT_EQ(out.words.size(), k);
    for (std::size_t j = 0; j < k; ++j) {
      EXPECT_EQ(out.words[j].start, out.phones[j].start);
      EXPECT_EQ(out.words[j].end, out.phones[j].end);
    }
  }
}

// Streams computed where they are read equal the whole-utterance streams bit
// for bit, whatever the order of the reads: with deltas, with splicing through
// an LDA matrix and a speaker transform (symmetric and lopsided context), and
// with dither, and with stream 0 read from the pass's own features. Rows far
// from every read are never computed.
TEST(MillisecondStreams, RowsEqualTheWholeStreams) {
  std::mt19937 gen(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  // 2.345 s: a chirp over low noise, on the 16-bit grid.
  std::vector<float> samples(37520);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double x = 0.3 * std::sin(2.0 * 3.14159265358979 * (200.0 * t + 900.0 * t * t)) + 0.003 * normal(gen);
    samples[i] = std::round(static_cast<float>(x) * 32768.0f) / 32768.0f;
  }
  kaldi::CmvnStats cmvn = kaldi::CmvnStats::zeros(13);
  cmvn.count = 250.0;
  for (double& v : cmvn.sum) v = 250.0 * normal(gen);
  auto random_matrix = [&](std::size_t rows, std::size_t cols) {
    base::MatrixF m(rows, cols);
    for (float& v : m.vec()) v = 0.2f * normal(gen);
    return m;
  };
  const base::MatrixF lda = random_matrix(40, 13 * 7);
  const base::MatrixF lopsided_lda = random_matrix(40, 13 * 7);
  const base::MatrixF fmllr = random_matrix(40, 41);

  struct StreamCase {
    const char* name;
    RefinePipeline pipeline;
    const base::MatrixF* transform;
  };
  RefinePipeline deltas;
  RefinePipeline spliced;
  spliced.lda = &lda;
  RefinePipeline lopsided;
  lopsided.splice_left = 1;
  lopsided.splice_right = 5;
  lopsided.lda = &lopsided_lda;
  RefinePipeline dithered = spliced;
  dithered.mfcc.dither = 1.0f;
  const StreamCase cases[] = {{"deltas", deltas, nullptr},
                              {"lda", spliced, nullptr},
                              {"lda+fmllr", spliced, &fmllr},
                              {"lopsided lda+fmllr", lopsided, &fmllr},
                              {"dither", dithered, &fmllr}};
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto whole = millisecond_streams(samples, cmvn, c.pipeline, c.transform);
    const kaldi::Mfcc mfcc(c.pipeline.mfcc);
    {
      // One window in the middle: only the rows around it.
      MillisecondStreams streams(mfcc, samples, cmvn, c.pipeline, c.transform);
      for (std::int64_t t = 1170; t <= 1230; ++t) ASSERT_FALSE(streams.at(t).empty());
      EXPECT_LE(streams.computed_rows(), 10u * 16u);
    }
    // Every row, read in a shuffled order, and the rows beyond each stream;
    // stream 0 computed, taken from the pass's own features, and computed again
    // when the given features do not have its shape.
    base::MatrixF own = mfcc.compute(samples);
    kaldi::apply_cmvn(own, cmvn);
    const base::MatrixF short_own(own.view().row_range(0, own.rows() - 1));
    const base::MatrixF* bases[] = {nullptr, &own, &short_own};
    for (const base::MatrixF* given : bases) {
      MillisecondStreams streams(mfcc, samples, cmvn, c.pipeline, c.transform, given);
      std::vector<std::int64_t> times(2400);
      std::iota(times.begin(), times.end(), std::int64_t{-5});
      std::shuffle(times.begin(), times.end(), gen);
      for (const std::int64_t t : times) {
        const std::span<const float> row = streams.at(t);
        const std::size_t k = static_cast<std::size_t>(((t % 10) + 10) % 10);
        const std::int64_t r = t / 10;
        if (t < 0 || static_cast<std::size_t>(r) >= whole[k].rows()) {
          EXPECT_TRUE(row.empty()) << t;
          continue;
        }
        ASSERT_EQ(row.size(), whole[k].cols()) << t;
        ASSERT_EQ(std::memcmp(row.data(), whole[k].row(static_cast<std::size_t>(r)).data(), row.size_bytes()), 0)
            << "row at " << t << " ms";
      }
      for (std::size_t k = 0; k < kRefineStreams; ++k) EXPECT_EQ(streams.rows(k), whole[k].rows());
    }
  }
}

// Utterances of two toy phones (10 frames each) named `ids`, with their
// alignments, their records on the 10 ms grid, one speaker's unit statistics
// and a refinement context over them that reads its audio from `audio`.
struct RefineCorpus {
  const test::ToyModel toy;
  const kaldi::AmDiagGmm am = toy.model(kMeans);
  io::Corpus corpus;
  std::vector<AlignmentSlot> slots;
  std::vector<std::optional<io::UtteranceIntervals>> records;
  CorpusFeatures features;

  explicit RefineCorpus(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      io::Utterance u;
      u.id = id;
      corpus.utterances.push_back(u);
      slots.push_back(toy.align({{2, 10}, {3, 10}}));
      records.push_back(alignment_to_phone_intervals(toy.tm, *slots.back(),
                                                     std::vector<std::vector<std::vector<std::uint32_t>>>{}, 0.01f));
    }
    features.speaker_of.assign(ids.size(), 0);
    features.cmvn = {kaldi::CmvnStats::zeros(13)};
    features.cmvn[0].count = 1.0;
  }

  RefineContext context(const AudioSource& audio) const {
    RefineContext ctx;
    ctx.slots = slots;
    ctx.audio = &audio;
    ctx.corpus = &corpus;
    ctx.features = &features;
    ctx.transition_model = &toy.tm;
    ctx.am = &am;
    return ctx;
  }
};

// The context form: audio errors counted and warned by name, absent records and
// slots absent, one tick per entry, and a frame shift other than 10 ms refused.
TEST(RefineBoundaries, AudioErrorsAbsentEntriesAndOtherFrameShifts) {
  RefineCorpus c({"s/a", "s/b", "s/c", "s/d"});
  c.slots[2].reset();
  c.records[3].reset();
  const auto& records = c.records;
  const AudioSource audio = [](std::size_t i, const io::Utterance&) -> audio::Audio {
    if (i == 1) throw base::Error("no such file").add_context("reading audio for utterance s/b");
    return audio::Audio{std::vector<float>(3200, 0.0f), 16000};
  };
  RefineContext ctx = c.context(audio);

  const ProgressReporter reporter(ProgressOptions{.quiet = true, .no_terminal = true});
  {
    base::log::CaptureLog log;
    const PassGuard pass = reporter.begin_pass("refine", 4, 0);
    const RefineOutcome out = refine_boundaries(records, ctx, pass, &reporter);
    EXPECT_EQ(pass.ticks(), 4u);
    ASSERT_EQ(out.intervals.size(), 4u);
    ASSERT_TRUE(out.intervals[0]);
    EXPECT_EQ(out.intervals[0]->frame_shift, 0.001f);
    // The 39-dimensional streams do not fit the toy model: the ratio is never
    // finite and the boundary stays on the grid.
    EXPECT_EQ(out.intervals[0]->phones, (std::vector<PhoneInterval>{{2, 0, 100}, {3, 100, 200}}));
    EXPECT_FALSE(out.intervals[1]);
    EXPECT_FALSE(out.intervals[2]);
    EXPECT_FALSE(out.intervals[3]);
    ASSERT_EQ(out.audio_failures.size(), 1u);
    EXPECT_EQ(out.audio_failures[0].first, 1u);
    std::vector<std::string> warnings;
    for (const auto& e : log.events())
      if (e.level == base::log::Level::Warn) warnings.push_back(e.message);
    EXPECT_EQ(warnings, (std::vector<std::string>{"boundary refinement could not read the audio of utterance s/b: "
                                                  "reading audio for utterance s/b: no such file"}));
  }
  {
    ctx.pipeline.mfcc.frame_shift_ms = 20.0f;
    base::log::CaptureLog log(base::log::Filter::parse("warn"));
    const PassGuard pass = reporter.begin_pass("refine", 4, 0);
    const RefineOutcome out = refine_boundaries(records, ctx, pass, &reporter);
    EXPECT_EQ(pass.ticks(), 4u);
    ASSERT_TRUE(out.intervals[0]);
    EXPECT_EQ(*out.intervals[0], *records[0]);  // unchanged, still in frames
    EXPECT_TRUE(out.audio_failures.empty());
    ASSERT_EQ(log.events().size(), 1u);
    EXPECT_EQ(log.events()[0].message,
              "boundary refinement needs a 10 ms frame shift at 16 kHz; boundaries stay on the frame grid");
  }
}

// With landmarks only, no streams are made and the models are not compared:
// the closure's start still moves to the energy's fall, where the full
// refinement (whose 39-dimensional streams do not fit the toy model) leaves
// it; a boundary without a landmark stays.
TEST(RefineBoundaries, LandmarksOnly) {
  RefineCorpus c({"s/a", "s/b"});
  const AudioSource audio = [](std::size_t i, const io::Utterance&) {
    // A vowel with formant energy at 2.5 kHz; in the first utterance a
    // closure from 85 ms.
    std::vector<float> samples(3200);
    for (std::size_t k = 0; k < samples.size(); ++k)
      samples[k] = i == 0 && k >= 16 * 85 ? 0.001f : 0.1f * std::sin(6.2831853f * 2500.0f * float(k) / 16000.0f);
    return audio::Audio{std::move(samples), 16000};
  };
  const std::vector<PhoneKind> kinds{PhoneKind::kOther, PhoneKind::kOther, PhoneKind::kVowel, PhoneKind::kStop};
  RefineContext ctx = c.context(audio);
  ctx.phone_kinds = kinds;
  const ProgressReporter reporter(ProgressOptions{.quiet = true, .no_terminal = true});
  for (const bool only : {false, true}) {
    ctx.landmarks_only = only;
    const PassGuard pass = reporter.begin_pass("refine", 2, 0);
    const RefineOutcome out = refine_boundaries(c.records, ctx, pass, &reporter);
    ASSERT_TRUE(out.intervals[0] && out.intervals[1]);
    const std::uint32_t closure = out.intervals[0]->phones.at(1).start;
    if (only)
      expect_landmark_or_models(closure, true, 85, 100, "landmarks only");
    else
      EXPECT_EQ(closure, 100u);
    EXPECT_EQ(out.intervals[1]->phones.at(1).start, 100u);
  }
}

// A Ctrl-C during refinement stops it before the next utterance: on one thread
// the audio of no further utterance is read, and nothing is returned.
TEST(RefineBoundaries, InterruptStopsBeforeTheNextUtterance) {
  constexpr std::size_t kCount = 6;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kCount; ++i) ids.push_back("s/" + std::to_string(i));
  const RefineCorpus c(ids);
  std::size_t reads = 0;
  const AudioSource audio = [&](std::size_t, const io::Utterance&) {
    if (++reads == 2) base::request_interrupt();
    return audio::Audio{std::vector<float>(3200, 0.0f), 16000};
  };
  const RefineContext ctx = c.context(audio);
  const base::ThreadLimit one(1);
  const ProgressReporter reporter(ProgressOptions{.quiet = true, .no_terminal = true});
  const PassGuard pass = reporter.begin_pass("refine", kCount, 0);
  EXPECT_THROW(refine_boundaries(c.records, ctx, pass, &reporter), base::Interrupted);
  base::clear_interrupt();
  EXPECT_EQ(reads, 2u);
}

}  // namespace
}  // namespace lumra::align
