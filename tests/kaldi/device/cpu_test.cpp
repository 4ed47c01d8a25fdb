/*
 * Tests CPU scoring of utterances against an acoustic model. score_utterances returns, per
 * utterance, a [frames, list length] matrix of pdf log-likelihoods. It must match
 * AmDiagGmm::log_likelihood within a relative tolerance, give the same bits at 1 and 8 threads,
 * and give a pdf's column the same bits whatever else is listed. PartialScores computes blocks of
 * frames and columns on demand, with the bits of the whole matrix. pdf_log_sum_exp, the per-pdf
 * reduction of Gaussian scores, is tested on special values, against a double-precision reference,
 * and for identical bits across its Plain, Avx2 and Avx512 kernels.
 */
#include "kaldi/device/cpu.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "../fatal_matchers.h"
#include "base/parallel.h"
#include "device_fixtures.h"

namespace lumra::test {

using namespace lumra::kaldi;

namespace {

using base::MatrixF;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The reference: per-mixture scoring of DiagGmm (double-precision sum of exps).
float reference_score(const AmDiagGmm& am, std::uint32_t pdf, std::span<const float> frame) {
  return am.log_likelihood(pdf, frame);
}

// Scores agree with the reference within 1e-4 relative (absolute for |ref| < 1).
void expect_scores_match(const AmDiagGmm& am, const std::vector<MatrixF>& features,
                         const std::vector<std::vector<std::uint32_t>>& lists, const std::vector<MatrixF>& scores) {
  ASSERT_EQ(scores.size(), features.size());
  for (std::size_t u = 0; u < features.size(); ++u) {
    // One result matrix per utterance, with one row per frame and one column per list entry,
    // counting duplicates.
    ASSERT_EQ(scores[u].rows(), features[u].rows());
    ASSERT_EQ(scores[u].cols(), lists[u].size());
    for (std::size_t t = 0; t < features[u].rows(); ++t)
      for (std::size_t j = 0; j < lists[u].size(); ++j) {
        const float ref = reference_score(am, lists[u][j], features[u].row(t));
        const float got = scores[u](t, j);
        // The tolerance is 1e-4 relative when |ref| is at least 1 and 1e-4 absolute below that;
        // for ref = -250, for example, 0.025 is allowed.
        ASSERT_NEAR(got, ref, 1e-4 * std::max(1.0f, std::fabs(ref)))
            << "utterance " << u << " frame " << t << " pdf " << lists[u][j];
      }
  }
}

TEST(ScoreUtterances, RandomModelsMatchPerMixtureScoring) {
  struct Case {
    std::size_t dim, pdfs, max_gauss;
  };
  // Odd sizes around the vector width and the frame-block size.
  const Case cases[] = {{1, 5, 3}, {2, 7, 1}, {3, 11, 4}, {7, 13, 9}, {13, 40, 8}, {40, 60, 16}};
  const std::size_t frame_counts[] = {0, 1, 2, 15, 16, 17, 31, 33, 64, 65, 300};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("dim {}, {} pdfs of up to {} Gaussians", c.dim, c.pdfs, c.max_gauss));
    // The seed differs for each case, for example 13 * 100 + 40 = 1340.
    const AmDiagGmm am = random_model(c.dim * 100 + c.pdfs, c.pdfs, c.max_gauss, c.dim);
    auto rng = base::Xoshiro256pp::from_seed(c.dim);
    std::vector<MatrixF> features;
    std::vector<std::vector<std::uint32_t>> lists;
    for (std::size_t n : frame_counts) {
      features.push_back(random_frames(rng, n, c.dim));
      std::vector<std::uint32_t> list;
      // The list has 1 to c.pdfs ids, drawn with replacement, so repeats are likely.
      const std::size_t k = 1 + static_cast<std::size_t>(rng.uniform() * static_cast<double>(c.pdfs));
      for (std::size_t j = 0; j < k; ++j)
        list.push_back(static_cast<std::uint32_t>(rng.uniform() * static_cast<double>(c.pdfs)));
      lists.push_back(std::move(list));
    }
    expect_scores_match(am, features, lists, score_utterances(nullptr, features, am, lists));
  }
}

