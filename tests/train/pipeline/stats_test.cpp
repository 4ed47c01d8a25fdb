/*
 * Checks the two batch accumulators against sums built by hand. The hand-built sums come from a
 * tiny two-phone model, random features and random alignments. `make_batch` builds utterances with
 * some slots absent and alignment lengths that differ from the feature rows. `reference` and the
 * piecewise loop in the last accumulation test recompute the expected statistics in a fixed order.
 * The tests also check per-slot progress ticks, sub-batch logging, identical bits for one and
 * eight threads, fatal inputs, and `BatchStats::add`.
 */
#include "train/pipeline/stats.h"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "kaldi/gmm/diag.h"
#include "kaldi/hmm/context.h"
#include "kaldi/hmm/topology.h"

namespace lumra::test {
namespace {

using namespace lumra::align;
using namespace lumra::train;

using base::MatrixF;

// Feature dimension shared by the random features and every Gaussian, so rows can be scored by the
// model.
constexpr std::size_t kDim = 3;

// Two one-state phones with two-Gaussian pdfs: transition ids 1..4 (phone 1's
// self-loop and exit, then phone 2's).
struct Model {
  kaldi::Topology topology;
  // Optional because these can only be built in the constructor body, after the topology exists
  // and the stub map has counted the leaves.
  std::optional<kaldi::ContextDependency> ctx;
  std::optional<kaldi::TransitionModel> tm;
  kaldi::AmDiagGmm am;

