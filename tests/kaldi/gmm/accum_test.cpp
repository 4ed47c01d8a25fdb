/*
 * Tests diagonal-GMM statistic accumulators. AccumDiagGmm keeps per-component occupancies and,
 * depending on its flags, sums of frames and of squared frames. AccumAmDiagGmm holds one
 * AccumDiagGmm per pdf plus totals of frame weight and weighted log-likelihood. Statistics come
 * either from scoring a frame through a GMM, which gives component posteriors, or from posteriors
 * supplied directly; each is scaled by a weight, and add merges accumulators of matching shape.
 * The tests check flag augmentation, agreement with a double-precision reference, exact error
 * prefixes, and a chunked parallel sum that is bit-identical at one and eight threads.
 */
#include "kaldi/gmm/accum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "../fatal_matchers.h"
#include "base/error.h"
#include "base/log.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "gmm_fixtures.h"

namespace lumra::test {

using namespace lumra::kaldi;

namespace {

TEST(AccumDiagGmm, FlagsAreAugmented) {
  struct Case {
    GmmFlags given, stored;
    bool warns;
  };
  // In every case bit 4 is added, with a warning only when the flags were empty; bit 2 also brings
  // in bit 1, and bit 8 passes through unchanged.
  const Case cases[] = {{2, 7, false}, {1, 5, false}, {4, 4, false},
                        {0, 4, true},  {7, 7, false}, {8 | 2, 8 | 7, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.given));
    base::log::CaptureLog log;
    AccumDiagGmm acc(3, 2, c.given);
    EXPECT_EQ(acc.flags, c.stored);
    EXPECT_EQ(log.find("adding kGmmWeights to empty flags", base::log::Level::Warn).size(), c.warns ? 1u : 0u);
    EXPECT_EQ(acc.occupancy.size(), 3u);
    const bool means = c.stored & kGmmMeans, vars = c.stored & kGmmVariances;
    // Statistic matrices get one row per component only when their flag is stored; dim() reads 0
    // without mean statistics even though the dimension given was 2.
    EXPECT_EQ(acc.mean_accumulator.rows(), means ? 3u : 0u);
    EXPECT_EQ(acc.variance_accumulator.rows(), vars ? 3u : 0u);
    EXPECT_EQ(acc.dim(), means ? 2u : 0u);
  }
}

TEST(AccumAmDiagGmm, EmptyFlagsWarnOncePerPdf) {
  const DiagGmm g = make_gmm({1.0f}, {{0, 0}}, {{1, 1}});
  const AmDiagGmm am = AmDiagGmm::from_gmms(std::vector<DiagGmm>{g, g, g});
  base::log::CaptureLog log;
  // Each pdf's accumulator is built with empty flags, so the warning is logged once per pdf, three
  // times in all.
  AccumAmDiagGmm acc(am, 0);
  const auto events = log.find("adding kGmmWeights to empty flags", base::log::Level::Warn);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].target, "lumra_kaldi::gmm::accum");
  EXPECT_EQ(acc.num_pdfs(), 3u);
  EXPECT_EQ(acc.total_frames, 0.0);
  EXPECT_EQ(acc.total_log_like, 0.0);
}

TEST(AccumDiagGmm, PosteriorSums) {
  AccumDiagGmm acc(3, 1, kGmmAll);
  const float frame[] = {2.0f};
  const float post[] = {0.25f, 0.0f, 0.75f};
  // Frame 2 with posteriors 0.25, 0, 0.75: means gain post times 2 (0.5, 0, 1.5), and variances
  // gain post times 4 (1, 0, 3).
  acc.accumulate_from_posteriors(frame, post);
  EXPECT_EQ(acc.occupancy, (std::vector<double>{0.25, 0.0, 0.75}));
  EXPECT_EQ(acc.mean_accumulator.vec(), (std::vector<double>{0.5, 0.0, 1.5}));
  EXPECT_EQ(acc.variance_accumulator.vec(), (std::vector<double>{1.0, 0.0, 3.0}));

  // Weights only: frames of any length, occupancies only.
  AccumDiagGmm occ_only(2, 5, kGmmWeights);
  const float long_frame[] = {1, 2, 3, 4, 5, 6, 7};
  const float post2[] = {0.5f, 0.5f};
  // With weights only, the frame is never read, so 7-value and empty frames are both accepted and
  // only occupancies grow.
  occ_only.accumulate_from_posteriors(long_frame, post2);
  occ_only.accumulate_from_posteriors({}, post2);
  EXPECT_EQ(occ_only.occupancy, (std::vector<double>{1.0, 1.0}));
  EXPECT_EQ(occ_only.dim(), 0u);
  EXPECT_TRUE(occ_only.mean_accumulator.empty());
  EXPECT_TRUE(occ_only.variance_accumulator.empty());
}

