// Silences that are a stop's closure.
//
// Before a stop or an affricate the closure is as silent as a pause, so the
// acoustic models cannot tell a short pause between two words from the start
// of the next word's stop; the silence model, trained on every voice's pauses,
// often wins those frames, and the stop is left with its burst alone. A
// silence between two words that is shorter than a closure can last, right
// before a phone that starts with a closure, is therefore given to that phone.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/symbol_table.h"
#include "io/intervals.h"

namespace lumra::train {

// A silence before a stop shorter than this is taken for its closure:
// voiceless closures last up to about 100 ms in careful speech, and pause
// studies count silences only from well above that.
inline constexpr std::uint32_t kMaxClosureMs = 120;

// Whether `label` (a phone symbol; a word-position suffix "_B", "_E", "_I" or
// "_S" ignored) names a stop or an affricate, a sound that starts with a
// closure: ARPAbet's P B T D K G CH JH in either case, or an IPA symbol whose
// first letter is a stop ("t", "tʰ", "tʃ", "ɡʷ", "ʔ").
bool starts_with_closure(std::string_view label);

// Per phone id of `phones`: whether the phone starts with a closure.
std::vector<bool> closure_phones(const base::SymbolTable& phones);

// Gives every `silence_phone` interval that lies between two words (inside no
// word, neither first nor last, after a phone that is not `silence_phone`),
// lasts less than `max_ms` milliseconds and comes right before a phone with
// `closure[phone]` to that phone, whose start (and its word's) moves back to
// the silence's start. Times are in units of the record's `frame_shift`.
void absorb_closure_silences(io::UtteranceIntervals& record, const std::vector<bool>& closure,
                             std::uint32_t silence_phone, std::uint32_t max_ms = kMaxClosureMs);

}  // namespace lumra::train