TEST(ScoreUtterances, LongPdfListsMatchPerMixtureScoring) {
  // Thousands of Gaussians per list: short frame blocks sharing one gathered copy.
  const AmDiagGmm am = random_model(8, 300, 16, 6);
  auto rng = base::Xoshiro256pp::from_seed(8);
  std::vector<std::uint32_t> all(300);
  std::iota(all.begin(), all.end(), 0u);
  // 301 columns, with pdf 7 listed twice; used on 150 frames and on 3.
  all.push_back(7);
  const std::vector<MatrixF> features = {random_frames(rng, 150, 6), random_frames(rng, 3, 6)};
  const std::vector<std::vector<std::uint32_t>> lists = {all, all};
  expect_scores_match(am, features, lists, score_utterances(nullptr, features, am, lists));
}

TEST(ScoreUtterances, GeneratedCorpusMatchesPerMixtureScoring) {
  const auto& features = corpus_features();
  if (!features) GTEST_SKIP() << generated_corpus_skip_reason();
  // 120 pdfs of 8 Gaussians; each utterance lists each pdf with probability 0.3, so a list may be
  // empty.
  const AmDiagGmm am = model_from_frames(3, *features, 120, 8);
  auto rng = base::Xoshiro256pp::from_seed(5);
  std::vector<std::vector<std::uint32_t>> lists;
  for (std::size_t u = 0; u < features->size(); ++u) {
    std::vector<std::uint32_t> list;
    for (std::uint32_t p = 0; p < am.num_pdfs(); ++p)
      if (rng.uniform() < 0.3) list.push_back(p);
    lists.push_back(std::move(list));
  }
  expect_scores_match(am, *features, lists, score_utterances(nullptr, *features, am, lists));
}

TEST(ScoreUtterances, SameBytesWithOneAndEightThreads) {
  const AmDiagGmm am = random_model(11, 50, 8, 40);
  auto rng = base::Xoshiro256pp::from_seed(12);
  std::vector<MatrixF> features;
  std::vector<std::vector<std::uint32_t>> lists;
  for (std::size_t u = 0; u < 12; ++u) {
    // Lengths run from 100 to 1167 in steps of 97. The lists hold every other pdf starting at u,
    // so they differ in length and content.
    features.push_back(random_frames(rng, 100 + 97 * u, 40));
    std::vector<std::uint32_t> list;
    for (std::uint32_t p = static_cast<std::uint32_t>(u); p < 50; p += 2) list.push_back(p);
    lists.push_back(std::move(list));
  }
  auto run = [&](std::size_t threads) {
    // The limit is scoped to one call, so the two runs really use different thread counts.
    const base::ThreadLimit limit(threads);
    return score_utterances(nullptr, features, am, lists);
  };
  const auto one = run(1), eight = run(8);
  ASSERT_EQ(one.size(), eight.size());
  for (std::size_t u = 0; u < one.size(); ++u) {
    ASSERT_EQ(one[u].size(), eight[u].size());
    // Bitwise, not approximate: the split of work across threads must not change any rounding.
    EXPECT_EQ(std::memcmp(one[u].data(), eight[u].data(), one[u].size() * sizeof(float)), 0) << u;
  }
}

TEST(ScoreUtterances, Shapes) {
  const AmDiagGmm am = random_model(1, 4, 3, 5);
  auto rng = base::Xoshiro256pp::from_seed(2);
  // No utterances: an empty result.
  EXPECT_TRUE(score_utterances(nullptr, std::vector<MatrixF>{}, am, {}).empty());
  // No frames: [0, k]; an empty pdf list: [frames, 0].
  const std::vector<MatrixF> features = {random_frames(rng, 0, 5), random_frames(rng, 6, 5)};
  const std::vector<std::vector<std::uint32_t>> lists = {{0, 1, 2}, {}};
  const auto s = score_utterances(nullptr, features, am, lists);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].rows(), 0u);
  EXPECT_EQ(s[0].cols(), 3u);
  EXPECT_EQ(s[1].rows(), 6u);
  EXPECT_EQ(s[1].cols(), 0u);
}

