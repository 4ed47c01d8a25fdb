#include "align/intervals.h"

#include <gtest/gtest.h>

#include "base/parallel.h"
#include "kaldi/hmm/looped_model.h"
#include "train/pipeline/toy_model.h"

namespace lumra::align {
namespace {

using io::PhoneInterval;
using io::WordInterval;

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
}  // namespace lumra::align

// Word placement over the phone runs of one alignment.
namespace lumra::test {
namespace {

using io::PhoneInterval;
using io::UtteranceIntervals;
using io::WordInterval;

// A pronunciation record with a `phones` member, like the corpus's.
struct Pron {
  std::vector<std::uint32_t> phones;
};

TEST(PhoneIntervals, WordsPlacedInIntervals) {
  const TransitionModel& m = looped_model().model;
  // sil(1) | 2 3 | sil | 4 | sil, phone runs of 3, 4, 3, 5, 3 and 3 frames.
  AlignResult r;
  r.id = "u";
  r.alignment = concat({phone_frames(m, 1, {0, 0, 0}, true), phone_frames(m, 2, {1, 0, 0}, true),
                        phone_frames(m, 3, {0, 0, 0}, true), phone_frames(m, 1, {0, 1, 1}, true),
                        phone_frames(m, 4, {0, 0, 0}, true), phone_frames(m, 1, {0, 0, 0}, true)});
  r.words = {0, 1};
  r.prons = {-1, 0};
  const std::vector<std::vector<Pron>> prons = {{{{2, 3}}}, {{{4}}}};
  const UtteranceIntervals iv = align::alignment_to_phone_intervals(m, r, prons, 0.01f);
  EXPECT_EQ(iv.id, "u");
  EXPECT_EQ(iv.frame_shift, 0.01f);
  const std::vector<PhoneInterval> want_phones = {{1, 0, 3},   {2, 3, 7},   {3, 7, 10},
                                                  {1, 10, 15}, {4, 15, 18}, {1, 18, 21}};
  EXPECT_EQ(iv.phones, want_phones);
  const std::vector<WordInterval> want_words = {{0, 0, 3, 10}, {1, 0, 15, 18}};
  EXPECT_EQ(iv.words, want_words);
}

TEST(PhoneIntervals, WordEntryRules) {
  const TransitionModel& m = looped_model().model;
  // Phones 2 | 3 | 4 | 2, three frames each.
  AlignResult r;
  r.alignment = concat({phone_frames(m, 2, {0, 0, 0}, true), phone_frames(m, 3, {0, 0, 0}, true),
                        phone_frames(m, 4, {0, 0, 0}, true), phone_frames(m, 2, {0, 0, 0}, true)});
  using Cands = std::vector<std::vector<std::vector<std::uint32_t>>>;
  struct Case {
    const char* what;
    Ids words;
    std::vector<std::int32_t> prons;
    Cands cands;
    std::vector<WordInterval> want;
  };
  const Case cases[] = {
      {"an index beyond the candidates uses candidate 0 and records the index",
       {0},
       {5},
       {{{2, 3}, {9}}},
       {{0, 5, 0, 6}}},
      {"a missing index counts as 0", {0, 1}, {1}, {{{9}, {2}}, {{3}}}, {{0, 1, 0, 3}, {1, 0, 3, 6}}},
      {"any negative index means none and is recorded as 0", {0}, {-3}, {{{2, 3}, {9}}}, {{0, 0, 0, 6}}},
      {"a word position beyond the transcript is skipped, later words still placed",
       {7, 0},
       {0, 0},
       {{{3, 4}}},
       {{0, 0, 3, 9}}},
      {"a word without candidates is skipped", {0, 1}, {0, 0}, {{}, {{4}}}, {{1, 0, 6, 9}}},
      {"a pronunciation without phones is skipped", {0, 1}, {0, 0}, {{{}}, {{2}}}, {{1, 0, 0, 3}}},
      {"a word longer than the phones left is cut", {0}, {0}, {{{4, 2, 3, 3}}}, {{0, 0, 6, 12}}},
      {"a first phone not found ends the scan", {0, 1, 2}, {0, 0, 0}, {{{3}}, {{1}}, {{4}}}, {{0, 0, 3, 6}}},
      {"phone intervals running out end the scan",
       {0, 1, 2},
       {0, 0, 0},
       {{{2, 3, 4, 2}}, {{}}, {{2}}},
       {{0, 0, 0, 12}}},
  };
  for (const Case& c : cases) {
    AlignResult rr = r;
    rr.words = c.words;
    rr.prons = c.prons;
    const UtteranceIntervals iv = align::alignment_to_phone_intervals(m, rr, c.cands, 0.01f);
    EXPECT_EQ(iv.words, c.want) << c.what;
    EXPECT_EQ(iv.phones.size(), 4u) << c.what;
  }
  // An empty alignment has no intervals and places no word.
  AlignResult empty;
  empty.words = {0};
  const UtteranceIntervals iv = align::alignment_to_phone_intervals(m, empty, Cands{{{2}}}, 0.01f);
  EXPECT_TRUE(iv.phones.empty());
  EXPECT_TRUE(iv.words.empty());
}

// The training topologies: a 5-state silence entry with skips, a one-frame
// phone, and words placed over them.
TEST(PhoneIntervals, TrainingTopologies) {
  const Topology topo = build_topology(std::vector<std::uint32_t>{1}, std::vector<std::uint32_t>{2, 3}, 5, 3);
  std::int32_t counter = 0;
  const ContextDependency tree(1, 0, stub_map_for_phone_sets({{1}, {2}, {3}}, topo, {false, false, false}, counter));
  const TransitionModel m(tree, topo);
  AlignResult r;
  r.alignment = {
      arc_id(m, 1, 0, 0), arc_id(m, 1, 0, 0), arc_id(m, 1, 0, 1), arc_id(m, 1, 1, 4),
      arc_id(m, 1, 4, 4), arc_id(m, 1, 4, 5), arc_id(m, 2, 0, 3), arc_id(m, 3, 0, 1),
      arc_id(m, 3, 1, 1), arc_id(m, 3, 1, 2), arc_id(m, 3, 2, 3),
  };
  r.words = {0, 1};
  r.prons = {0, 0};
  const std::vector<std::vector<Ids>> prons = {{{2}}, {{3}}};
  const UtteranceIntervals iv = align::alignment_to_phone_intervals(m, r, prons, 0.01f);
  EXPECT_EQ(iv.phones, (std::vector<PhoneInterval>{{1, 0, 6}, {2, 6, 7}, {3, 7, 11}}));
  EXPECT_EQ(iv.words, (std::vector<WordInterval>{{0, 0, 6, 7}, {1, 0, 7, 11}}));
}

// The corpus's pronunciation lists feed the word placement as they are.
TEST(PhoneIntervals, CorpusPronunciationsAsCandidates) {
  io::Utterance utt;
  io::WordPronunciation a, b;
  a.phones = {2, 3};
  b.phones = {4};
  utt.prons = {{a, b}, {}};
  const align::PronunciationCandidates view(utt.prons);
  EXPECT_EQ(view.num_words(), 2u);
  EXPECT_EQ(view.num_candidates(0), 2u);
  EXPECT_EQ(view.num_candidates(1), 0u);
  const auto phones = view.phones(0, 1);
  EXPECT_EQ(std::vector<std::uint32_t>(phones.begin(), phones.end()), std::vector<std::uint32_t>{4});
}

}  // namespace
}  // namespace lumra::test