TEST(AccumDiagGmm, MatchesDoubleReference) {
  // Posteriors computed from single-precision parameters, statistics in double:
  // compare with a plain double computation over odd sizes.
  base::Xoshiro256pp rng = base::Xoshiro256pp::from_seed(11);
  for (std::size_t dim : {1u, 3u, 17u}) {
    for (std::size_t comps : {1u, 2u, 7u}) {
      std::vector<float> w;
      std::vector<std::vector<float>> means, vars;
      for (std::size_t i = 0; i < comps; ++i) {
        w.push_back(1.0f / static_cast<float>(comps));
        means.emplace_back();
        vars.emplace_back();
        for (std::size_t d = 0; d < dim; ++d) {
          means.back().push_back(static_cast<float>(rng.normal()));
          vars.back().push_back(0.5f + static_cast<float>(rng.uniform()));
        }
      }
      const DiagGmm gmm = make_gmm(w, means, vars);
      AccumDiagGmm acc(comps, dim, kGmmAll);
      std::vector<double> occ(comps, 0.0);
      base::MatrixD m(comps, dim), v(comps, dim);
      double ll_sum = 0.0, ll_ref = 0.0;
      for (int f = 0; f < 200; ++f) {
        std::vector<float> frame;
        for (std::size_t d = 0; d < dim; ++d) frame.push_back(static_cast<float>(2.0 * rng.normal()));
        // The weight 0.5 scales the posteriors, as p does in the reference below, but the returned
        // log-likelihood is unweighted, and ll_sum and ll_ref add it that way.
        ll_sum += acc.accumulate_from_diag(gmm, frame, 0.5f);
        // Reference in double.
        std::vector<double> lls(comps);
        // Log-sum-exp over components, subtracting the largest term before exponentiating so that
        // exp cannot overflow.
        double mx = -HUGE_VAL;
        for (std::size_t i = 0; i < comps; ++i) {
          double l = std::log(static_cast<double>(w[i]));
          for (std::size_t d = 0; d < dim; ++d) {
            const double diff = frame[d] - means[i][d];
            l -= 0.5 * (std::log(2 * M_PI * vars[i][d]) + diff * diff / vars[i][d]);
          }
          lls[i] = l;
          mx = std::max(mx, l);
        }
        double s = 0.0;
        for (double l : lls) s += std::exp(l - mx);
        ll_ref += std::log(s) + mx;
        for (std::size_t i = 0; i < comps; ++i) {
          const double p = 0.5 * std::exp(lls[i] - mx) / s;
          occ[i] += p;
          for (std::size_t d = 0; d < dim; ++d) {
            m(i, d) += p * frame[d];
            v(i, d) += p * frame[d] * frame[d];
          }
        }
      }
      // Occupancies over 200 half-weighted frames total 100, hence the absolute 1e-2; frames have
      // a standard deviation of 2, so the mean sums get 4 times that and the square sums 16 times.
      const double tol = 1e-4;
      EXPECT_NEAR(ll_sum, ll_ref, tol * std::abs(ll_ref)) << dim << " " << comps;
      for (std::size_t i = 0; i < comps; ++i) {
        EXPECT_NEAR(acc.occupancy[i], occ[i], tol * 100);
        for (std::size_t d = 0; d < dim; ++d) {
          EXPECT_NEAR(acc.mean_accumulator(i, d), m(i, d), tol * 100 * 4);
          EXPECT_NEAR(acc.variance_accumulator(i, d), v(i, d), tol * 100 * 16);
        }
      }
    }
  }
}

