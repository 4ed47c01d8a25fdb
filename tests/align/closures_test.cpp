#include "align/closures.h"

#include <gtest/gtest.h>

#include "support/intervals.h"

namespace lumra::train {
namespace {

using io::PhoneInterval;
using io::WordInterval;

TEST(StartsWithClosure, KnowsStopsAndAffricatesOfArpabetAndIpa) {
  const struct {
    const char* label;
    bool closure;
  } cases[] = {
      {"K", true},    {"K_B", true},   {"ch_E", true}, {"JH", true}, {"b", true},    {"tʰ", true},
      {"tʃ", true},   {"dʒ", true},    {"ɡʷ", true},   {"ʔ", true},  {"tsʰ", true},  {"ts", true},
      {"TH", false},  {"DH_B", false}, {"th", false},  {"S", false}, {"AH0", false}, {"sil", false},
      {"spn", false}, {"θ", false},    {"ð", false},   {"ɾ", false}, {"", false},    {"_B", false},
  };
  for (const auto& c : cases) EXPECT_EQ(starts_with_closure(c.label), c.closure) << c.label;
}

// Phones: 1 sil, 2 a vowel, 3 a stop, 4 a fricative.
const std::vector<bool> kClosure = {false, false, false, true, false};

TEST(AbsorbClosureSilences, GivesAShortSilenceBeforeAStopToTheStop) {
  // "a | sil | stop a": 60 ms of silence between the words, in frames and in
  // milliseconds.
  for (const std::uint32_t scale : {1u, 10u}) {
    const float unit = 0.01f / static_cast<float>(scale);
    auto u = test::make_intervals({{1, 0, 10 * scale},
                                   {2, 10 * scale, 20 * scale},
                                   {1, 20 * scale, 26 * scale},
                                   {3, 26 * scale, 32 * scale},
                                   {2, 32 * scale, 40 * scale},
                                   {1, 40 * scale, 50 * scale}},
                                  {{0, 0, 10 * scale, 20 * scale}, {1, 0, 26 * scale, 40 * scale}}, unit);
    absorb_closure_silences(u, kClosure, 1);
    const std::vector<PhoneInterval> phones = {{1, 0, 10 * scale},
                                               {2, 10 * scale, 20 * scale},
                                               {3, 20 * scale, 32 * scale},
                                               {2, 32 * scale, 40 * scale},
                                               {1, 40 * scale, 50 * scale}};
    EXPECT_EQ(u.phones, phones) << scale;
    const std::vector<WordInterval> words = {{0, 0, 10 * scale, 20 * scale}, {1, 0, 20 * scale, 40 * scale}};
    EXPECT_EQ(u.words, words) << scale;
  }
}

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
    auto u = test::make_intervals(c.phones, {});
    absorb_closure_silences(u, kClosure, 1);
    EXPECT_EQ(u.phones, c.phones) << c.name;
  }
  // A silence phone inside a word (a word spoken as silence) stays.
  auto u = test::make_intervals({{2, 0, 10}, {1, 10, 15}, {3, 15, 30}}, {{0, 0, 0, 10}, {1, 0, 10, 30}});
  absorb_closure_silences(u, kClosure, 1);
  EXPECT_EQ(u.phones.size(), 3u);
}

}  // namespace
}  // namespace lumra::train
