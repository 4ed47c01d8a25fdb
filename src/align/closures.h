// What a phone's name says of its sound, for the landmarks of alignment
// output: whether it starts with a closure (a stop or an affricate), is a
// fricative's noise (a strong sibilant's or a weak one's), a nasal or a vowel.
//
// Before a stop or an affricate the closure is as silent as a pause, so the
// acoustic models cannot tell a short pause between two words from the start
// of the next word's stop; the silence model, trained on every voice's pauses,
// often wins those frames, and the stop is left with its burst alone. A
// silence between two words that is shorter than a closure can last, right
// before a phone that starts with a closure, is therefore given to that phone.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/symbol_table.h"
#include "io/intervals.h"

namespace lumra::align {

// A silence before a stop shorter than this is taken for its closure:
// voiceless closures last up to about 100 ms in careful speech, and pause
// studies count silences only from well above that.
inline constexpr std::uint32_t kMaxClosureMs = 120;

enum class PhoneKind : std::uint8_t {
  kOther,
  kStop,                // a stop (voiced, or its voicing unknown): starts with a closure
  kAffricate,           // a stop released into a sibilant's noise: starts with a closure
  kFricative,           // a non-sibilant fricative (or HH): weak noise throughout
  kSibilant,            // a sibilant fricative: strong noise throughout
  kVowel,               // a vowel or a diphthong
  kNasal,               // a nasal consonant: a murmur through the nose, the mouth closed
  kVoicelessStop,       // a voiceless stop (p, t, k): a closure with no voicing of its own
  kVoicelessAffricate,  // a voiceless affricate (ch, ts): the same closure
};

// Whether a phone of the kind is a stop, voiced or voiceless.
constexpr bool is_stop(PhoneKind kind) { return kind == PhoneKind::kStop || kind == PhoneKind::kVoicelessStop; }

// Whether a phone of the kind starts with a closure that carries no voicing
// of its own: a voiceless stop or affricate.
constexpr bool has_voiceless_closure(PhoneKind kind) {
  return kind == PhoneKind::kVoicelessStop || kind == PhoneKind::kVoicelessAffricate;
}

// Whether a phone of the kind starts with a closure: a stop or an affricate.
constexpr bool has_closure(PhoneKind kind) {
  return is_stop(kind) || kind == PhoneKind::kAffricate || kind == PhoneKind::kVoicelessAffricate;
}

// The kind of the phone `label` names (a word-position suffix "_B", "_E", "_I"
// or "_S" ignored). Affricates: ARPAbet's CH JH in either case, ASCII IPA ts
// dz, or an IPA symbol whose first letter is a stop followed by a sibilant,
// tied or not ("tʃ", "dʒ", "tsʰ", "tɕ", "t͡ʃ"). Stops: ARPAbet's P B T D K G
// in either case, ASCII IPA c q, or another IPA symbol whose first letter is
// a stop ("t", "tʰ", "ɡʷ", "ʔ"). Of these, ARPAbet's P T K CH, ASCII IPA c q
// ts, and an IPA symbol whose first letter is p, t, k, c, q or ʈ (before a
// release, a sibilant or another mark: "tʰ", "tʃ", "ʈʂ") are voiceless
// (kVoicelessStop, kVoicelessAffricate); the rest, ʔ among them, count as
// voiced. Sibilants: ARPAbet's S Z SH ZH in either case or an IPA symbol
// whose first letter is a sibilant ("ʃ", "sʲ"). Other fricatives: ARPAbet's
// F V TH DH HH in either case, ASCII IPA h x, or an IPA symbol whose first
// letter is a fricative ("θ", "χ"). Nasals: ARPAbet's M N NG in either
// case, or an IPA symbol whose first letter is a nasal ("ŋ", "mʲ", "n̩").
// Vowels: an ASCII label that starts with a, e, i, o or u in either case
// (every ARPAbet vowel, stress digit or not, and the ASCII IPA ones, "aj",
// "ow"), or an IPA symbol whose first letter is a vowel ("ɛː", "ə", "ɔj").
PhoneKind phone_kind(std::string_view label);

// Per phone id of `phones`: its kind.
std::vector<PhoneKind> phone_kinds(const base::SymbolTable& phones);

// Gives every `silence_phone` interval that lies between two words (inside no
// word, neither first nor last, after a phone that is not `silence_phone`),
// lasts less than `max_ms` milliseconds and comes right before a phone that
// starts with a closure (has_closure) to that phone, whose start (and its
// word's) moves back to the silence's start. Times are in units of the record's `frame_shift`; phones
// beyond `kinds` are of kind kOther.
void absorb_closure_silences(io::UtteranceIntervals& record, std::span<const PhoneKind> kinds,
                             std::uint32_t silence_phone, std::uint32_t max_ms = kMaxClosureMs);

}  // namespace lumra::align
