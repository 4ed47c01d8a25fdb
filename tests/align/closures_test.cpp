/*
 * Tests two parts of alignment post-processing: how a phone label is classified into a PhoneKind,
 * and how absorb_closure_silences folds a short silence into the stop that follows it. The
 * classification table mixes ARPAbet-style labels (with stress digits and position suffixes such
 * as _B, _E and _I) and IPA labels (with aspiration, palatalisation, labialisation, tie bars and
 * syllabic marks). The absorption tests build intervals with test::make_intervals and compare the
 * phone and word lists before and after the call. Phone ids index kKinds, so id 3 is the stop and
 * id 4 the fricative.
 */
#include "align/closures.h"

#include <gtest/gtest.h>

#include "support/intervals.h"

namespace lumra::align {
namespace {

using io::PhoneInterval;
using io::WordInterval;

// A suffix after an underscore does not change the kind: "K_B" classifies like "K", and "m_B" like
// "n". Voiced and voiceless stops and affricates get separate kinds, while sibilants are kept
// apart from other fricatives.
TEST(PhoneKind, KnowsStopsFricativesNasalsAndVowelsOfArpabetAndIpa) {
  using K = PhoneKind;
  const struct {
    const char* label;
    K kind;
  } cases[] = {
      {"K", K::kVoicelessStop},
      {"K_B", K::kVoicelessStop},
      {"P", K::kVoicelessStop},
      {"d", K::kStop},
      {"ch_E", K::kVoicelessAffricate},
      {"JH", K::kAffricate},
      {"b", K::kStop},
      {"tʰ", K::kVoicelessStop},
      {"tʃ", K::kVoicelessAffricate},
      {"dʒ", K::kAffricate},
      {"ɡʷ", K::kStop},
      {"ɖ", K::kStop},
      {"ʔ", K::kStop},
      {"tsʰ", K::kVoicelessAffricate},
      {"ts", K::kVoicelessAffricate},
      {"tɕ", K::kVoicelessAffricate},
      {"ʈʂ", K::kVoicelessAffricate},
      {"c", K::kVoicelessStop},
      {"kʷʰ", K::kVoicelessStop},
      {"dz_B", K::kAffricate},
      {"t͡ʃ", K::kVoicelessAffricate},
      {"d͜ʒ", K::kAffricate},
      {"TH", K::kFricative},
      {"DH_B", K::kFricative},
      {"th", K::kFricative},
      {"S", K::kSibilant},
      {"hh", K::kFricative},
      {"θ", K::kFricative},
      {"ð", K::kFricative},
      {"sʲ", K::kSibilant},
      {"ʃ", K::kSibilant},
      {"χ", K::kFricative},
      {"zh_I", K::kSibilant},
      {"AH0", K::kVowel},
      {"er1_E", K::kVowel},
      {"aj", K::kVowel},
      {"ɛː", K::kVowel},
      {"ɔj", K::kVowel},
      {"ə", K::kVowel},
      {"sil", K::kOther},
      {"spn", K::kOther},
      {"ɾ", K::kOther},
      {"NG", K::kNasal},
      {"Y", K::kOther},
      {"", K::kOther},
      {"_B", K::kOther},
      {"m_B", K::kNasal},
      {"n", K::kNasal},
      {"ŋ", K::kNasal},
      {"mʲ", K::kNasal},
      {"n̩", K::kNasal},
  };
  // The streamed label names the failing case, because all rows run inside one test.
  for (const auto& c : cases) EXPECT_EQ(phone_kind(c.label), c.kind) << c.label;
}

// Phones: 1 sil, 2 a vowel, 3 a stop, 4 a fricative.
const std::vector<PhoneKind> kKinds = {PhoneKind::kOther, PhoneKind::kOther, PhoneKind::kOther, PhoneKind::kStop,
                                       PhoneKind::kFricative};

// The same layout runs at two time units so that the rule is shown to work in the unit's time, not
// in raw counts. A 60 ms gap is 6 ticks at scale 1 and 60 ticks at scale 10.
TEST(AbsorbClosureSilences, GivesAShortSilenceBeforeAStopToTheStop) {
  // "a | sil | stop a": 60 ms of silence between the words, in frames and in
  // milliseconds.
  for (const std::uint32_t scale : {1u, 10u}) {
    // At scale 1 a tick is 10 ms, so 26 - 20 = 6 ticks make 60 ms. At scale 10 a tick is 1 ms, so
    // 260 - 200 = 60 ticks also make 60 ms.
    const float unit = 0.01f / static_cast<float>(scale);
    auto u = test::make_intervals({{1, 0, 10 * scale},
                                   {2, 10 * scale, 20 * scale},
                                   {1, 20 * scale, 26 * scale},
                                   {3, 26 * scale, 32 * scale},
                                   {2, 32 * scale, 40 * scale},
                                   {1, 40 * scale, 50 * scale}},
                                  {{0, 0, 10 * scale, 20 * scale}, {1, 0, 26 * scale, 40 * scale}}, unit);
    absorb_closure_silences(u, kKinds, 1);
    // The silence from 20 to 26 is gone and the stop now starts where the silence started. Every
    // other phone is unchanged.
    const std::vector<PhoneInterval> phones = {{1, 0, 10 * scale},
                                               {2, 10 * scale, 20 * scale},
                                               {3, 20 * scale, 32 * scale},
                                               {2, 32 * scale, 40 * scale},
                                               {1, 40 * scale, 50 * scale}};
    EXPECT_EQ(u.phones, phones) << scale;
    // The second word's start moves back from 26 to 20 along with the stop, so the word still
    // begins at its first phone.
    const std::vector<WordInterval> words = {{0, 0, 10 * scale, 20 * scale}, {1, 0, 20 * scale, 40 * scale}};
    EXPECT_EQ(u.words, words) << scale;
  }
}

// Each case must come out unchanged: a silence too long to be a closure, a silence before a
// non-stop, one with no phone before it, and one right after another silence.
TEST(AbsorbClosureSilences, KeepsPausesAndSilencesBeforeOtherSounds) {
  const struct {
    const char* name;
    std::vector<PhoneInterval> phones;
  } cases[] = {
      // A pause longer than a closure.
      {"long", {{2, 0, 10}, {1, 10, 22}, {3, 22, 30}}},
      // Before a fricative or a vowel.
      {"fricative", {{2, 0, 10}, {1, 10, 15}, {4, 15, 30}}},
      {"vowel", {{3, 0, 10}, {1, 10, 15}, {2, 15, 30}}},
      // At the utterance's start, or after another silence.
      {"initial", {{1, 0, 5}, {3, 5, 30}}},
      {"after silence", {{2, 0, 10}, {1, 10, 12}, {1, 12, 15}, {3, 15, 30}}},
  };
  for (const auto& c : cases) {
    // No words are given, so only the phone rules decide these cases.
    auto u = test::make_intervals(c.phones, {});
    absorb_closure_silences(u, kKinds, 1);
    EXPECT_EQ(u.phones, c.phones) << c.name;
  }
  // A silence phone inside a word (a word spoken as silence) stays.
  auto u = test::make_intervals({{2, 0, 10}, {1, 10, 15}, {3, 15, 30}}, {{0, 0, 0, 10}, {1, 0, 10, 30}});
  absorb_closure_silences(u, kKinds, 1);
  // Only the count is checked here. Three phones means the silence was not merged into the stop.
  EXPECT_EQ(u.phones.size(), 3u);
}

}  // namespace
}  // namespace lumra::align
