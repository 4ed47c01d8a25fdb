#include "align/intervals.h"

#include <gtest/gtest.h>

#include "base/parallel.h"
#include "train/pipeline/toy_model.h"

namespace lumra::train {
namespace {

using kaldi::PhoneInterval;
using kaldi::WordInterval;

io::WordPronunciation pron(std::vector<std::uint32_t> phones) {
  io::WordPronunciation p;
  p.phones = std::move(phones);
  return p;
}

// Three utterances: "a b" with optional silences around and between the words,
// an unaligned one, and "c <no phones> d" ending without silence.
struct IntervalsCase {
  test::ToyModel toy;
  io::Corpus corpus;
  std::vector<AlignmentSlot> slots;

  IntervalsCase() {
    io::Utterance u0;
    u0.id = "spk/first";
    u0.prons = {{pron({2, 3})}, {pron({4}), pron({2})}};
    io::Utterance u1;
    u1.id = "spk/unaligned";
    u1.prons = {{pron({2})}};
    io::Utterance u2;
    u2.id = "spk/third";
    u2.prons = {{pron({3})}, {}, {pron({4, 2})}};
    corpus.utterances = {u0, u1, u2};

    // sil 4 | 2 3 | sil 5 | 2 (second pronunciation of word 1) | sil 3: 22 frames.
    kaldi::AlignResult a0 = toy.align({{1, 4}, {2, 3}, {3, 4}, {1, 5}, {2, 3}, {1, 3}});
    a0.words = {0, 1};
    a0.prons = {0, 1};
    // 3 | 4 2, no silence, the last frame the end of phone 2: 12 frames.
    kaldi::AlignResult a2 = toy.align({{3, 3}, {4, 5}, {2, 4}});
    a2.words = {0, 1, 2};
    a2.prons = {-1, 0, 0};
    slots = {a0, std::nullopt, a2};
  }
};

TEST(AlignmentToIntervals, HandComputedPhonesAndWords) {
  const IntervalsCase c;
  for (const std::size_t threads : {1, 8}) {
    const base::ThreadLimit limit(threads);
    const auto out = alignment_to_intervals(c.slots, c.toy.tm, c.corpus, 0.01f);
    ASSERT_EQ(out.size(), 3u);
    ASSERT_TRUE(out[0]);
    EXPECT_FALSE(out[1]);
    ASSERT_TRUE(out[2]);

    EXPECT_EQ(out[0]->id, "spk/first");
    EXPECT_EQ(out[0]->frame_shift, 0.01f);
    EXPECT_EQ(out[0]->phones,
              (std::vector<PhoneInterval>{{1, 0, 4}, {2, 4, 7}, {3, 7, 11}, {1, 11, 16}, {2, 16, 19}, {1, 19, 22}}));
    // The silences belong to no word; word 1 took its second pronunciation.
    EXPECT_EQ(out[0]->words, (std::vector<WordInterval>{{0, 0, 4, 11}, {1, 1, 16, 19}}));

    EXPECT_EQ(out[2]->id, "spk/third");
    EXPECT_EQ(out[2]->phones, (std::vector<PhoneInterval>{{3, 0, 3}, {4, 3, 8}, {2, 8, 12}}));
    // Word 1 has no pronunciation and gets no interval; word 2 keeps its transcript position
    // and ends on the last frame. A pronunciation index of -1 reads as 0.
    EXPECT_EQ(out[2]->words, (std::vector<WordInterval>{{0, 0, 0, 3}, {2, 0, 3, 12}}));
  }
}

TEST(AlignmentToIntervals, MoreSlotsThanUtterancesIsFatal) {
  IntervalsCase c;
  c.slots.push_back(c.slots[0]);
  EXPECT_THROW(alignment_to_intervals(c.slots, c.toy.tm, c.corpus, 0.01f), base::Fatal);
}

}  // namespace
}  // namespace lumra::train
