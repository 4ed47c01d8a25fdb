/*
 * Checks that accumulate_fmllr_stats, given a batch of utterances mapped to corpus indices and
 * speakers, fills one FmllrAccs slot per speaker. The slot must match a serial frame-by-frame
 * reference, and the test also covers silence weighting, thread counts, batch cuts, speakers
 * without aligned frames, the settled-speaker callback and refused inputs. Every test builds the
 * same small monophone TransitionModel and a seeded random Batch. Statistics are compared only
 * after committed() has run, and accumulate_fmllr_frame_weights is checked directly at the end.
 */
#include "kaldi/device/fmllr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

#include "../fatal_matchers.h"
#include "base/parallel.h"
#include "device_fixtures.h"
#include "kaldi/hmm/context.h"
#include "kaldi/hmm/topology.h"

namespace lumra::test {

using namespace lumra::kaldi;

namespace {

using base::MatrixF;
using Ids = std::vector<std::uint32_t>;

// Silence phone 1 (pdfs 0-4), phones 2 and 3 (pdfs 5-7 and 8-10); transition ids
// 1-18 belong to silence.
TransitionModel monophones() {
  const Topology topo = build_topology(Ids{1}, Ids{2, 3}, 5, 3);
  std::int32_t leaves = 0;
  std::vector<bool> share(3, false);
  // A context width of 1 with central position 0 makes every pdf depend on its phone alone, so pdf
  // ids follow the phone grouping in the comment above.
  const ContextDependency ctx(1, 0, stub_map_for_phone_sets({{1}, {2}, {3}}, topo, share, leaves));
  return TransitionModel(ctx, topo);
}

// Feature dimension shared by the random model, the frames and every FmllrAccs and
// SpeakerFmllrStats built here.
constexpr std::size_t kDim = 6;

// speaker_of is indexed by corpus utterance, while utterances, alignments and features are indexed
// by batch position; an empty alignment marks an unaligned utterance.
struct Batch {
  std::vector<std::size_t> speaker_of;  // per corpus utterance
  std::vector<std::size_t> utterances;  // corpus index per batch position
  std::vector<std::optional<AlignResult>> alignments;
  std::vector<MatrixF> features;
};

// Speakers interleaved in the batch, some utterances unaligned, alignments
// longer or shorter than the features.
Batch random_batch(std::uint64_t seed, std::size_t positions, std::size_t speakers) {
  auto rng = base::Xoshiro256pp::from_seed(seed);
  Batch b;
  // The corpus has positions + 5 utterances so that every index drawn below is in range; with 3
  // speakers, utterances 0, 1, 2 go to speakers 0, 1, 2 (3, 10, 17 mod 3).
  for (std::size_t u = 0; u < positions + 5; ++u) b.speaker_of.push_back((u * 7 + 3) % speakers);
  for (std::size_t i = 0; i < positions; ++i) {
    // Scatters batch positions over the corpus, e.g. with 150 positions the modulus is 155 and
    // positions 0, 1, 2 take utterances 2, 13, 24, so one speaker's utterances are interleaved
    // with the others'.
    b.utterances.push_back((i * 11 + 2) % (positions + 5));
    // Between 5 and 64 frames per utterance.
    const std::size_t rows = 5 + static_cast<std::size_t>(rng.uniform() * 60);
    b.features.push_back(random_frames(rng, rows, kDim));
    // About 15% of positions stay unaligned but still carry features.
    if (rng.uniform() < 0.15) {
      b.alignments.emplace_back();
      continue;
    }
    AlignResult r;
    // Alignment length is rows - 4 to rows + 4; since rows is at least 5 the subtraction never
    // wraps (rows 5, draw 0 gives length 1).
    const std::size_t len = rows + static_cast<std::size_t>(rng.uniform() * 9) - 4;
    // Transition ids 1 to 30, covering silence ids 1-18 and both speech phones; id 0 is never
    // drawn.
    for (std::size_t t = 0; t < len; ++t) r.alignment.push_back(1 + static_cast<std::uint32_t>(rng.uniform() * 30));
    b.alignments.push_back(std::move(r));
  }
  return b;
}

// The reference: every utterance alone, frame by frame, its statistics added to
// its speaker's in batch order.
std::map<std::size_t, FmllrAccs> one_by_one(const Batch& b, const TransitionModel& tm, const AmDiagGmm& am,
                                            float silence_weight) {
  // One accumulator per speaker, built by adding each utterance's own FmllrAccs in batch order,
  // which is the order the batched code has to reproduce.
  std::map<std::size_t, FmllrAccs> out;
  std::vector<float> post;
  for (std::size_t i = 0; i < b.utterances.size(); ++i) {
    const std::size_t speaker = b.speaker_of[b.utterances[i]];
    FmllrAccs acc(kDim);
    if (b.alignments[i]) {
      const auto& ali = b.alignments[i]->alignment;
      // Only frames covered by both the alignment and the features count, so surplus alignment
      // entries or surplus frames are ignored.
      for (std::size_t t = 0; t < std::min(ali.size(), b.features[i].rows()); ++t) {
        const std::uint32_t pdf = tm.id_to_pdf()[ali[t]];
        // Pdfs 0-4 belong to silence phone 1 and take the silence weight; every other pdf keeps
        // weight 1.
        const float w = pdf <= 4 ? silence_weight : 1.0f;
        // A zero weight drops the frame entirely instead of accumulating zero posteriors.
        if (w == 0.0f) continue;
        am.get_pdf(pdf).component_posteriors(b.features[i].row(t), post);
        // The weight scales the component posteriors before they are accumulated, so a weight of
        // 0.5 halves that frame's contribution.
        if (w != 1.0f)
          for (float& p : post) p *= w;
        acc.accumulate_from_posteriors(am.get_pdf(pdf), b.features[i].row(t), post);
      }
    }
    // emplace leaves an existing entry alone, so a speaker appears even if none of its utterances
    // were aligned, and then holds zero statistics.
    auto [it, added] = out.emplace(speaker, FmllrAccs(kDim));
    it->second.add(acc);
  }
  return out;
}

// Works on a copy: commit_single_frame_stats runs before beta, k and g are read, and the caller's
// accumulator is left untouched.
FmllrAccs committed(FmllrAccs a) {
  a.commit_single_frame_stats();
  return a;
}

// Tolerance is relative to the largest magnitude in want, but never below 1e-9; e.g. a largest
// entry of 250 allows 2.5e-7, and the failing element index is streamed.
void expect_close(const base::MatrixD& got, const base::MatrixD& want) {
  double scale = 1.0;
  for (double v : want.vec()) scale = std::max(scale, std::fabs(v));
  for (std::size_t e = 0; e < want.size(); ++e) ASSERT_NEAR(got.vec()[e], want.vec()[e], 1e-9 * scale) << e;
}

void expect_close(const FmllrAccs& got_raw, const FmllrAccs& want_raw) {
  const FmllrAccs got = committed(got_raw), want = committed(want_raw);
  // beta uses the same relative scheme, scaled by max(1, beta).
  EXPECT_NEAR(got.beta(), want.beta(), 1e-9 * std::max(1.0, want.beta()));
  expect_close(got.k(), want.k());
  for (std::size_t i = 0; i < kDim; ++i) expect_close(got.g(i), want.g(i));
}

TEST(AccumulateFmllrStats, EqualsPerUtteranceSumsWithSilenceWeight) {
  const TransitionModel tm = monophones();
  // A random model with one pdf per transition-model pdf, 4 Gaussians each, in kDim dimensions.
  const AmDiagGmm am = random_model(1, tm.num_pdfs(), 4, kDim);
  const std::uint32_t silence[] = {1};
  // Enough positions for one speaker to span several chunks.
  const Batch b = random_batch(2, 150, 3);
  // 0 skips silence frames, 0.5 halves them and 1 treats them like speech.
  for (const float silence_weight : {0.0f, 0.5f, 1.0f}) {
    SCOPED_TRACE(silence_weight);
    // Three slots, one per speaker, start empty.
    SpeakerFmllrStats stats(3, kDim);
    accumulate_fmllr_stats(stats, {b.speaker_of, silence, nullptr}, tm, am, b.utterances, silence_weight, b.alignments,
                           b.features);
    const auto expected = one_by_one(b, tm, am, silence_weight);
    // Only speakers that the reference produced are checked, and each must have a filled slot.
    for (const auto& [speaker, acc] : expected) {
      ASSERT_TRUE(stats.slots[speaker]);
      expect_close(*stats.slots[speaker], acc);
    }
  }
}

TEST(AccumulateFmllrStats, SameBytesAtAnyThreadCount) {
  const TransitionModel tm = monophones();
  const AmDiagGmm am = random_model(3, tm.num_pdfs(), 4, kDim);
  const std::uint32_t silence[] = {1};
  const Batch b = random_batch(4, 200, 2);
  auto run = [&](std::size_t threads) {
    // The ThreadLimit lives only for this call, so the two runs differ only in how many threads
    // accumulate_fmllr_stats may use.
    const base::ThreadLimit limit(threads);
    SpeakerFmllrStats stats(2, kDim);
    accumulate_fmllr_stats(stats, {b.speaker_of, silence, nullptr}, tm, am, b.utterances, 0.3f, b.alignments,
                           b.features);
    return stats;
  };
  const SpeakerFmllrStats one = run(1), eight = run(8);
  for (std::size_t s = 0; s < 2; ++s) {
    const FmllrAccs a = committed(*one.slots[s]), c = committed(*eight.slots[s]);
    // Exact equality, not a tolerance: the per-speaker sums must not depend on thread scheduling.
    EXPECT_EQ(a.beta(), c.beta());
    EXPECT_EQ(a.k(), c.k());
    for (std::size_t i = 0; i < kDim; ++i) EXPECT_EQ(a.g(i), c.g(i));
  }
}

// A pass cut into batches anywhere (inside a speaker's utterances too) gives
// the same bytes as one batch, at any thread count.
TEST(AccumulateFmllrStats, SameBytesWhereverTheBatchesAreCut) {
  const TransitionModel tm = monophones();
  const AmDiagGmm am = random_model(5, tm.num_pdfs(), 4, kDim);
  const std::uint32_t silence[] = {1};
  const Batch b = random_batch(6, 120, 3);
  auto run = [&](std::vector<std::size_t> cuts, std::size_t threads) {
    const base::ThreadLimit limit(threads);
    SpeakerFmllrStats stats(3, kDim);
    // The final boundary is the batch end, so every utterance falls into exactly one call.
    cuts.push_back(b.utterances.size());
    // Each call covers [begin, cuts[c]); e.g. cuts {17, 18, 60} give the ranges 0-17, 17-18, 18-60
    // and 60-120, and the slots carry statistics across calls.
    for (std::size_t begin = 0, c = 0; c < cuts.size(); begin = cuts[c++]) {
      const std::size_t n = cuts[c] - begin;
      accumulate_fmllr_stats(stats, {b.speaker_of, silence, nullptr}, tm, am, std::span(b.utterances).subspan(begin, n),
                             0.3f, std::span(b.alignments).subspan(begin, n), std::span(b.features).subspan(begin, n));
    }
    return stats;
  };
  const SpeakerFmllrStats whole = run({}, 8);
  for (const auto& cuts : {std::vector<std::size_t>{1}, {17, 18, 60}, {33, 100}, {119}}) {
    SCOPED_TRACE(::testing::PrintToString(cuts));
    // A single cut runs on one thread and several cuts on eight, so batch cuts and thread counts
    // vary together against the uncut eight-thread run.
    const SpeakerFmllrStats cut = run(cuts, cuts.size() == 1 ? 1 : 8);
    for (std::size_t s = 0; s < 3; ++s) {
      const FmllrAccs a = committed(*whole.slots[s]), c = committed(*cut.slots[s]);
      EXPECT_EQ(a.beta(), c.beta());
      EXPECT_EQ(a.k(), c.k());
      for (std::size_t i = 0; i < kDim; ++i) EXPECT_EQ(a.g(i), c.g(i));
    }
  }
}

TEST(AccumulateFmllrStats, SpeakersWithoutAlignedUtterances) {
  const TransitionModel tm = monophones();
  const AmDiagGmm am = random_model(5, tm.num_pdfs(), 2, kDim);
  const std::uint32_t silence[] = {1};
  Batch b = random_batch(6, 12, 3);
  for (std::size_t i = 0; i < b.utterances.size(); ++i)
    if (b.speaker_of[b.utterances[i]] != 0) b.alignments[i].reset();
  // Four slots for three speakers, so slot 3 belongs to nobody in the batch.
  SpeakerFmllrStats stats(4, kDim);
  // Speaker 2 already holds statistics; speaker 3 is not in the batch.
  accumulate_fmllr_stats(stats, {b.speaker_of, silence, nullptr}, tm, am, {&b.utterances[0], 1}, 1.0f,
                         {&b.alignments[0], 1}, {&b.features[0], 1});
  // Position 0 is corpus utterance 2, and (2 * 7 + 3) % 3 = 2, so the first call fills slot 2; its
  // alignment was reset, so the slot holds zero statistics.
  ASSERT_EQ(b.speaker_of[b.utterances[0]], 2u);
  const FmllrAccs before = committed(*stats.slots[2]);

  // The full batch repeats position 0, so slot 2 must not receive that utterance a second time.
  accumulate_fmllr_stats(stats, {b.speaker_of, silence, nullptr}, tm, am, b.utterances, 1.0f, b.alignments, b.features);
  ASSERT_TRUE(stats.slots[1]);
  EXPECT_EQ(committed(*stats.slots[1]).beta(), 0.0);  // an empty slot becomes zero statistics
  const FmllrAccs after = committed(*stats.slots[2]);
  EXPECT_EQ(after.beta(), before.beta());  // a filled one keeps its value
  EXPECT_EQ(after.k(), before.k());
  EXPECT_FALSE(stats.slots[3]);
  // Speaker 0 kept its alignments at silence weight 1, so its occupancy is positive.
  EXPECT_GT(committed(*stats.slots[0]).beta(), 0.0);
}

// Each speaker of the batch is announced once, when its slot already holds
// its final statistics; speakers without aligned utterances too, speakers
// outside the batch never.
TEST(AccumulateFmllrStats, SettledSpeakersHoldTheirFinalStatistics) {
  const TransitionModel tm = monophones();
  const AmDiagGmm am = random_model(5, tm.num_pdfs(), 2, kDim);
  const std::uint32_t silence[] = {1};
  Batch b = random_batch(8, 40, 3);
  for (std::size_t i = 0; i < b.utterances.size(); ++i)
    if (b.speaker_of[b.utterances[i]] == 1) b.alignments[i].reset();
  SpeakerFmllrStats stats(4, kDim);
  std::map<std::size_t, std::pair<double, base::MatrixD>> seen;
  std::size_t calls = 0;
  // The callback reads the slot at announcement time, so a later addition to an already announced
  // speaker would make the recorded values differ from the final ones.
  accumulate_fmllr_stats(stats, {b.speaker_of, silence, nullptr}, tm, am, b.utterances, 1.0f, b.alignments, b.features,
                         [&](std::size_t speaker) {
                           ++calls;
                           const FmllrAccs now = committed(*stats.slots.at(speaker));
                           // emplace keeps the first announcement, while calls also counts
                           // repeats, so a second announcement of a speaker fails the count check.
                           seen.emplace(speaker, std::make_pair(now.beta(), now.k()));
                         });
  EXPECT_EQ(calls, 3u);
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& [speaker, at_call] : seen) {
    const FmllrAccs final_stats = committed(*stats.slots[speaker]);
    EXPECT_EQ(at_call.first, final_stats.beta()) << speaker;
    EXPECT_EQ(at_call.second, final_stats.k()) << speaker;
  }
  EXPECT_EQ(seen.at(1).first, 0.0);
  EXPECT_FALSE(seen.contains(3));
}

TEST(AccumulateFmllrStats, EmptyBatchAndBadSlots) {
  const TransitionModel tm = monophones();
  const AmDiagGmm am = random_model(7, tm.num_pdfs(), 2, kDim);
  const std::uint32_t silence[] = {1};
  SpeakerFmllrStats stats(2, kDim);
  // An empty batch with an empty speaker map neither fills nor touches any slot.
  accumulate_fmllr_stats(stats, {{}, silence, nullptr}, tm, am, {}, 1.0f, {}, {});
  EXPECT_FALSE(stats.slots[0] || stats.slots[1]);

  const Batch b = random_batch(8, 6, 2);
  // A slot of the wrong dimension makes the addition fatal.
  stats.slots[1].emplace(kDim + 1);
  EXPECT_FATAL(accumulate_fmllr_stats(stats, {b.speaker_of, silence, nullptr}, tm, am, b.utterances, 1.0f, b.alignments,
                                      b.features),
               "fMLLR: adding stats of different dim");
  EXPECT_FALSE(stats.slots[0]);  // nothing was added before the refusal

  // With 6 positions the modulus is 11, so every position maps to corpus utterance 2, whose
  // speaker is (2 * 7 + 3) % 2 = 1; a single slot cannot hold it.
  SpeakerFmllrStats small(1, kDim);
  EXPECT_FATAL_PREFIX(accumulate_fmllr_stats(small, {b.speaker_of, silence, nullptr}, tm, am, b.utterances, 1.0f,
                                             b.alignments, b.features),
                      "index out of bounds");
}

TEST(AccumulateFmllrFrameWeights, SilencePdfsTakeTheSilenceWeight) {
  const TransitionModel tm = monophones();
  // Here silence is given as the pdf set 0-4.
  const std::unordered_set<std::uint32_t> silence = {0, 1, 2, 3, 4};
  AlignResult r;
  // Five transition ids for four feature rows: the result stops at the row count, and ids 1 and 18
  // are silence while 19 and 30 are speech.
  r.alignment = {1, 18, 19, 30, 2};
  const MatrixF features(4, kDim);
  // An unaligned utterance yields no frame weights.
  EXPECT_FALSE(accumulate_fmllr_frame_weights(std::nullopt, features, tm, silence, 0.5f));
  const auto f = accumulate_fmllr_frame_weights(r, features, tm, silence, 0.25f);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->pdfs, (Ids{tm.id_to_pdf()[1], tm.id_to_pdf()[18], tm.id_to_pdf()[19], tm.id_to_pdf()[30]}));
  EXPECT_EQ(f->weights, (std::vector<float>{0.25f, 0.25f, 1.0f, 1.0f}));
  // Transition ids end at 30 (18 for silence and 6 for each speech phone), so 31 is out of range.
  r.alignment = {31};
  EXPECT_FATAL_PREFIX(accumulate_fmllr_frame_weights(r, features, tm, silence, 1.0f), "index out of bounds");
}

}  // namespace
}  // namespace lumra::test
