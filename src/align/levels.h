// The level of an utterance's frames, read from its base features, and the
// silences an alignment puts where the audio is at the level of speech.
//
// Column 0 of the base features (c0, or the log energy when the MFCC options
// put it first) follows the level of the whole spectrum; per-speaker mean
// normalisation shifts it by a constant, so only levels relative to the same
// utterance's are compared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/matrix.h"
#include "io/intervals.h"
#include "kaldi/feat/options.h"
#include "kaldi/hmm/transition.h"

namespace lumra::align {

// Frames within this many decibels of an utterance's loud frames (its 90th
// percentile) are at the level of speech, not of a pause.
inline constexpr double kSilenceSpeechLevelDb = 20.0;
// Frames more than this many decibels above an utterance's quiet frames (its
// 10th percentile) sound; a pause in a noisy recording lies at the noise floor
// and never does.
inline constexpr double kSoundingAboveDb = 12.0;

// Level units (c0's, or the log energy's when `mfcc` puts it first) per
// decibel of the whole spectrum's level.
double level_units_per_db(const kaldi::MfccOptions& mfcc);

// The level of every frame of base features: column 0 (c0, or the log energy
// when `mfcc` puts it there; mean normalisation does not matter). Empty for
// features without rows or columns.
std::vector<float> frame_levels(const base::MatrixF& base_features);

// The level at `tenths` tenths of the way up `levels` (the value at
// (size - 1) * tenths / 10 in sorted order); `levels` not empty.
float level_at_tenths(std::vector<float> levels, std::size_t tenths);

// A gap between words holding this many frames in a row (50 ms at a 10 ms
// shift) within kVowelLevelDb of the utterance's loud frames holds a word's
// sound at full level, whatever the rest of the gap holds.
inline constexpr std::size_t kLoudRunFrames = 5;
inline constexpr double kVowelLevelDb = 10.0;

// The level above which a frame of an utterance sounds: more than
// `above_quiet_db` above its quiet frames (`levels`' 10th percentile) and
// within `below_loud_db` of its loud ones (the 90th percentile), in level
// units of `units_per_db` per decibel; `levels` not empty.
double sounding_floor(const std::vector<float>& levels, double units_per_db, double above_quiet_db,
                      double below_loud_db);

// The transcript positions of the words after which `intervals` (times in
// frames of `base_features`) put a silence at the level of speech: a gap
// between two aligned words whose median frame level lies within
// kSilenceSpeechLevelDb of the utterance's 90th percentile and more than
// kSoundingAboveDb above its 10th percentile, or which holds kLoudRunFrames
// frames in a row within kVowelLevelDb of that 90th percentile (and above the
// same floor). Such a gap is speech, most often the ends of the words around
// it: the optional silence between words fits whatever the speech models fit
// poorly (the voices a corpus has few of) for the price of one transition; a
// word aligned into a quiet stretch beside its own sound leaves a gap half
// quiet, half at full level. Ascending; empty when `units_per_db` is not
// positive or the features have no frames.
std::vector<std::uint32_t> words_before_loud_silences(const io::UtteranceIntervals& intervals,
                                                      const base::MatrixF& base_features, double units_per_db);

// Whether transition id `id` belongs to one of `silence_phones`.
bool is_silence_transition(const kaldi::TransitionModel& transition_model,
                           std::span<const std::uint32_t> silence_phones, std::uint32_t id);

// A pause: this many frames in a row (150 ms at a 10 ms shift) below the
// sounding level; a stop's closure is shorter.
inline constexpr std::size_t kPauseFrames = 15;

// The frames marked in `speech` (one flag per frame; frames beyond it are
// not speech) that lie in runs of at least kPauseFrames speech frames in a row
// whose level does not sound (at or below sounding_floor's level with
// kSoundingAboveDb and kSilenceSpeechLevelDb): pauses the words were given. 0
// when `units_per_db` is not positive or the features have no frames.
std::size_t speech_over_pauses(const base::MatrixF& base_features, const std::vector<bool>& speech,
                               double units_per_db);

}  // namespace lumra::align