// A pdf's column has the same bits wherever it is listed, however often, and
// whatever else the list holds (which changes the frame blocks and the rows
// its Gaussians take in the gathered matrix).
TEST(ScoreUtterances, PdfColumnBitsDoNotDependOnTheList) {
  // 300 pdfs of up to 9 Gaussians, so a long list spans many Gaussians.
  const AmDiagGmm am = random_model(4, 300, 9, 9);
  auto rng = base::Xoshiro256pp::from_seed(3);
  const std::vector<MatrixF> features = {random_frames(rng, 537, 9)};
  std::vector<std::uint32_t> long_list;
  // The odd pdfs from 299 down to 1 (150 ids), then pdf 4 at index 150.
  for (int p = 299; p > 0; p -= 2) long_list.push_back(static_cast<std::uint32_t>(p));
  long_list.push_back(4);
  const std::vector<std::vector<std::uint32_t>> lists = {{4}, {4, 1, 4, 4}, {0, 2, 4}, long_list};
  std::vector<MatrixF> scores;
  // Each list is scored as the only utterance, and its one matrix is kept.
  for (const auto& list : lists) scores.push_back(score_utterances(nullptr, features, am, {{list}})[0]);
  const auto column = [&](std::size_t l, std::size_t j) {
    std::vector<float> c;
    for (std::size_t t = 0; t < 537; ++t) c.push_back(scores[l](t, j));
    return c;
  };
  const std::vector<float> alone = column(0, 0);
  // Every place pdf 4 appears: columns 0, 2 and 3 of list 1, column 2 of list 2, and the last
  // column of list 3.
  const std::pair<std::size_t, std::size_t> places[] = {{1, 0}, {1, 2}, {1, 3}, {2, 2}, {3, long_list.size() - 1}};
  for (const auto& [l, j] : places)
    EXPECT_EQ(std::memcmp(column(l, j).data(), alone.data(), alone.size() * sizeof(float)), 0)
        << "list " << l << " column " << j;
  // Pdf 1's column must differ, so that the checks above cannot pass on columns that are identical
  // anyway.
  EXPECT_NE(column(1, 1), alone);
}

// Scores made piecemeal (blocks of odd sizes, columns asked for in several
// calls, some twice) have the bits of the whole matrix; each cell is computed
// once, and a call returns just the columns it computed.
TEST(PartialScores, CellsHaveTheBitsOfTheWholeMatrix) {
  AmDiagGmm am = random_model(8, 30, 7, 13);
  DiagGmm empty;  // a pdf without Gaussians scores minus infinity here too
  empty.means_invvars = MatrixF(0, 13);
  empty.inv_vars = MatrixF(0, 13);
  // The empty mixture becomes pdf 30 and is included in the list below.
  am.add_pdf(empty);
  auto rng = base::Xoshiro256pp::from_seed(8);
  const std::vector<std::uint32_t> pdfs = {0, 3, 4, 9, 17, 29, 30};
  for (const std::size_t frames : {1u, 15u, 16u, 17u, 100u}) {
    const MatrixF features = random_frames(rng, frames, 13);
    const MatrixF whole = score_utterances(nullptr, std::vector<MatrixF>{features}, am, {{pdfs}})[0];
    for (const std::size_t block : {1u, 3u, 16u, 64u}) {
      SCOPED_TRACE(fmt::format("{} frames, blocks of {}", frames, block));
      // Frames are processed in blocks of `block`; fill takes the first frame of a block and the
      // list positions wanted.
      PartialScores partial(features.view(), pdfs, *am.packed_model(), block);
      // asked[b][j] records whether column j of block b has been requested. There are ceil(frames
      // / block) blocks, for example 7 for 100 frames in blocks of 16.
      std::vector<std::vector<bool>> asked((frames + block - 1) / block, std::vector<bool>(pdfs.size(), false));
      std::size_t cells = 0;
      for (std::size_t first = 0; first < frames; first += block)
        for (int call = 0; call < 3; ++call) {
          std::vector<std::uint32_t> columns, fresh;
          for (std::uint32_t j = 0; j < pdfs.size(); ++j)
            if (rng.uniform() < 0.4) {
              columns.push_back(j);
              if (!asked[first / block][j]) fresh.push_back(j);
              asked[first / block][j] = true;
            }
          const auto got = partial.fill(first, columns);
          // fill must return exactly the columns it had not computed before, in ascending order,
          // as `fresh` is built.
          EXPECT_EQ(std::vector<std::uint32_t>(got.begin(), got.end()), fresh);
          // The last block may be short: for 100 frames in blocks of 16, the block at 96 holds 4
          // frames.
          cells += fresh.size() * std::min(block, frames - first);
        }
      // computed() counts cells, so repeated requests must add nothing.
      EXPECT_EQ(partial.computed(), cells);
      const auto m = partial.scores();
      for (std::size_t t = 0; t < frames; ++t)
        for (std::size_t j = 0; j < pdfs.size(); ++j)
          if (asked[t / block][j]) {
            ASSERT_EQ(std::memcmp(&m(t, j), &whole(t, j), sizeof(float)), 0) << "frame " << t << " column " << j;
          }
    }
  }
  const MatrixF features = random_frames(rng, 20, 13);
  // Blocks are limited to 64 frames.
  EXPECT_FATAL(PartialScores(features.view(), pdfs, *am.packed_model(), 65),
               "PartialScores: blocks of 65 frames (at most 64)");
  PartialScores partial(features.view(), pdfs, *am.packed_model(), 8);
  // With blocks of 8, frame 4 is not a block start; frame 24 is a block start but lies past the 20
  // rows.
  EXPECT_FATAL(partial.fill(4, std::vector<std::uint32_t>{0}),
               "PartialScores::fill: frame 4 is not a block start below 20");
  EXPECT_FATAL(partial.fill(24, std::vector<std::uint32_t>{0}),
               "PartialScores::fill: frame 24 is not a block start below 20");
}

