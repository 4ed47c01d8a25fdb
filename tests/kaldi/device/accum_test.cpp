/*
 * Checks that batch accumulation of GMM statistics gives exactly the bits of a simple reference:
 * each utterance accumulated alone, frame by frame, then added in order. random_batch builds
 * utterances whose pdf ids come in runs, one_by_one builds the reference, and expect_identical
 * compares every total and per-pdf vector byte for byte. Runs are repeated under several
 * ThreadLimit values. Further tests cover skipped frames, adding onto existing statistics, frame
 * and id lists of unequal length, a single Gaussian, and fatal errors that must leave the
 * accumulator exactly as it was.
 */
#include "kaldi/device/accum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "../fatal_matchers.h"
#include "base/parallel.h"
#include "device_fixtures.h"

namespace lumra::test {

using namespace lumra::kaldi;

namespace {

using base::MatrixF;
using Pdfs = std::vector<std::uint32_t>;

// features[u] and pdfs[u] describe the same utterance; the pdf list may be longer or shorter than
// the matrix's row count.
struct Batch {
  std::vector<MatrixF> features;
  std::vector<Pdfs> pdfs;
};

// Utterances of random lengths whose frames sit in runs of one pdf, like an
// alignment.
Batch random_batch(std::uint64_t seed, std::size_t utterances, std::size_t num_pdfs, std::size_t dim) {
  auto rng = base::Xoshiro256pp::from_seed(seed);
  Batch b;
  for (std::size_t u = 0; u < utterances; ++u) {
    // From 1 to 120 frames: uniform() in [0, 1) times 120, truncated, plus one, so no utterance is
    // empty.
    const std::size_t frames = 1 + static_cast<std::size_t>(rng.uniform() * 120);
    b.features.push_back(random_frames(rng, frames, dim));
    Pdfs pdfs;
    while (pdfs.size() < frames) {
      const auto p = static_cast<std::uint32_t>(rng.uniform() * static_cast<double>(num_pdfs));
      // Each pdf repeats for a run of 1 to 6 frames, cut short at the utterance end, so every
      // utterance gets exactly as many ids as rows.
      for (std::size_t run = 1 + static_cast<std::size_t>(rng.uniform() * 6); run > 0 && pdfs.size() < frames; --run)
        pdfs.push_back(p);
    }
    b.pdfs.push_back(std::move(pdfs));
  }
  return b;
}

// The reference: each utterance accumulated alone, frame by frame, into
// statistics of the whole model, and these added in utterance order.
AccumAmDiagGmm one_by_one(const Batch& b, const AmDiagGmm& am, GmmFlags flags) {
  AccumAmDiagGmm sum(am, flags);
  for (std::size_t u = 0; u < b.features.size(); ++u) {
    AccumAmDiagGmm one(am, flags);
    // Only the shorter of rows and ids is used, the same rule the batch code must follow; every
    // frame has weight 1.
    for (std::size_t t = 0; t < std::min(b.features[u].rows(), b.pdfs[u].size()); ++t)
      one.accumulate_for_gmm(am, b.features[u].row(t), b.pdfs[u][t], 1.0f);
    // The batch result must reproduce this order of floating-point additions to match bit for bit.
    sum.add(one);
  }
  return sum;
}

bool same_bytes(const std::vector<double>& a, const std::vector<double>& b) {
  // memcmp compares raw bits, so 0.0 and -0.0 count as different; the empty check keeps memcmp off
  // empty vectors.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

void expect_identical(const AccumAmDiagGmm& a, const AccumAmDiagGmm& b) {
  ASSERT_EQ(a.num_pdfs(), b.num_pdfs());
  // Both totals are packed into two-element vectors so that same_bytes can compare them bitwise
  // too.
  EXPECT_TRUE(same_bytes({a.total_frames, a.total_log_like}, {b.total_frames, b.total_log_like}));
  for (std::size_t p = 0; p < a.num_pdfs(); ++p) {
    EXPECT_EQ(a.accums[p].flags, b.accums[p].flags);
    EXPECT_TRUE(same_bytes(a.accums[p].occupancy, b.accums[p].occupancy)) << "pdf " << p;
    EXPECT_TRUE(same_bytes(a.accums[p].mean_accumulator.vec(), b.accums[p].mean_accumulator.vec())) << "pdf " << p;
    EXPECT_TRUE(same_bytes(a.accums[p].variance_accumulator.vec(), b.accums[p].variance_accumulator.vec()))
        << "pdf " << p;
  }
}

// The batch accumulated at each thread count equals `expected`, bit for bit.
void expect_identical_at(std::initializer_list<std::size_t> thread_counts, const Batch& b, const AmDiagGmm& am,
                         GmmFlags flags, const AccumAmDiagGmm& expected) {
  for (std::size_t threads : thread_counts) {
    SCOPED_TRACE(threads);
    // The limit lasts for one iteration, so each thread count gets its own accumulation into a
    // fresh accumulator.
    const base::ThreadLimit limit(threads);
    AccumAmDiagGmm acc(am, flags);
    accumulate_on_device(nullptr, b.features, b.pdfs, am, acc);
    expect_identical(acc, expected);
  }
}

TEST(AccumulateOnCpu, EqualsPerUtteranceSumsBitForBitAtAnyThreadCount) {
  // More utterances than one wave, so partial sums cross waves too.
  const AmDiagGmm am = random_model(1, 30, 6, 13);
  const Batch b = random_batch(2, 300, 30, 13);
  // Three flag sets: everything, means with weights, and weights only.
  for (GmmFlags flags : {kGmmAll, GmmFlags(kGmmMeans | kGmmWeights), kGmmWeights}) {
    SCOPED_TRACE(int(flags));
    // Three threads divides the work unevenly, unlike 1 and 8.
    expect_identical_at({1, 3, 8}, b, am, flags, one_by_one(b, am, flags));
  }
}

// A skipped frame is a removed row, bit for bit: whole utterances of skips,
// skips across waves and skips beyond the used frames.
TEST(AccumulateOnCpu, SkippedFramesAreRemovedRows) {
  const AmDiagGmm am = random_model(5, 30, 6, 13);
  Batch b = random_batch(6, 300, 30, 13);
  Batch removed;
  auto rng = base::Xoshiro256pp::from_seed(7);
  for (std::size_t u = 0; u < b.features.size(); ++u) {
    // Utterances 3, 53, 103 and so on are skipped entirely and become empty matrices in `removed`;
    // in the others each frame is skipped with probability 0.3.
    const bool all = u % 50 == 3;
    std::vector<std::size_t> kept;
    for (std::size_t t = 0; t < b.pdfs[u].size(); ++t) {
      if (all || rng.uniform() < 0.3)
        b.pdfs[u][t] = kSkipFrame;
      else
        kept.push_back(t);
    }
    // `removed` holds only the kept rows, with their ids in the same order.
    MatrixF rows(kept.size(), b.features[u].cols());
    Pdfs pdfs;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      std::copy(b.features[u].row(kept[i]).begin(), b.features[u].row(kept[i]).end(), rows.row(i).begin());
      pdfs.push_back(b.pdfs[u][kept[i]]);
    }
    removed.features.push_back(std::move(rows));
    removed.pdfs.push_back(std::move(pdfs));
  }
  b.pdfs[0].push_back(kSkipFrame);  // past the last row: unused either way
  expect_identical_at({1, 8}, b, am, kGmmAll, one_by_one(removed, am, kGmmAll));
}

TEST(AccumulateOnCpu, GeneratedCorpus) {
  const auto& features = corpus_features();
  if (!features) GTEST_SKIP() << generated_corpus_skip_reason();
  // 40 pdfs of 4 Gaussians fitted to the corpus frames, so that the scores are realistic.
  const AmDiagGmm am = model_from_frames(4, *features, 40, 4);
  Batch b;
  b.features = *features;
  auto rng = base::Xoshiro256pp::from_seed(8);
  for (const auto& f : *features) {
    Pdfs pdfs;
    for (std::size_t t = 0; t < f.rows(); ++t)
      pdfs.push_back(t % 7 == 0 ? static_cast<std::uint32_t>(rng.uniform() * 40) : (pdfs.empty() ? 0 : pdfs.back()));
    b.pdfs.push_back(std::move(pdfs));
  }
  expect_identical_at({1, 8}, b, am, kGmmAll, one_by_one(b, am, kGmmAll));
}

// Accumulation must add to what the accumulator already holds: after the second call, acc must
// equal the first batch's statistics plus the second batch's reference, bit for bit.
TEST(AccumulateOnCpu, AddsToExistingStatistics) {
  const AmDiagGmm am = random_model(3, 10, 4, 5);
  const Batch first = random_batch(4, 20, 10, 5), second = random_batch(5, 20, 10, 5);
  AccumAmDiagGmm acc(am, kGmmAll);
  accumulate_on_cpu(first.features, first.pdfs, am, acc);
  AccumAmDiagGmm expected = acc;
  expected.add(one_by_one(second, am, kGmmAll));
  accumulate_on_cpu(second.features, second.pdfs, am, acc);
  expect_identical(acc, expected);

  // Both batches in one call: the same statistics up to rounding.
  Batch both = first;
  both.features.insert(both.features.end(), second.features.begin(), second.features.end());
  both.pdfs.insert(both.pdfs.end(), second.pdfs.begin(), second.pdfs.end());
  AccumAmDiagGmm together(am, kGmmAll);
  accumulate_on_cpu(both.features, both.pdfs, am, together);
  // One call over both batches groups the additions differently, so only closeness is required;
  // frame counts are whole numbers that double holds exactly.
  EXPECT_DOUBLE_EQ(together.total_frames, acc.total_frames);
  EXPECT_NEAR(together.total_log_like, acc.total_log_like, 1e-9 * std::fabs(acc.total_log_like));
  for (std::size_t p = 0; p < 10; ++p)
    for (std::size_t e = 0; e < acc.accums[p].mean_accumulator.size(); ++e)
      EXPECT_NEAR(together.accums[p].mean_accumulator.vec()[e], acc.accums[p].mean_accumulator.vec()[e], 1e-9);
}

TEST(AccumulateOnCpu, UsesTheShorterOfFramesAndPdfIds) {
  const AmDiagGmm am = random_model(6, 3, 2, 4);
  auto rng = base::Xoshiro256pp::from_seed(7);
  struct Case {
    std::size_t rows, ids;
  };
  // 100 rows with 98 ids, and 98 rows with 100 ids; each should use 98 frames.
  for (const Case c : {Case{100, 98}, Case{98, 100}}) {
    // Ids past the used frames may be anything, even out of range.
    Pdfs pdfs(c.ids, 1);
    // The model has 3 pdfs, so id 99 would be fatal if it were used; it sits at index 99, past the
    // 98 rows.
    if (c.ids > c.rows) pdfs.back() = 99;
    const std::vector<MatrixF> features = {random_frames(rng, c.rows, 4)};
    AccumAmDiagGmm acc(am, kGmmAll);
    // A span over one pdf list, for the single utterance.
    accumulate_on_cpu(features, {&pdfs, 1}, am, acc);
    EXPECT_EQ(acc.total_frames, 98.0);
  }
}

// With one Gaussian its posterior is 1 on every frame, so the occupancy is exactly 5 and the
// log-likelihood total is the sum of the component log-likelihoods in frame order.
TEST(AccumulateOnCpu, SingleGaussianHasPosteriorOne) {
  auto rng = base::Xoshiro256pp::from_seed(9);
  AmDiagGmm am;
  am.add_pdf(random_gmm(rng, 1, 6));
  const std::vector<MatrixF> features = {random_frames(rng, 5, 6)};
  const std::vector<Pdfs> pdfs = {Pdfs(5, 0)};
  AccumAmDiagGmm acc(am, kGmmAll);
  accumulate_on_cpu(features, pdfs, am, acc);
  EXPECT_EQ(acc.accums[0].occupancy[0], 5.0);
  double expected = 0.0;
  std::vector<float> ll;
  for (std::size_t t = 0; t < 5; ++t) {
    am.get_pdf(0).component_log_likes(features[0].row(t), ll);
    expected += ll[0];
  }
  EXPECT_EQ(acc.total_log_like, expected);
}

TEST(AccumulateOnCpu, FatalErrorsLeaveTheStatisticsUntouched) {
  const AmDiagGmm am = random_model(10, 4, 3, 5);
  const Batch good = random_batch(11, 200, 4, 5);
  AccumAmDiagGmm acc(am, kGmmAll);
  accumulate_on_cpu(good.features, good.pdfs, am, acc);
  const AccumAmDiagGmm before = acc;

  Batch b = good;
  // 199 pdf lists for 200 utterances.
  b.pdfs.pop_back();
  EXPECT_FATAL(accumulate_on_device(nullptr, b.features, b.pdfs, am, acc),
               "one pdf list per utterance (left: 199, right: 200)");
  b = good;
  // Utterance 7 gets 4-dimensional frames against a 5-dimensional model.
  b.features[7] = MatrixF(3, 4);
  EXPECT_FATAL(accumulate_on_device(nullptr, b.features, b.pdfs, am, acc), "feature dim 4 does not match model dim 5");
  b = good;
  // Model has pdfs 0 to 3, so id 4 is out of range. Putting it in utterance 150 means earlier
  // utterances have valid data, and their partial statistics must not reach acc.
  b.pdfs[150][0] = 4;
  EXPECT_FATAL(accumulate_on_device(nullptr, b.features, b.pdfs, am, acc),
               "AccumAmDiagGmm::accumulate_for_gmm: pdf out of range");
  // A frame whose every Gaussian scores -inf, in a later wave of utterances.
  b = good;
  // A NaN in one feature makes every Gaussian's score invalid for that frame.
  b.features[190](0, 2) = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FATAL(accumulate_on_device(nullptr, b.features, b.pdfs, am, acc),
               "DiagGmm::component_posteriors: invalid answer (overflow or invalid variances/features?)");
  expect_identical(acc, before);

  // The accumulator is sized for a 5-pdf model but used with a 4-pdf one; the mismatch is reported
  // by add.
  AccumAmDiagGmm other(random_model(12, 5, 3, 5), kGmmAll);
  EXPECT_FATAL(accumulate_on_device(nullptr, good.features, good.pdfs, am, other),
               "AccumAmDiagGmm::add: pdf count mismatch (left: 5, right: 4)");

  AmDiagGmm with_empty = am;
  DiagGmm empty;
  empty.means_invvars = MatrixF(0, 5);
  empty.inv_vars = MatrixF(0, 5);
  // A pdf with zero Gaussians, appended as pdf 4; the batch's ids (0 to 3) never refer to it.
  with_empty.add_pdf(empty);
  AccumAmDiagGmm for_empty(am, kGmmAll);
  // A default entry gives for_empty one accumulator per pdf, so the error is raised on the
  // zero-sized mixture and not on a count mismatch.
  for_empty.accums.emplace_back();
  EXPECT_FATAL(accumulate_on_device(nullptr, good.features, good.pdfs, with_empty, for_empty),
               "AccumDiagGmm::new needs positive sizes");
}

}  // namespace
}  // namespace lumra::test
