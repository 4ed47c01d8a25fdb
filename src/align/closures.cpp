#include "align/closures.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "base/text.h"
#include "io/lexicon.h"

namespace lumra::align {

namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

PhoneKind phone_kind(std::string_view label) {
  const std::string_view bare = io::strip_position_suffix(label);
  if (bare.empty()) return PhoneKind::kOther;
  if (is_ascii(bare)) {
    // ARPAbet in either case (stress digits never mark a consonant), and the
    // ASCII IPA stops, affricates and fricatives; every ARPAbet vowel and no
    // consonant starts with a vowel letter.
    static constexpr std::array<std::string_view, 5> kVoicelessStops = {"p", "t", "k", "c", "q"};
    static constexpr std::array<std::string_view, 3> kStops = {"b", "d", "g"};
    static constexpr std::array<std::string_view, 2> kVoicelessAffricates = {"ch", "ts"};
    static constexpr std::array<std::string_view, 2> kAffricates = {"jh", "dz"};
    static constexpr std::array<std::string_view, 4> kSibilants = {"s", "z", "sh", "zh"};
    static constexpr std::array<std::string_view, 7> kFricatives = {"f", "v", "th", "dh", "hh", "h", "x"};
    static constexpr std::array<std::string_view, 3> kNasals = {"m", "n", "ng"};
    const std::string l = base::text::to_lower(bare);
    const auto among = [&](std::span<const std::string_view> names) {
      return std::find(names.begin(), names.end(), l) != names.end();
    };
    if (among(kVoicelessStops)) return PhoneKind::kVoicelessStop;
    if (among(kStops)) return PhoneKind::kStop;
    if (among(kVoicelessAffricates)) return PhoneKind::kVoicelessAffricate;
    if (among(kAffricates)) return PhoneKind::kAffricate;
    if (among(kSibilants)) return PhoneKind::kSibilant;
    if (among(kFricatives)) return PhoneKind::kFricative;
    if (among(kNasals)) return PhoneKind::kNasal;
    if (std::string_view("aeiou").find(l.front()) != std::string_view::npos) return PhoneKind::kVowel;
    return PhoneKind::kOther;
  }
  // IPA: the first letter, then anything that marks it (a release or
  // secondary articulation, a length mark); another ASCII letter makes it
  // another symbol.
  const auto ends_the_letter = [](std::string_view rest) {
    return rest.empty() || static_cast<unsigned char>(rest.front()) >= 0x80;
  };
  const auto first_is = [&](std::span<const std::string_view> letters) {
    return std::any_of(letters.begin(), letters.end(), [&](std::string_view s) {
      return bare.starts_with(s) && ends_the_letter(bare.substr(s.size()));
    });
  };
  static constexpr std::array<std::string_view, 15> kStopLetters = {"p", "b", "t", "d", "k", "g", "c", "q",
                                                                    "ɡ", "ɟ", "ɢ", "ʈ", "ɖ", "ʔ", "ʡ"};
  static constexpr std::array<std::string_view, 6> kVoicelessStopLetters = {"p", "t", "k", "c", "q", "ʈ"};
  static constexpr std::array<std::string_view, 8> kSibilantLetters = {"s", "z", "ʃ", "ʒ", "ɕ", "ʑ", "ʂ", "ʐ"};
  static constexpr std::array<std::string_view, 19> kFricativeLetters = {
      "f", "v", "h", "x", "θ", "ð", "ç", "ʝ", "ɣ", "χ", "ʁ", "ħ", "ʕ", "ɸ", "β", "ɬ", "ɮ", "ɦ", "ʍ"};
  static constexpr std::array<std::string_view, 7> kNasalLetters = {"m", "n", "ŋ", "ɲ", "ɳ", "ɱ", "ɴ"};
  static constexpr std::array<std::string_view, 28> kVowelLetters = {"a", "e", "i", "o", "u", "y", "æ", "ɑ", "ɒ", "ɐ",
                                                                     "ɛ", "ə", "ɜ", "ɪ", "ɨ", "ʊ", "ʉ", "ɔ", "ʌ", "ɯ",
                                                                     "ɤ", "ø", "œ", "ɵ", "ɘ", "ɞ", "ɚ", "ɝ"};
  // A stop letter, then a sibilant letter, tied or not, is an affricate
  // ("tʃ", "dʒ", "tsʰ", "t͡ʃ"); then a mark or nothing, a stop.
  for (const std::string_view stop : kStopLetters) {
    if (!bare.starts_with(stop)) continue;
    const bool voiceless =
        std::find(kVoicelessStopLetters.begin(), kVoicelessStopLetters.end(), stop) != kVoicelessStopLetters.end();
    const std::string_view rest = bare.substr(stop.size());
    std::string_view release = rest;
    for (const std::string_view tie : {"\u0361", "\u035c"})
      if (release.starts_with(tie)) release.remove_prefix(tie.size());
    if (std::any_of(kSibilantLetters.begin(), kSibilantLetters.end(),
                    [&](std::string_view sibilant) { return release.starts_with(sibilant); }))
      return voiceless ? PhoneKind::kVoicelessAffricate : PhoneKind::kAffricate;
    if (ends_the_letter(rest)) return voiceless ? PhoneKind::kVoicelessStop : PhoneKind::kStop;
  }
  if (first_is(kSibilantLetters)) return PhoneKind::kSibilant;
  if (first_is(kFricativeLetters)) return PhoneKind::kFricative;
  if (first_is(kNasalLetters)) return PhoneKind::kNasal;
  // A vowel letter starts a vowel or a diphthong, whatever follows it ("ɔj").
  if (std::any_of(kVowelLetters.begin(), kVowelLetters.end(), [&](std::string_view s) { return bare.starts_with(s); }))
    return PhoneKind::kVowel;
  return PhoneKind::kOther;
}

std::vector<PhoneKind> phone_kinds(const base::SymbolTable& phones) {
  std::vector<PhoneKind> out(phones.size(), PhoneKind::kOther);
  for (std::uint32_t p = 0; p < phones.size(); ++p) out[p] = phone_kind(phones.symbol(p));
  return out;
}

void absorb_closure_silences(io::UtteranceIntervals& record, std::span<const PhoneKind> kinds,
                             std::uint32_t silence_phone, std::uint32_t max_ms) {
  auto& phones = record.phones;
  auto& words = record.words;
  const double unit = record.frame_shift;
  std::vector<io::PhoneInterval> kept;
  kept.reserve(phones.size());
  // Words are in time order: the first word that does not end before the
  // current phone.
  std::size_t w = 0;
  for (std::size_t k = 0; k < phones.size(); ++k) {
    const io::PhoneInterval& p = phones[k];
    while (w < words.size() && words[w].end <= p.start) ++w;
    const bool between = k > 0 && k + 1 < phones.size() && p.phone == silence_phone &&
                         phones[k - 1].phone != silence_phone && phones[k + 1].phone < kinds.size() &&
                         has_closure(kinds[phones[k + 1].phone]);
    // In whole milliseconds, so that 12 frames of 10 ms are 120 ms exactly.
    const bool short_enough = std::llround(static_cast<double>(p.end - p.start) * unit * 1000.0) < max_ms;
    const bool in_word = w < words.size() && words[w].start < p.end;
    if (!between || !short_enough || in_word) {
      kept.push_back(p);
      continue;
    }
    if (w < words.size() && words[w].start == p.end) words[w].start = p.start;
    io::PhoneInterval next = phones[++k];
    next.start = p.start;
    kept.push_back(next);
  }
  phones = std::move(kept);
}

}  // namespace lumra::align