TEST(ScoreUtterances, PdfWithoutGaussiansScoresMinusInfinity) {
  AmDiagGmm am = random_model(5, 2, 2, 3);
  DiagGmm empty;
  empty.means_invvars = MatrixF(0, 3);
  empty.inv_vars = MatrixF(0, 3);
  am.add_pdf(empty);
  auto rng = base::Xoshiro256pp::from_seed(4);
  const std::vector<MatrixF> features = {random_frames(rng, 20, 3)};
  // The empty pdf 2 is listed first and pdf 0 second.
  const auto s = score_utterances(nullptr, features, am, {{std::vector<std::uint32_t>{2, 0}}});
  for (std::size_t t = 0; t < 20; ++t) {
    EXPECT_EQ(s[0](t, 0), -kInf);
    EXPECT_TRUE(std::isfinite(s[0](t, 1)));
  }
}

TEST(ScoreUtterances, FatalErrors) {
  const AmDiagGmm am = random_model(6, 3, 2, 40);
  auto rng = base::Xoshiro256pp::from_seed(6);
  const std::vector<MatrixF> two = {random_frames(rng, 4, 40), random_frames(rng, 4, 40)};
  EXPECT_FATAL(score_utterances(nullptr, two, am, {{std::vector<std::uint32_t>{0}}}),
               "one pdf list per utterance (left: 1, right: 2)");
  // The dimension is checked even when there are no frames.
  for (std::size_t frames : {5u, 0u}) {
    const std::vector<MatrixF> narrow = {random_frames(rng, frames, 39)};
    EXPECT_FATAL(score_utterances(nullptr, narrow, am, {{std::vector<std::uint32_t>{0}}}),
                 "feature dim 39 does not match model dim 40");
  }
  const std::vector<MatrixF> one = {random_frames(rng, 4, 40)};
  // Id 3 is out of range for a model with pdfs 0 to 2.
  EXPECT_FATAL(score_utterances(nullptr, one, am, {{std::vector<std::uint32_t>{0, 3}}}),
               "pdf id 3 out of range (model has 3 pdfs)");
}

// The reduction on hand-made Gaussian scores, [G, frames].
struct Reduction {
  std::vector<float> scores;  // row-major [G, frames]
  std::size_t frames;
  // Half-open ranges [first, second) of Gaussian rows, one range per output column.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;

  MatrixF run() const {
    MatrixF out(frames, ranges.size());
    // The Gaussian count is scores.size() / frames, and the row stride is `frames`.
    pdf_log_sum_exp(base::MatrixView<const float>(scores.data(), scores.size() / frames, frames, frames), ranges,
                    out.view());
    return out;
  }
};

TEST(PdfLogSumExp, SpecialValues) {
  // One frame; columns: the ranges below.
  const Reduction r{{-1.5f, kInf, 2.0f, -kInf, -kInf, 0.5f, kNaN, 1.0f, 3.25f},
                    1,
                    {{0, 1}, {1, 3}, {3, 5}, {5, 8}, {4, 4}, {8, 9}, {2, 4}}};
  const MatrixF out = r.run();
  EXPECT_EQ(out(0, 0), -1.5f);         // one Gaussian: its score exactly
  EXPECT_EQ(out(0, 1), kInf);          // +inf wins
  EXPECT_EQ(out(0, 2), -kInf);         // every score -inf
  EXPECT_TRUE(std::isnan(out(0, 3)));  // NaN among finite scores
  EXPECT_EQ(out(0, 4), -kInf);         // no Gaussians
  EXPECT_EQ(out(0, 5), 3.25f);
  EXPECT_NEAR(out(0, 6), 2.0f, 1e-6f);  // a -inf score adds nothing
}

