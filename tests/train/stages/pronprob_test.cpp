#include "train/stages/pronprob.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lumra::test {
namespace {

using namespace lumra::train;

constexpr std::uint32_t kSil = 1;

// An utterance of `words`, each with `prons` pronunciations (phone ids 10 +
// word index, repeated by pronunciation index).
io::Utterance utterance(const std::vector<std::string>& words, std::size_t prons = 1) {
  io::Utterance u;
  u.words = words;
  for (std::size_t w = 0; w < words.size(); ++w) {
    std::vector<io::WordPronunciation> list;
    for (std::size_t k = 0; k < prons; ++k) {
      io::WordPronunciation pron;
      pron.phones.assign(k + 1, static_cast<std::uint32_t>(10 + w));
      list.push_back(pron);
    }
    u.prons.push_back(list);
  }
  return u;
}

// Intervals from a layout of 10-frame items: "sil", or a word position with
// its pronunciation index.
struct Item {
  bool silence = false;
  std::uint32_t word = 0, pron = 0;
};
Item sil() { return Item{true}; }
Item word(std::uint32_t w, std::uint32_t p = 0) { return Item{false, w, p}; }

io::UtteranceIntervals layout(const std::vector<Item>& items) {
  io::UtteranceIntervals iv;
  std::uint32_t t = 0;
  for (const Item& item : items) {
    if (item.silence) {
      iv.phones.push_back({kSil, t, t + 10});
    } else {
      iv.phones.push_back({10 + item.word, t, t + 10});
      iv.words.push_back({item.word, item.pron, t, t + 10});
    }
    t += 10;
  }
  return iv;
}

model::PronProbs estimate(const std::vector<io::Utterance>& utts,
                          const std::vector<std::optional<io::UtteranceIntervals>>& intervals) {
  std::vector<std::size_t> subset(utts.size());
  for (std::size_t i = 0; i < subset.size(); ++i) subset[i] = i;
  return estimate_pron_probs(utts, kSil, subset, intervals);
}

TEST(EstimatePronProbs, SilenceBetweenAndAroundTwoWords) {
  // [sil a b sil]: START SIL a b SIL END; 2 of 5 tokens follow a silence.
  const auto p = estimate({utterance({"a", "b"})}, {layout({sil(), word(0), word(1), sil()})});
  EXPECT_FLOAT_EQ(p.silence_prob, 0.4f);
  EXPECT_FLOAT_EQ(p.initial_silence_prob, 0.6f);
  ASSERT_EQ(p.by_word.size(), 2u);
  EXPECT_FLOAT_EQ(p.by_word.at("a")[0].pron_prob, 0.99f);
  EXPECT_FLOAT_EQ(p.by_word.at("b")[0].pron_prob, 0.99f);
  // "a" is followed by a word, "b" (the last word) by a silence.
  EXPECT_FLOAT_EQ(p.by_word.at("a")[0].silence_after_prob, 0.27f);  // (0 + 0.8) / 3
  EXPECT_FLOAT_EQ(p.by_word.at("b")[0].silence_after_prob, 0.6f);   // (1 + 0.8) / 3
}

// The first and the last word of an utterance count whether a silence follows
// them like every other word; the corrections before the first word and
// before the end follow the bigrams from START and into END.
TEST(EstimatePronProbs, FirstAndLastWordsCountTheSilenceAfterThem) {
  const std::vector<io::Utterance> utts(3, utterance({"a", "b"}));
  const auto p = estimate(utts, {layout({word(0), sil(), word(1)}),         // START a SIL b END
                                 layout({sil(), word(0), word(1), sil()}),  // START SIL a b SIL END
                                 layout({word(0), word(1), sil()})});       // START a b SIL END
  EXPECT_FLOAT_EQ(p.silence_prob, 0.31f);                                   // 4 of 13
  EXPECT_FLOAT_EQ(p.initial_silence_prob, 0.32f);                           // (1 + 0.62) / 5
  const model::PronProbEntry& a = p.by_word.at("a")[0];
  const model::PronProbEntry& b = p.by_word.at("b")[0];
  EXPECT_FLOAT_EQ(a.silence_after_prob, 0.32f);  // silence after it once, a word twice
  EXPECT_FLOAT_EQ(b.silence_after_prob, 0.52f);  // silence after it twice, the end once
  // Before "a": START, which has no silence-after value of its own (0.01).
  EXPECT_FLOAT_EQ(a.silence_before_correction, 1.48f);     // (1 + 2) / (3 * 0.01 + 2)
  EXPECT_FLOAT_EQ(a.non_silence_before_correction, 0.8f);  // (2 + 2) / (3 * 0.99 + 2)
  EXPECT_FLOAT_EQ(p.final_silence_correction, 1.12f);      // (2 + 2) / (3 * 0.52 + 2)
  EXPECT_FLOAT_EQ(p.final_non_silence_correction, 0.87f);  // (1 + 2) / (3 * 0.48 + 2)
}

TEST(EstimatePronProbs, PronunciationsInTheRatioOfTheirUse) {
  struct Case {
    std::size_t first, second;
    float p0, p1;
  };
  // Counts smoothed by 1 and divided by the largest: 3:1 -> 4/4, 2/4; 3:0 -> 4/4, 1/4.
  for (const Case c : {Case{3, 1, 0.99f, 0.5f}, Case{3, 0, 0.99f, 0.25f}, Case{1, 3, 0.5f, 0.99f}}) {
    std::vector<io::Utterance> utts;
    std::vector<std::optional<io::UtteranceIntervals>> intervals;
    for (std::size_t k = 0; k < c.first + c.second; ++k) {
      utts.push_back(utterance({"w"}, 2));
      intervals.push_back(layout({sil(), word(0, k < c.first ? 0 : 1), sil()}));
    }
    const auto p = estimate(utts, intervals);
    const auto& records = p.by_word.at("w");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_FLOAT_EQ(records[0].pron_prob, c.p0) << c.first << ":" << c.second;
    EXPECT_FLOAT_EQ(records[1].pron_prob, c.p1) << c.first << ":" << c.second;
    if (c.second == 0) {
      // Never chosen: silence after it at the global probability, no correction.
      EXPECT_FLOAT_EQ(records[1].silence_after_prob, p.silence_prob);
      EXPECT_FLOAT_EQ(records[1].silence_before_correction, 1.0f);
      EXPECT_FLOAT_EQ(records[1].non_silence_before_correction, 1.0f);
    }
  }
}

TEST(EstimatePronProbs, SilenceFollowsTheCounts) {
  // Silence after "a" in 3 of 4 utterances, never before the end.
  std::vector<io::Utterance> utts(4, utterance({"a", "b"}));
  std::vector<std::optional<io::UtteranceIntervals>> intervals;
  for (int k = 0; k < 4; ++k)
    intervals.push_back(k < 3 ? layout({word(0), sil(), word(1)}) : layout({word(0), word(1)}));
  const auto p = estimate(utts, intervals);
  // 3 of 15 tokens follow a silence.
  EXPECT_FLOAT_EQ(p.silence_prob, 0.2f);
  EXPECT_FLOAT_EQ(p.by_word.at("a")[0].silence_after_prob, 0.57f);  // (3 + 0.4) / (3 + 1 + 2)
  EXPECT_FLOAT_EQ(p.by_word.at("b")[0].silence_after_prob, 0.07f);  // (0 + 0.4) / (0 + 4 + 2)
  EXPECT_FLOAT_EQ(p.initial_silence_prob, 0.07f);
}

TEST(EstimatePronProbs, SilenceSegments) {
  // Two adjacent silence intervals are one token; a silence phone inside a
  // word is not a segment.
  io::UtteranceIntervals iv;
  iv.phones = {{kSil, 0, 5}, {kSil, 5, 10}, {10, 10, 20}, {11, 20, 25}, {kSil, 25, 30}};
  iv.words = {{0, 0, 10, 20}, {1, 0, 20, 30}};
  // START SIL a b END: "a" follows a silence, SIL, "b" and END do not.
  const auto p = estimate({utterance({"a", "b"})}, {iv});
  EXPECT_FLOAT_EQ(p.silence_prob, 0.25f);
  EXPECT_FLOAT_EQ(p.initial_silence_prob, 0.5f);  // (1 + 0.5) / 3
}

TEST(EstimatePronProbs, NothingAlignedGivesNeutralValues) {
  const auto p = estimate({utterance({"a"}), utterance({"b"})}, {std::nullopt, std::nullopt});
  EXPECT_TRUE(p.by_word.empty());
  EXPECT_FLOAT_EQ(p.silence_prob, 0.5f);
  EXPECT_FLOAT_EQ(p.initial_silence_prob, 0.5f);
  EXPECT_FLOAT_EQ(p.final_silence_correction, 1.0f);
  EXPECT_FLOAT_EQ(p.final_non_silence_correction, 1.0f);
}

}  // namespace
}  // namespace lumra::test