  Model() {
    topology = kaldi::build_topology(std::vector<std::uint32_t>{1}, std::vector<std::uint32_t>{2}, 2, 1);
    std::int32_t leaves = 0;
    // The stub map advances `leaves` as it hands out pdfs; the loop below builds one GMM per leaf
    // it counted.
    ctx.emplace(1, 0, kaldi::stub_map_for_phone_sets({{1}, {2}}, topology, {false, false}, leaves));
    tm.emplace(*ctx, topology);
    std::vector<kaldi::DiagGmm> gmms;
    for (std::int32_t p = 0; p < leaves; ++p) {
      // Components at +shift and -shift with variances 1 + shift/2 and 2.
      const float shift = 0.5f + static_cast<float>(p);
      kaldi::DiagGmm g;
      g.weights = {0.6f, 0.4f};
      g.inv_vars = MatrixF(2, kDim);
      g.means_invvars = MatrixF(2, kDim);
      for (std::size_t d = 0; d < kDim; ++d) {
        // For pdf 0 (shift 0.5) component 0 gets inverse variance 1 / 1.25 = 0.8; for pdf 1 (shift
        // 1.5) it gets 1 / 1.75.
        g.inv_vars(0, d) = 1.0f / (1.0f + 0.5f * shift);
        g.inv_vars(1, d) = 0.5f;
        // Entries hold mean times inverse variance, so component 0's mean is `+shift` and
        // component 1's is `-shift` in every dimension.
        g.means_invvars(0, d) = shift * g.inv_vars(0, d);
        g.means_invvars(1, d) = -shift * g.inv_vars(1, d);
      }
      // The constants depend on the weights, means and variances, so they are computed after all
      // of these are set.
      g.compute_gconsts();
      gmms.push_back(std::move(g));
    }
    am = kaldi::AmDiagGmm(std::move(gmms));
  }
};

// Seeded per utterance, so the same batch is rebuilt identically in every test and run.
MatrixF random_features(std::size_t rows, std::uint64_t seed) {
  auto rng = base::Xoshiro256pp::from_seed(seed);
  MatrixF m(rows, kDim);
  for (std::size_t t = 0; t < rows; ++t)
    for (std::size_t d = 0; d < kDim; ++d) m(t, d) = static_cast<float>(rng.normal());
  return m;
}

AlignmentSlot alignment(std::size_t frames, std::uint64_t seed, std::uint32_t num_ids) {
  auto rng = base::Xoshiro256pp::from_seed(seed);
  kaldi::AlignResult r;
  // Ids are drawn from 1..num_ids, never 0; consecutive ids need not form a path of the HMM, and
  // accumulation here needs only that each id exists.
  for (std::size_t t = 0; t < frames; ++t) r.alignment.push_back(1 + static_cast<std::uint32_t>(rng.next() % num_ids));
  return r;
}

struct Batch {
  std::vector<AlignmentSlot> slots;
  std::vector<MatrixF> features;
};

// n utterances of 3..12 frames; every third absent; alignments sometimes
// longer, sometimes shorter than the features.
Batch make_batch(const Model& m, std::size_t n) {
  Batch b;
  const auto ids = static_cast<std::uint32_t>(m.tm->num_transition_ids());
  for (std::size_t i = 0; i < n; ++i) {
    // Rows run from 3 to 12 as `i` goes round modulo 10.
    const std::size_t rows = 3 + i % 10;
    b.features.push_back(random_features(rows, i));
    // Every third slot is absent: 300 of 900 in the first test, leaving 600 present.
    if (i % 3 == 2)
      b.slots.push_back(std::nullopt);
    else
      b.slots.push_back(alignment(rows + (i % 5) - 2, 1000 + i, ids));
  }
  return b;
}

// The statistics added up utterance by utterance, frame by frame.
BatchStats reference(const Model& m, const Batch& b) {
  BatchStats s = BatchStats::zeros(m.am, *m.tm);
  for (std::size_t i = 0; i < b.slots.size(); ++i) {
    if (!b.slots[i]) continue;
    // Only frames covered by both the features and the alignment count, whichever is shorter.
    const std::size_t frames = std::min(b.features[i].rows(), b.slots[i]->alignment.size());
    for (std::size_t t = 0; t < frames; ++t) {
      const std::uint32_t id = b.slots[i]->alignment[t];
      // Transition counts are indexed by the id itself, so the vector holds num_transition_ids + 1
      // entries.
      s.transitions[id] += 1.0;
      s.gmm.accumulate_for_gmm(m.am, b.features[i].row(t), m.tm->id_to_pdf()[id], 1.0f);
    }
  }
  return s;
}

void expect_near(const BatchStats& a, const BatchStats& b) {
  EXPECT_EQ(a.transitions, b.transitions);
  EXPECT_DOUBLE_EQ(a.gmm.total_frames, b.gmm.total_frames);
  // The log-likelihood is compared with a relative tolerance because the batch sums in another
  // order than the reference.
  EXPECT_NEAR(a.gmm.total_log_like, b.gmm.total_log_like, 1e-6 * std::abs(b.gmm.total_log_like));
  ASSERT_EQ(a.gmm.num_pdfs(), b.gmm.num_pdfs());
  for (std::size_t p = 0; p < a.gmm.num_pdfs(); ++p) {
    for (std::size_t k = 0; k < a.gmm.accums[p].occupancy.size(); ++k)
      EXPECT_NEAR(a.gmm.accums[p].occupancy[k], b.gmm.accums[p].occupancy[k], 1e-6);
    for (std::size_t k = 0; k < a.gmm.accums[p].mean_accumulator.size(); ++k) {
      EXPECT_NEAR(a.gmm.accums[p].mean_accumulator.data()[k], b.gmm.accums[p].mean_accumulator.data()[k], 1e-6);
      EXPECT_NEAR(a.gmm.accums[p].variance_accumulator.data()[k], b.gmm.accums[p].variance_accumulator.data()[k], 1e-6);
    }
  }
}

TEST(AccumulateBatch, MatchesFrameByFrameSumsInSubBatches) {
  const Model m;
  // Sub-batches are cut from present utterances only: 600 of them make 256 + 256 + 88.
  const Batch b = make_batch(m, 900);  // 600 present: sub-batches of 256, 256, 88
  const ProgressReporter reporter(ProgressOptions{.quiet = true, .no_terminal = true});
  base::log::CaptureLog log(base::log::Filter::parse("lumra_train::pipeline::stats=debug"));
  BatchStats stats;
  std::uint64_t ticks = 0;
  {
    const PassGuard pass = reporter.begin_pass("accumulate", 900, 0);
    stats = accumulate_batch(nullptr, m.am, *m.tm, b.slots, b.features, pass);
    ticks = pass.ticks();
  }
  // Every slot ticks, absent ones included: 900, not 600.
  EXPECT_EQ(ticks, 900u);
  const auto events = log.find("accumulate_batch");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].field("utts"), "256");
  EXPECT_EQ(events[1].field("utts"), "256");
  EXPECT_EQ(events[2].field("utts"), "88");
  expect_near(stats, reference(m, b));

  // The same bits on one thread and on eight.
  auto run = [&](std::size_t threads) {
    // The limit holds only for this call, so the two runs differ in thread count alone.
    const base::ThreadLimit limit(threads);
    const PassGuard pass = reporter.begin_pass("accumulate", 0, 0);
    return accumulate_batch(nullptr, m.am, *m.tm, b.slots, b.features, pass);
  };
  const BatchStats one = run(1), eight = run(8);
  // Exact equality: the result must not depend on how work is spread over threads.
  EXPECT_EQ(one.gmm.total_log_like, eight.gmm.total_log_like);
  for (std::size_t p = 0; p < one.gmm.num_pdfs(); ++p)
    EXPECT_EQ(one.gmm.accums[p].mean_accumulator, eight.gmm.accums[p].mean_accumulator);
}

