/*
 * Reads a level for every frame from column 0 of the base features and compares it against
 * percentile-based thresholds of the same utterance. level_units_per_db converts decibels into
 * that column's units. level_at_tenths and sounding_floor turn the levels into thresholds.
 * words_before_loud_silences applies them to the gaps between aligned words, and
 * speech_over_pauses applies them to the frames an alignment gives to speech.
 * is_silence_transition tells silence transitions from speech ones.
 */
#include "align/levels.h"

#include <algorithm>
#include <cmath>

namespace lumra::align {

double level_units_per_db(const kaldi::MfccOptions& mfcc) {
  // c0 of the orthonormal DCT is the sum of the log mel energies over the
  // square root of their number; the log energy is in nepers.
  const double nepers_per_db = std::log(10.0) / 10.0;
  // A decibel is ln(10)/10 ≈ 0.230 nepers of log energy; c0 sums num_mel_bins log energies over
  // their square root, so one decibel in every bin moves it sqrt(bins) times as far, e.g. 23 bins
  // give about 1.10 units per dB. A bin count of 0 counts as 1.
  return mfcc.use_energy
             ? nepers_per_db
             : nepers_per_db * std::sqrt(static_cast<double>(std::max<std::uint32_t>(mfcc.num_mel_bins, 1)));
}

std::vector<float> frame_levels(const base::MatrixF& base_features) {
  if (base_features.cols() == 0) return {};
  std::vector<float> level(base_features.rows());
  for (std::size_t t = 0; t < level.size(); ++t) level[t] = base_features(t, 0);
  return level;
}

float level_at_tenths(std::vector<float> levels, std::size_t tenths) {
  // The index truncates: with 11 levels, tenths 1 and 9 pick indices 1 and 9; with 5 levels,
  // tenths 9 picks index 3. The vector is taken by value because nth_element reorders it.
  const auto at = levels.begin() + static_cast<std::ptrdiff_t>((levels.size() - 1) * tenths / 10);
  std::nth_element(levels.begin(), at, levels.end());
  return *at;
}

double sounding_floor(const std::vector<float>& levels, double units_per_db, double above_quiet_db,
                      double below_loud_db) {
  // The larger threshold wins: with one unit per dB, 12 and 20 dB, percentiles -40 and 0 give
  // max(-28, -20) = -20, while percentiles -5 and 0 give max(7, -20) = 7.
  return std::max(static_cast<double>(level_at_tenths(levels, 1)) + above_quiet_db * units_per_db,
                  static_cast<double>(level_at_tenths(levels, 9)) - below_loud_db * units_per_db);
}

std::vector<std::uint32_t> words_before_loud_silences(const io::UtteranceIntervals& intervals,
                                                      const base::MatrixF& base_features, double units_per_db) {
  std::vector<std::uint32_t> out;
  const std::vector<float> level = frame_levels(base_features);
  // The negated comparison also rejects a NaN unit.
  if (level.empty() || !(units_per_db > 0.0)) return out;
  const double floor = sounding_floor(level, units_per_db, kSoundingAboveDb, kSilenceSpeechLevelDb);
  // The vowel-level threshold never falls below the floor: a 90th percentile of 0 at one unit per
  // dB gives -10 unless the floor is higher.
  const double full = std::max(floor, static_cast<double>(level_at_tenths(level, 9)) - kVowelLevelDb * units_per_db);
  const auto& words = intervals.words;
  for (std::size_t k = 0; k + 1 < words.size(); ++k) {
    const std::size_t from = words[k].end;
    // The gap runs from the earlier word's end to the next word's start, clipped to the feature
    // frames; touching or overlapping words leave no gap and are skipped.
    const std::size_t to = std::min<std::size_t>(words[k + 1].start, level.size());
    if (from >= to) continue;
    const std::vector<float> gap(level.begin() + static_cast<std::ptrdiff_t>(from),
                                 level.begin() + static_cast<std::ptrdiff_t>(to));
    std::size_t run = 0;
    std::size_t longest = 0;
    for (const float v : gap) {
      // A frame at or below the threshold resets the run, and longest keeps the maximum, so the
      // loud frames must be consecutive.
      run = static_cast<double>(v) > full ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    // The value pushed is words[k].word, which alignment_to_phone_intervals took from result.words
    // and used as an index into the candidate lists; the sort and unique leave it ascending
    // without repeats.
    if (longest >= kLoudRunFrames || static_cast<double>(level_at_tenths(gap, 5)) > floor) out.push_back(words[k].word);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool is_silence_transition(const kaldi::TransitionModel& transition_model,
                           std::span<const std::uint32_t> silence_phones, std::uint32_t id) {
  const std::uint32_t phone = transition_model.transition_id_to_phone(id);
  return std::find(silence_phones.begin(), silence_phones.end(), phone) != silence_phones.end();
}

std::size_t speech_over_pauses(const base::MatrixF& base_features, const std::vector<bool>& speech,
                               double units_per_db) {
  const std::vector<float> level = frame_levels(base_features);
  if (level.empty() || !(units_per_db > 0.0)) return 0;
  const double floor = sounding_floor(level, units_per_db, kSoundingAboveDb, kSilenceSpeechLevelDb);
  std::size_t total = 0;
  std::size_t run = 0;
  // Frames beyond the shorter of the two sequences count as not speech.
  const std::size_t frames = std::min(level.size(), speech.size());
  // The extra step at t == frames closes a run that reaches the last frame: 20 quiet speech frames
  // out of 20 add 20, since 20 ≥ kPauseFrames, while a run of 14 adds nothing.
  for (std::size_t t = 0; t <= frames; ++t) {
    if (t < frames && speech[t] && static_cast<double>(level[t]) <= floor) {
      ++run;
      continue;
    }
    if (run >= kPauseFrames) total += run;
    run = 0;
  }
  return total;
}

}  // namespace lumra::align
