#include "align/levels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace lumra::align {
namespace {

using io::WordInterval;

// Base features whose column 0 holds `levels` in decibels (one unit each).
base::MatrixF levels_in_db(const std::vector<float>& levels) {
  base::MatrixF m(levels.size(), 3);
  for (std::size_t t = 0; t < levels.size(); ++t) m(t, 0) = levels[t];
  return m;
}

// An utterance of 100 frames: a pause (frames 0-29 at `pause` dB), three words
// at speech level (70 dB) with gaps at `gap` dB between them, a pause at the
// end.
std::vector<std::uint32_t> loud_after(float pause, float gap, double units_per_db = 1.0) {
  std::vector<float> levels(100, 70.0f);
  for (std::size_t t = 0; t < 30; ++t) levels[t] = pause;
  for (std::size_t t = 85; t < 100; ++t) levels[t] = pause;
  for (std::size_t t = 50; t < 54; ++t) levels[t] = gap;  // between words 0 and 1
  for (std::size_t t = 70; t < 73; ++t) levels[t] = gap;  // between words 1 and 2
  io::UtteranceIntervals intervals;
  intervals.words = {WordInterval{0, 0, 30, 50}, WordInterval{1, 0, 54, 70}, WordInterval{2, 0, 73, 85}};
  return words_before_loud_silences(intervals, levels_in_db(levels), units_per_db);
}

TEST(LoudSilences, GapsBetweenWordsAtTheLevelOfSpeech) {
  using W = std::vector<std::uint32_t>;
  // A gap 5 dB below the vowels is speech; one 40 dB below is a pause; the
  // utterance's edges are never a gap between words.
  EXPECT_EQ(loud_after(20.0f, 65.0f), (W{0, 1}));
  EXPECT_EQ(loud_after(20.0f, 30.0f), W{});
  // 15 dB below speech, but the recording's floor lies 40 dB lower: speech.
  EXPECT_EQ(loud_after(20.0f, 55.0f), (W{0, 1}));
  // 15 dB below speech at a noisy recording's floor: a pause.
  EXPECT_EQ(loud_after(55.0f, 55.0f), W{});
  // At half a unit per decibel the gap 15 units below speech lies 30 dB below.
  EXPECT_EQ(loud_after(20.0f, 55.0f, 0.5), W{});
  EXPECT_EQ(loud_after(20.0f, 65.0f, 0.5), (W{0, 1}));
  // Unknown units decide nothing.
  EXPECT_EQ(loud_after(20.0f, 65.0f, 0.0), W{});
}

// A word aligned into a quiet stretch beside its own sound: between two words
// at 70 dB, a gap of 10 frames at the pause's 20 dB followed by `loud` frames
// at `level` dB (the word's sound).
std::vector<std::uint32_t> half_quiet_gap(std::size_t loud, float level) {
  std::vector<float> levels(100, 70.0f);
  for (std::size_t t = 0; t < 30; ++t) levels[t] = 20.0f;
  for (std::size_t t = 50; t < 60; ++t) levels[t] = 20.0f;
  for (std::size_t t = 60; t < 60 + loud; ++t) levels[t] = level;
  for (std::size_t t = 85; t < 100; ++t) levels[t] = 20.0f;
  io::UtteranceIntervals intervals;
  intervals.words = {WordInterval{0, 0, 30, 50}, WordInterval{1, 0, static_cast<std::uint32_t>(60 + loud), 85}};
  return words_before_loud_silences(intervals, levels_in_db(levels), 1.0);
}

TEST(LoudSilences, AGapHalfQuietHalfAtFullLevel) {
  using W = std::vector<std::uint32_t>;
  // Half the gap at the vowels' level: its median is the pause's, but it
  // holds a word's sound.
  EXPECT_EQ(half_quiet_gap(10, 68.0f), W{0});
  EXPECT_EQ(half_quiet_gap(5, 61.0f), W{0});
  // Four frames at full level are a word's edge, not its sound; five frames
  // 15 dB below the loud ones are speech's level but not a vowel's.
  EXPECT_EQ(half_quiet_gap(4, 68.0f), W{});
  EXPECT_EQ(half_quiet_gap(5, 55.0f), W{});
}

TEST(LoudSilences, PausesGivenToSpeech) {
  // 100 frames: a pause of 20 frames at 20 dB, speech at 70 dB with a closure
  // of 10 frames at 25 dB (frames 50-59) and a pause of 15 frames at 20 dB
  // (frames 80-94).
  std::vector<float> levels(100, 70.0f);
  for (std::size_t t = 0; t < 20; ++t) levels[t] = 20.0f;
  for (std::size_t t = 50; t < 60; ++t) levels[t] = 25.0f;
  for (std::size_t t = 80; t < 95; ++t) levels[t] = 20.0f;
  const base::MatrixF features = levels_in_db(levels);
  struct Case {
    std::size_t speech_from;  // speech phones over [from, to), silence elsewhere
    std::size_t speech_to;
    std::size_t over_pauses;
  };
  for (const Case c : {
           Case{20, 80, 0},    // the closure is speech's own
           Case{20, 100, 15},  // the second pause given to the words
           Case{5, 80, 15},    // 15 frames of the first
           Case{6, 80, 0},     // 14 frames: a closure's length
           Case{0, 120, 35},   // both; flags beyond the frames count for nothing
       }) {
    std::vector<bool> speech(c.speech_to, false);
    for (std::size_t t = c.speech_from; t < c.speech_to; ++t) speech[t] = true;
    EXPECT_EQ(speech_over_pauses(features, speech, 1.0), c.over_pauses) << c.speech_from << "-" << c.speech_to;
  }
  EXPECT_EQ(speech_over_pauses(features, std::vector<bool>(100, true), 0.0), 0u);
  EXPECT_EQ(speech_over_pauses(base::MatrixF(), std::vector<bool>(100, true), 1.0), 0u);
}

TEST(LoudSilences, GapsThatTouchAndEmptyFeatures) {
  io::UtteranceIntervals intervals;
  intervals.words = {WordInterval{0, 0, 0, 5}, WordInterval{3, 0, 5, 9}, WordInterval{4, 0, 12, 20}};
  std::vector<float> levels(20, 70.0f);
  for (std::size_t t = 0; t < 5; ++t) levels[t] = 10.0f;
  // Words 0 and 3 touch; the gap after word 3 (skipped words between) is loud.
  EXPECT_EQ(words_before_loud_silences(intervals, levels_in_db(levels), 1.0), std::vector<std::uint32_t>{3});
  EXPECT_TRUE(words_before_loud_silences(intervals, base::MatrixF(), 1.0).empty());
}

}  // namespace
}  // namespace lumra::align