TEST(PdfLogSumExp, MatchesDoubleReferenceOnOddShapes) {
  auto rng = base::Xoshiro256pp::from_seed(9);
  for (std::size_t frames : {1u, 15u, 16u, 17u, 63u, 64u, 65u, 130u}) {
    Reduction r;
    r.frames = frames;
    std::uint32_t g = 0;
    // 37 ranges: two full groups of 16 and a partial one.
    const std::uint32_t lengths[] = {1, 2, 3, 8, 17, 40, 0};
    for (std::size_t j = 0; j < 37; ++j) {
      const std::uint32_t len = lengths[j % 7];
      r.ranges.emplace_back(g, g + len);
      g += len;
    }
    // Scores spread over 200 nats, so that tiny terms and underflow occur.
    for (std::size_t i = 0; i < std::size_t(g) * frames; ++i)
      r.scores.push_back(static_cast<float>(-100.0 + 40.0 * rng.normal()));
    const MatrixF out = r.run();
    double worst = 0.0;
    for (std::size_t t = 0; t < frames; ++t)
      for (std::size_t j = 0; j < r.ranges.size(); ++j) {
        if (r.ranges[j].first == r.ranges[j].second) {
          EXPECT_EQ(out(t, j), -kInf);
          continue;
        }
        // Reference: a max-shifted log-sum-exp in double, which avoids the underflow a float sum
        // of exponentials of about -100 would suffer.
        double m = -INFINITY;
        for (std::uint32_t k = r.ranges[j].first; k < r.ranges[j].second; ++k)
          m = std::max(m, double(r.scores[k * frames + t]));
        double s = 0.0;
        for (std::uint32_t k = r.ranges[j].first; k < r.ranges[j].second; ++k)
          s += std::exp(double(r.scores[k * frames + t]) - m);
        const double ref = m + std::log(s);
        // Allowed: a few ulps of the larger term of m + ln(s) (the result may
        // cancel to near 0), plus the rounding of the single-precision sum of
        // the range's exponentials, up to one half ulp of 1 per term.
        const float scale = static_cast<float>(std::max({std::fabs(ref), std::fabs(m), std::log(s)}));
        const double ulp = std::nextafter(scale, kInf) - scale;
        const std::uint32_t len = r.ranges[j].second - r.ranges[j].first;
        // For example, with ref near -100 a float ulp is 2^-17, so 3 ulps are about 2.3e-5, and a
        // 40-term range adds 40 * 2^-24, about 2.4e-6. The ratio must stay at or below 1.
        worst = std::max(worst, std::fabs(out(t, j) - ref) / (3 * ulp + len * 0x1p-24));
      }
    EXPECT_LE(worst, 1.0) << frames << " frames";
  }
}

TEST(PdfLogSumExp, EveryKernelGivesTheSameBits) {
  auto rng = base::Xoshiro256pp::from_seed(10);
  Reduction r;
  // 83 = 64 + 8 + 8 + 3.
  r.frames = 83;  // a group of 64, two single vectors of 8 lanes, a tail
  std::uint32_t g = 0;
  for (std::size_t j = 0; j < 21; ++j) {
    // Lengths cycle from 0 to 8, so empty ranges and ranges shorter than a vector both occur.
    const std::uint32_t len = static_cast<std::uint32_t>(j % 9);
    r.ranges.emplace_back(g, g + len);
    g += len;
  }
  for (std::size_t i = 0; i < std::size_t(g) * r.frames; ++i) {
    const double u = rng.uniform();
    // About 1% NaN, 1% -inf and 0.5% +inf, mixed into finite scores, so that every kernel must
    // propagate special values identically.
    r.scores.push_back(u < 0.01    ? kNaN
                       : u < 0.02  ? -kInf
                       : u < 0.025 ? kInf
                                   : static_cast<float>(-80.0 + 60.0 * rng.normal()));
  }
  const base::MatrixView<const float> scores(r.scores.data(), g, r.frames, r.frames);
  MatrixF plain(r.frames, r.ranges.size());
  // The Plain kernel is the baseline and must always run; the others return false when the
  // processor lacks the instructions.
  ASSERT_TRUE(
      kaldi::detail::pdf_log_sum_exp_with(kaldi::detail::ReductionKernel::Plain, scores, r.ranges, plain.view()));
  for (const auto kernel : {kaldi::detail::ReductionKernel::Avx2, kaldi::detail::ReductionKernel::Avx512}) {
    MatrixF out(r.frames, r.ranges.size());
    if (!kaldi::detail::pdf_log_sum_exp_with(kernel, scores, r.ranges, out.view())) continue;  // not on this processor
    // Identical bits are required, including NaN payloads and infinities.
    EXPECT_EQ(std::memcmp(out.data(), plain.data(), out.size() * sizeof(float)), 0) << int(kernel);
  }
}

}  // namespace
}  // namespace lumra::test
