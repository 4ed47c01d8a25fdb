#include "align/closures.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <string>

#include "io/lexicon.h"

namespace lumra::train {

namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool starts_with_closure(std::string_view label) {
  std::string_view base = io::strip_position_suffix(label);
  if (base.empty()) return false;
  if (is_ascii(base)) {
    // ARPAbet in either case (stress digits never mark a consonant), and the
    // ASCII IPA stops and affricates.
    static constexpr std::array<std::string_view, 12> kAscii = {"p",  "b",  "t", "d", "k",  "g",
                                                                "ch", "jh", "c", "q", "ts", "dz"};
    const std::string l = lower(base);
    return std::find(kAscii.begin(), kAscii.end(), l) != kAscii.end();
  }
  // IPA: a stop letter first, then anything (a release or secondary
  // articulation mark, a length mark, an affricate's fricative).
  static constexpr std::array<std::string_view, 15> kStops = {"p", "b", "t", "d", "k", "g", "c", "q",
                                                              "ɡ", "ɟ", "ɢ", "ʈ", "ɖ", "ʔ", "ʡ"};
  return std::any_of(kStops.begin(), kStops.end(), [&](std::string_view s) {
    if (!base.starts_with(s)) return false;
    // After the stop letter comes a mark or an affricate's fricative ("tʃ",
    // "tsʰ"); an ASCII letter other than s or z makes it another symbol.
    const std::string_view rest = base.substr(s.size());
    return rest.empty() || static_cast<unsigned char>(rest.front()) >= 0x80 || rest.front() == 's' ||
           rest.front() == 'z';
  });
}

std::vector<bool> closure_phones(const base::SymbolTable& phones) {
  std::vector<bool> out(phones.size(), false);
  for (std::uint32_t p = 0; p < phones.size(); ++p) out[p] = starts_with_closure(phones.symbol(p));
  return out;
}

void absorb_closure_silences(io::UtteranceIntervals& record, const std::vector<bool>& closure,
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
                         phones[k - 1].phone != silence_phone && phones[k + 1].phone < closure.size() &&
                         closure[phones[k + 1].phone];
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

}  // namespace lumra::train