TEST(AccumulateBatch, AllAbsentGivesZerosAndOneTick) {
  const Model m;
  Batch b = make_batch(m, 5);
  for (auto& s : b.slots) s.reset();
  const ProgressReporter reporter(ProgressOptions{.quiet = true, .no_terminal = true});
  const PassGuard pass = reporter.begin_pass("accumulate", 5, 0);
  const BatchStats stats = accumulate_batch(nullptr, m.am, *m.tm, b.slots, b.features, pass);
  // All five slots tick although none of them contributes a frame.
  EXPECT_EQ(pass.ticks(), 5u);
  EXPECT_EQ(stats.gmm.total_frames, 0.0);
  // With no frames the per-frame log-likelihood is reported as 0 rather than a division by zero.
  EXPECT_EQ(stats.loglike_per_frame(), 0.0);
  EXPECT_EQ(stats.transitions, std::vector<double>(m.tm->num_transition_ids() + 1, 0.0));
}

TEST(AccumulateBatch, BadInputsAreFatal) {
  const Model m;
  Batch b = make_batch(m, 4);
  const ProgressReporter reporter(ProgressOptions{.quiet = true, .no_terminal = true});
  const PassGuard pass = reporter.begin_pass("accumulate", 0, 0);
  // Three feature matrices for four slots: the counts must match.
  std::vector<MatrixF> fewer(b.features.begin(), b.features.begin() + 3);
  EXPECT_THROW(accumulate_batch(nullptr, m.am, *m.tm, b.slots, fewer, pass), base::Fatal);
  // The model has only ids 1..4, so 99 is out of range for both accumulators.
  b.slots[0]->alignment[0] = 99;  // no such transition id
  EXPECT_THROW(accumulate_batch(nullptr, m.am, *m.tm, b.slots, b.features, pass), base::Fatal);
  EXPECT_THROW(accumulate_alignment_stats(b.slots, m.am, *m.tm, b.features, b.features, pass), base::Fatal);
}

TEST(AccumulateAlignmentStats, PosteriorsFromOneFeatureSetSumsOverAnother) {
  const Model m;
  const Batch b = make_batch(m, 50);
  const ProgressReporter reporter(ProgressOptions{.quiet = true, .no_terminal = true});
  // With the same features on both sides it is accumulate_batch's result.
  BatchStats same;
  {
    const PassGuard pass = reporter.begin_pass("two-feats stats", 50, 0);
    // Posteriors and sums taken from the same features must reproduce the single-feature
    // reference.
    same = accumulate_alignment_stats(b.slots, m.am, *m.tm, b.features, b.features, pass);
    EXPECT_EQ(pass.ticks(), 50u);
  }
  expect_near(same, reference(m, b));

  // Doubled statistics features: occupancies and likelihoods stay, the sums double.
  std::vector<MatrixF> doubled = b.features;
  for (auto& f : doubled)
    for (std::size_t k = 0; k < f.size(); ++k) f.data()[k] *= 2.0f;
  auto run = [&](std::size_t threads) {
    const base::ThreadLimit limit(threads);
    const PassGuard pass = reporter.begin_pass("two-feats stats", 0, 0);
    return accumulate_alignment_stats(b.slots, m.am, *m.tm, b.features, doubled, pass);
  };
  const BatchStats two = run(8);
  EXPECT_EQ(two.gmm.total_log_like, same.gmm.total_log_like);
  EXPECT_EQ(two.transitions, same.transitions);
  for (std::size_t p = 0; p < two.gmm.num_pdfs(); ++p) {
    EXPECT_EQ(two.gmm.accums[p].occupancy, same.gmm.accums[p].occupancy);
    for (std::size_t k = 0; k < two.gmm.accums[p].mean_accumulator.size(); ++k)
      EXPECT_DOUBLE_EQ(two.gmm.accums[p].mean_accumulator.data()[k],
                       2.0 * same.gmm.accums[p].mean_accumulator.data()[k]);
  }
  // Checked against the eight-thread run bit for bit, variance sums included.
  const BatchStats one = run(1);
  EXPECT_EQ(one.gmm.total_log_like, two.gmm.total_log_like);
  for (std::size_t p = 0; p < two.gmm.num_pdfs(); ++p)
    EXPECT_EQ(one.gmm.accums[p].variance_accumulator, two.gmm.accums[p].variance_accumulator);
}