TEST(AccumAmDiagGmm, TotalsAndWeights) {
  const DiagGmm g0 = make_gmm({0.4f, 0.6f}, {{0, 1}, {2, -1}}, {{1, 2}, {0.5f, 1}});
  const DiagGmm g1 = make_gmm({1.0f}, {{1, 1}}, {{1, 1}});
  const AmDiagGmm am = AmDiagGmm::from_gmms(std::vector<DiagGmm>{g0, g1});
  const float frame[] = {0.5f, 0.25f};

  AccumAmDiagGmm half(am, kGmmAll), full(am, kGmmAll);
  // The returned log-likelihood ignores the weight: it equals g0's own value and the result of the
  // weight-1 call.
  const float ll = half.accumulate_for_gmm(am, frame, 0, 0.5f);
  EXPECT_EQ(ll, g0.log_likelihood(frame));
  EXPECT_EQ(full.accumulate_for_gmm(am, frame, 0, 1.0f), ll);
  // total_frames grows by the weight and total_log_like by weight times ll, in double.
  EXPECT_EQ(half.total_frames, 0.5);
  EXPECT_EQ(half.total_log_like, static_cast<double>(ll) * 0.5);
  std::vector<float> post;
  g0.component_posteriors(frame, post);
  for (std::size_t i = 0; i < 2; ++i) {
    // Exact equality shows that the posterior is scaled in float and widened afterwards.
    EXPECT_EQ(half.accums[0].occupancy[i], static_cast<double>(post[i] * 0.5f));
    EXPECT_EQ(full.accums[0].occupancy[i], static_cast<double>(post[i]));
  }
  EXPECT_EQ(half.accums[1].occupancy[0], 0.0);

  // Posteriors from elsewhere: frames grow by their sum, the log-likelihood not.
  const float post1[] = {1.0f};
  // Supplied posteriors for pdf 1 add their sum, 1, to total_frames but nothing to total_log_like;
  // the mean sum gains the frame itself.
  half.accumulate_from_posteriors(frame, 1, post1);
  EXPECT_EQ(half.total_frames, 1.5);
  EXPECT_EQ(half.total_log_like, static_cast<double>(ll) * 0.5);
  EXPECT_EQ(half.accums[1].mean_accumulator.vec(), (std::vector<double>{0.5, 0.25}));

  // Sum of two accumulators.
  half.add(full);
  // 1.5 from half plus 1.0 from full.
  EXPECT_EQ(half.total_frames, 2.5);
  EXPECT_EQ(half.accums[0].occupancy[1], static_cast<double>(post[1] * 0.5f) + static_cast<double>(post[1]));
}

TEST(AccumAmDiagGmm, ShapeErrors) {
  const DiagGmm g = make_gmm({0.5f, 0.5f}, {{0, 0}, {1, 1}}, {{1, 1}, {1, 1}});
  const AmDiagGmm am10 = AmDiagGmm::from_gmms(std::vector<DiagGmm>(10, g));
  const AmDiagGmm am11 = AmDiagGmm::from_gmms(std::vector<DiagGmm>(11, g));
  AccumAmDiagGmm a10(am10, kGmmAll);
  const AccumAmDiagGmm a11(am11, kGmmAll);
  const float frame[] = {0.0f, 0.0f};
  const float short_frame[] = {0.0f};
  const float post2[] = {0.5f, 0.5f}, post3[] = {0.2f, 0.3f, 0.5f};
  struct Case {
    const char* prefix;
    std::function<void()> f;
  };
  const Case cases[] = {
      {"AccumAmDiagGmm::add: pdf count mismatch", [&] { a10.add(a11); }},
      {"AccumAmDiagGmm::accumulate_for_gmm: pdf out of range", [&] { a10.accumulate_for_gmm(am10, frame, 10, 1.0f); }},
      {"AccumAmDiagGmm::accumulate_from_posteriors: pdf out of range",
       [&] { a10.accumulate_from_posteriors(frame, 10, post2); }},
      {"AccumDiagGmm::accumulate_from_posteriors: posterior count mismatch",
       [&] { a10.accums[0].accumulate_from_posteriors(frame, post3); }},
      {"AccumDiagGmm::accumulate_from_posteriors: dimension mismatch",
       [&] { a10.accums[0].accumulate_from_posteriors(short_frame, post2); }},
      {"AccumDiagGmm::accumulate_from_diag: component count mismatch",
       [&] { AccumDiagGmm(3, 2, kGmmAll).accumulate_from_diag(g, frame, 1.0f); }},
      {"AccumDiagGmm::add: component count mismatch",
       [&] { AccumDiagGmm(3, 2, kGmmAll).add(AccumDiagGmm(2, 2, kGmmAll)); }},
      {"AccumDiagGmm::add: statistics shape mismatch",
       [&] { AccumDiagGmm(2, 2, kGmmAll).add(AccumDiagGmm(2, 3, kGmmAll)); }},
      {"AccumDiagGmm::new needs positive sizes", [&] { AccumDiagGmm(0, 2, kGmmAll); }},
      {"AccumDiagGmm::new needs positive sizes", [&] { AccumDiagGmm(2, 0, kGmmAll); }},
      {"DiagGmm::component_posteriors: invalid answer",
       [&] {
         const float nan_frame[] = {NAN, 0.0f};
         // A NaN value gives invalid component posteriors, and the error comes from DiagGmm during
         // accumulation.
         a10.accumulate_for_gmm(am10, nan_frame, 0, 1.0f);
       }},
  };
  // Only the start of each fatal message is fixed; details may follow the prefix.
  for (const auto& c : cases) {
    const std::string text = fatal_text(c.f);
    EXPECT_TRUE(starts_with(text, c.prefix)) << text;
  }
}

// Accumulates frames [b, e) of a synthetic stream: frame f is scored under pdf
// f % num_pdfs.
AccumAmDiagGmm accumulate_range(const AmDiagGmm& am, const base::MatrixF& frames, std::size_t b, std::size_t e) {
  AccumAmDiagGmm acc(am, kGmmAll);
  for (std::size_t f = b; f < e; ++f)
    acc.accumulate_for_gmm(am, frames.row(f), static_cast<std::uint32_t>(f % am.num_pdfs()), 1.0f);
  return acc;
}

// memcmp compares bit patterns, so 0.0 against -0.0 or any two NaNs count as they are stored,
// unlike ==.
bool same_bits(const AccumAmDiagGmm& a, const AccumAmDiagGmm& b) {
  auto eq = [](const std::vector<double>& x, const std::vector<double>& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
  };
  if (a.num_pdfs() != b.num_pdfs()) return false;
  if (std::memcmp(&a.total_frames, &b.total_frames, sizeof(double)) != 0) return false;
  if (std::memcmp(&a.total_log_like, &b.total_log_like, sizeof(double)) != 0) return false;
  for (std::size_t p = 0; p < a.num_pdfs(); ++p) {
    if (!eq(a.accums[p].occupancy, b.accums[p].occupancy)) return false;
    if (!eq(a.accums[p].mean_accumulator.vec(), b.accums[p].mean_accumulator.vec())) return false;
    if (!eq(a.accums[p].variance_accumulator.vec(), b.accums[p].variance_accumulator.vec())) return false;
  }
  return true;
}

TEST(AccumAmDiagGmm, ChunkedSumIsThreadCountIndependent) {
  base::Xoshiro256pp rng = base::Xoshiro256pp::from_seed(3);
  // 6007 frames in chunks of 250 make 24 full chunks and a last chunk of 7 frames.
  const std::size_t dim = 13, num_pdfs = 5, comps = 4, frames_n = 6007;
  std::vector<DiagGmm> gmms;
  for (std::size_t p = 0; p < num_pdfs; ++p) {
    std::vector<std::vector<float>> means(comps), vars(comps);
    for (std::size_t i = 0; i < comps; ++i)
      for (std::size_t d = 0; d < dim; ++d) {
        means[i].push_back(static_cast<float>(rng.normal()));
        vars[i].push_back(0.5f + static_cast<float>(rng.uniform()));
      }
    gmms.push_back(make_gmm(std::vector<float>(comps, 0.25f), means, vars));
  }
  const AmDiagGmm am = AmDiagGmm::from_gmms(gmms);
  base::MatrixF frames(frames_n, dim);
  for (float& x : frames.vec()) x = static_cast<float>(1.5 * rng.normal());

  auto run = [&](std::size_t threads) {
    // Caps the worker count for the duration of this call.
    base::ThreadLimit limit(threads);
    // Each chunk fills its own accumulator, and the results are folded with add; equal bits at 1
    // and 8 threads require the fold to happen in the same order whatever the scheduling.
    return *base::map_reduce_chunks<AccumAmDiagGmm>(
        frames_n, 250, [&](std::size_t b, std::size_t e) { return accumulate_range(am, frames, b, e); },
        [](AccumAmDiagGmm& acc, AccumAmDiagGmm&& next) { acc.add(next); });
  };
  const AccumAmDiagGmm one = run(1);
  const AccumAmDiagGmm eight = run(8);
  EXPECT_TRUE(same_bits(one, eight));
  // Each frame adds exactly 1.0, so the total is exact.
  EXPECT_EQ(one.total_frames, static_cast<double>(frames_n));

  // The chunked sum agrees with one sequential pass up to rounding.
  const AccumAmDiagGmm seq = accumulate_range(am, frames, 0, frames_n);
  // One sequential pass groups the additions differently from the chunked fold, so only closeness
  // within rounding is checked here.
  EXPECT_NEAR(one.total_log_like, seq.total_log_like, 1e-9 * std::abs(seq.total_log_like));
  for (std::size_t p = 0; p < num_pdfs; ++p)
    for (std::size_t i = 0; i < comps; ++i) EXPECT_NEAR(one.accums[p].occupancy[i], seq.accums[p].occupancy[i], 1e-9);
}

}  // namespace
}  // namespace lumra::test