// The two-feature statistics keep the bits of their frame-by-frame form:
// positions in 16 fixed pieces, each piece's frames added one after another
// into statistics of its own, and the pieces added in order.
TEST(AccumulateAlignmentStats, SameBitsAsFrameByFrameAccumulation) {
  const Model m;
  const Batch b = make_batch(m, 70);
  std::vector<MatrixF> other = b.features;
  for (auto& f : other)
    for (std::size_t k = 0; k < f.size(); ++k) f.data()[k] = 0.5f * f.data()[k] + 0.25f;
  // For 70 utterances a piece is (70 + 15) / 16 = 5, giving 14 pieces starting at 0, 5, …, 65.
  const std::size_t piece = (b.slots.size() + 15) / 16;
  std::optional<BatchStats> expected;
  std::vector<float> posteriors;
  for (std::size_t begin = 0; begin < b.slots.size(); begin += piece) {
    BatchStats s = BatchStats::zeros(m.am, *m.tm);
    for (std::size_t p = begin; p < std::min(b.slots.size(), begin + piece); ++p) {
      if (!b.slots[p]) continue;
      const std::size_t frames = std::min(b.features[p].rows(), b.slots[p]->alignment.size());
      // The log-likelihood is summed per utterance in double, then added to the total, matching
      // the accumulator's order of additions.
      double loglike = 0.0;
      for (std::size_t t = 0; t < frames; ++t) {
        const std::uint32_t id = b.slots[p]->alignment[t], pdf = m.tm->id_to_pdf()[id];
        s.transitions[id] += 1.0;
        // Fills `posteriors` from the alignment features and returns the frame's log-likelihood;
        // the sums then go to the other feature set.
        loglike += m.am.get_pdf(pdf).component_posteriors(b.features[p].row(t), posteriors);
        s.gmm.accums[pdf].accumulate_from_posteriors(other[p].row(t), posteriors);
      }
      s.gmm.total_log_like += loglike;
      s.gmm.total_frames += static_cast<double>(frames);
    }
    // The first piece becomes the total, and later pieces are added in piece order.
    if (expected)
      expected->add(s);
    else
      expected = std::move(s);
  }
  const ProgressReporter reporter(ProgressOptions{.quiet = true, .no_terminal = true});
  const PassGuard pass = reporter.begin_pass("two-feats stats", 0, 0);
  const BatchStats got = accumulate_alignment_stats(b.slots, m.am, *m.tm, b.features, other, pass);
  EXPECT_EQ(got.transitions, expected->transitions);
  EXPECT_EQ(got.gmm.total_frames, expected->gmm.total_frames);
  EXPECT_EQ(got.gmm.total_log_like, expected->gmm.total_log_like);
  for (std::size_t p = 0; p < got.gmm.num_pdfs(); ++p) {
    EXPECT_EQ(got.gmm.accums[p].occupancy, expected->gmm.accums[p].occupancy) << p;
    EXPECT_EQ(got.gmm.accums[p].mean_accumulator, expected->gmm.accums[p].mean_accumulator) << p;
    EXPECT_EQ(got.gmm.accums[p].variance_accumulator, expected->gmm.accums[p].variance_accumulator) << p;
  }
}

TEST(BatchStats, AddSumsTransitionsOverTheShorterList) {
  const Model m;
  BatchStats a = BatchStats::zeros(m.am, *m.tm), b = BatchStats::zeros(m.am, *m.tm);
  a.transitions = {1, 2, 3};
  // `b` is shorter: the first two counts are summed and `a`'s third is kept.
  b.transitions = {10, 20};
  b.gmm.total_frames = 4;
  b.gmm.total_log_like = -8;
  a.add(b);
  EXPECT_EQ(a.transitions, (std::vector<double>{11, 22, 3}));
  // `a` started with zero frames, so after adding it has -8 / 4 = -2 per frame.
  EXPECT_EQ(a.loglike_per_frame(), -2.0);
  // A model with one pdf gives statistics whose pdf count differs from `a`'s, which `add` refuses.
  BatchStats other = BatchStats::zeros(kaldi::AmDiagGmm(std::vector<kaldi::DiagGmm>{m.am.get_pdf(0)}), *m.tm);
  EXPECT_THROW(a.add(other), base::Fatal);
}

}  // namespace
}  // namespace lumra::test
