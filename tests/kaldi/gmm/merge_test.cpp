/*
 * Tests splitting and merging of diagonal-covariance Gaussian mixtures, for one mixture and across
 * the pdfs of an acoustic model sized by occupancy share. Each split result is checked against a
 * copy of the generator replayed by hand, so the exact number and order of draws is part of what
 * is tested. Merge results are checked against moments(), which computes the weighted mean and
 * variance of the components being joined. Every mixture comes from make_gmm in the shared fixture
 * header, and fatal_text turns fatal errors into their message text so each error can be compared
 * exactly.
 */
#include "kaldi/gmm/merge.h"

#include <gtest/gtest.h>

#include <cmath>

#include "../fatal_matchers.h"
#include "base/error.h"
#include "base/log.h"
#include "gmm_fixtures.h"

namespace lumra::test {

using namespace lumra::kaldi;

namespace {

// One component split to three: the first split halves weight 1 into components 0 and 1, and the
// second takes component 0 (of the two tied 0.5 weights, the lower index here) into 0 and 2,
// giving 0.25, 0.5 and 0.25.
TEST(DiagGmmSplit, WeightsAndGeneratorUse) {
  const DiagGmm one = make_gmm({1.0f}, {{1.0f, -2.0f, 0.5f}}, {{4.0f, 0.25f, 1.0f}});
  DiagGmm gmm = one;
  base::Xoshiro256pp rng = base::Xoshiro256pp::from_seed(42);
  // A copy taken before the split, replayed below to predict both the offsets and the final
  // generator state.
  base::Xoshiro256pp expected = rng;
  split(gmm, 3, 0.01f, rng);
  EXPECT_EQ(gmm.weights, (std::vector<float>{0.25f, 0.5f, 0.25f}));

  // Two outputs per dimension per new component, and the offsets they give:
  // first split: component 0 -> 0 and 1; second: component 0 -> 0 and 2.
  std::vector<float> g1, g2;
  // Each split draws one normal per dimension, in order; g1 belongs to the first split and g2 to
  // the second, so swapping these loops would break the offset checks.
  for (int d = 0; d < 3; ++d) g1.push_back(static_cast<float>(expected.normal()));
  for (int d = 0; d < 3; ++d) g2.push_back(static_cast<float>(expected.normal()));
  // Equal states mean the split consumed exactly these six normals and nothing more.
  EXPECT_EQ(rng.state(), expected.state());
  for (std::size_t d = 0; d < 3; ++d) {
    const float iv = one.inv_vars(0, d), mi = one.means_invvars(0, d);
    const float r1 = std::sqrt(iv) * g1[d] * 0.01f, r2 = std::sqrt(iv) * g2[d] * 0.01f;
    // The new component gets mi + r and the split one keeps mi - r; the second split starts from
    // that reduced value, so component 0 ends at mi - r1 - r2.
    const float after_first = mi - r1;
    EXPECT_EQ(gmm.means_invvars(1, d), r1 + mi);
    EXPECT_EQ(gmm.means_invvars(2, d), r2 + after_first);
    EXPECT_EQ(gmm.means_invvars(0, d), after_first - r2);
    // Variances are copied unchanged into every piece.
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(gmm.inv_vars(c, d), iv);
  }
  // Constants were recomputed.
  DiagGmm check = gmm;
  // Recomputing on a copy and comparing shows that split already left gconsts consistent with the
  // new parameters.
  check.compute_gconsts();
  EXPECT_EQ(check.gconsts, gmm.gconsts);
  ASSERT_EQ(gmm.gconsts.size(), 3u);
}

// Weights 0.6 and 0.4 split to four with zero perturbation: means are copied exactly, yet the
// generator still advances.
TEST(DiagGmmSplit, ZeroPerturbationCopiesAndStillDraws) {
  const DiagGmm one = make_gmm({0.6f, 0.4f}, {{1.0f, 2.0f}, {-1.0f, 0.0f}}, {{1.0f, 2.0f}, {3.0f, 4.0f}});
  DiagGmm gmm = one;
  base::Xoshiro256pp rng = base::Xoshiro256pp::from_seed(1), expected = rng;
  split(gmm, 4, 0.0f, rng);
  // 2 splits × 2 dimensions × 2 raw outputs per normal = 8 next() calls; a zero factor does not
  // skip the draws, so later random use stays aligned.
  for (int i = 0; i < 2 * 2 * 2; ++i) expected.next();
  EXPECT_EQ(rng.state(), expected.state());
  // 0.6 is split first (into 0 and 2), then 0.4 (into 1 and 3).
  EXPECT_EQ(gmm.weights, (std::vector<float>{0.3f, 0.2f, 0.3f, 0.2f}));
  // After the first split the weights are 0.3, 0.4, 0.3, so the second split takes index 1 (0.4),
  // which is why component 3 copies original component 1.
  for (std::size_t d = 0; d < 2; ++d) {
    EXPECT_EQ(gmm.means_invvars(2, d), one.means_invvars(0, d));
    EXPECT_EQ(gmm.means_invvars(3, d), one.means_invvars(1, d));
    EXPECT_EQ(gmm.means_invvars(0, d), one.means_invvars(0, d));
  }
  // Splitting to the same size is a no-op that draws nothing.
  split(gmm, 4, 0.01f, rng);
  // A target equal to the current count returns before any draw.
  EXPECT_EQ(rng.state(), expected.state());
}

// The generator's first raw output is forced to 0, which makes the first uniform 0; the test pins
// the normal drawn in that case.
TEST(DiagGmmSplit, ZeroUniformUsesLargestRadius) {
  // A state whose first output is 0: s0 + s3 = 0 and s0 = 0.
  base::Xoshiro256pp rng(base::Xoshiro256pp::State{0, 1, 2, 0});
  // A copy consumed step by step to rebuild the expected draw without touching rng.
  base::Xoshiro256pp probe = rng;
  EXPECT_EQ(probe.next(), 0u);
  const double u2 = probe.uniform();
  // With the first uniform at 0, the expected normal is the fixed radius written here times cos(2π
  // u2), u2 being the second uniform.
  const float g = static_cast<float>(37.64030867387419 * std::cos(6.283185307179586 * u2));
  DiagGmm gmm = make_gmm({1.0f}, {{0.0f}}, {{1.0f}});
  // Mean 0, variance 1 and factor 1 make the offset equal to g itself, so the new component sits
  // at g and the old one at -g.
  split(gmm, 2, 1.0f, rng);
  EXPECT_EQ(gmm.means_invvars(1, 0), g);
  EXPECT_EQ(gmm.means_invvars(0, 0), -g);
}

// Splitting to fewer components than present, and splitting an empty mixture, are both fatal, with
// both counts in the message.
TEST(DiagGmmSplit, Errors) {
  DiagGmm gmm = make_gmm({0.5f, 0.5f}, {{0.0f}, {1.0f}}, {{1.0f}, {1.0f}});
  base::Xoshiro256pp rng = base::Xoshiro256pp::from_seed(0);
  EXPECT_EQ(fatal_text([&] { split(gmm, 1, 0.01f, rng); }), "DiagGmm::split: cannot split from 2 to 1 components");
  gmm.remove_components(std::vector<std::size_t>{0});
  // The mixture is emptied by hand (no weights, zero-row matrices of dimension 1), so the next
  // call sees 0 components.
  gmm.weights.clear();
  gmm.inv_vars = base::MatrixF(0, 1);
  gmm.means_invvars = base::MatrixF(0, 1);
  gmm.gconsts.clear();
  EXPECT_EQ(fatal_text([&] { split(gmm, 2, 0.01f, rng); }), "DiagGmm::split: cannot split from 0 to 2 components");
}

// Weighted mean and moment-matched variance of a mixture, in double.
void moments(const std::vector<float>& w, const std::vector<std::vector<float>>& means,
             const std::vector<std::vector<float>>& vars, std::vector<double>& mean, std::vector<double>& var) {
  const std::size_t dim = means[0].size();
  double s = 0.0;
  mean.assign(dim, 0.0);
  std::vector<double> second(dim, 0.0);
  for (std::size_t k = 0; k < w.size(); ++k) {
    s += w[k];
    for (std::size_t d = 0; d < dim; ++d) {
      mean[d] += w[k] * means[k][d];
      // Each component's second moment is var + mean², summed in double; e.g. weights 0.3 and 0.3,
      // means 0 and 0.1, variances 1 and 1 give mean 0.05 and variance (0.3 + 0.303) / 0.6 -
      // 0.0025 = 1.0025.
      second[d] += w[k] * (vars[k][d] + static_cast<double>(means[k][d]) * means[k][d]);
    }
  }
  var.assign(dim, 0.0);
  for (std::size_t d = 0; d < dim; ++d) {
    // Dividing by the weight sum s gives the moments of the normalised mixture even when the
    // weights do not sum to 1.
    mean[d] /= s;
    var[d] = second[d] / s - mean[d] * mean[d];
  }
}

TEST(DiagGmmMerge, ToOneGaussian) {
  const std::vector<std::vector<float>> means = {{1.0f, -2.0f}, {3.0f, 0.5f}, {-1.0f, 4.0f}};
  const std::vector<std::vector<float>> vars = {{0.5f, 1.0f}, {2.0f, 0.25f}, {1.0f, 3.0f}};
  struct Case {
    std::vector<float> weights;
    bool warns;
  };
  // Sums 1, 0.8 and 1.2: the rescaled cases must give the mean and variance of the
  // normalised mixture, not sums scaled by the weight total.
  const Case cases[] = {{{0.2f, 0.3f, 0.5f}, false}, {{0.2f, 0.3f, 0.3f}, true}, {{0.4f, 0.3f, 0.5f}, true}};
  for (const auto& c : cases) {
    float sum = 0;
    for (float w : c.weights) sum += w;
    SCOPED_TRACE(sum);
    DiagGmm gmm = make_gmm(c.weights, means, vars);
    base::log::CaptureLog log;
    merge(gmm, 1);
    // The warning is expected only for the two cases whose weights do not sum to 1, and carries
    // the sum formatted the same way as here.
    const auto warnings = log.find("DiagGmm::merge: weights do not sum to 1; rescaling", base::log::Level::Warn);
    ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_EQ(warnings[0].target, "lumra_kaldi::gmm::merge");
      EXPECT_EQ(warnings[0].field("sum"), fmt::format("{}", sum));
    }
    ASSERT_EQ(gmm.num_gauss(), 1u);
    // Without rescaling the single weight is the total, 1; after rescaling it is exactly 1.
    EXPECT_EQ(gmm.weights[0], c.warns ? 1.0f : sum);
    std::vector<double> mean, var;
    moments(c.weights, means, vars, mean, var);
    const base::MatrixF got_mean = gmm.means(), got_var = gmm.variances();
    for (std::size_t d = 0; d < 2; ++d) {
      EXPECT_NEAR(got_mean(0, d), mean[d], 1e-5);
      // Variance is compared more loosely than the mean because it comes from single-precision
      // second moments.
      EXPECT_NEAR(got_var(0, d), var[d], 1e-4);
    }
    EXPECT_TRUE(std::isfinite(gmm.gconsts[0]));
  }
}

TEST(DiagGmmMerge, PairKeepsLargerIndex) {
  // Components 0 and 2 are nearly identical, 1 is far away: the one merge joins
  // 0 into 2, which keeps its place after component 1.
  const std::vector<float> w = {0.3f, 0.4f, 0.3f};
  const std::vector<std::vector<float>> means = {{0.0f, 0.0f}, {10.0f, -10.0f}, {0.1f, 0.0f}};
  const std::vector<std::vector<float>> vars = {{1.0f, 1.0f}, {1.0f, 2.0f}, {1.0f, 1.1f}};
  DiagGmm gmm = make_gmm(w, means, vars);
  // One merge takes 3 to 2; the joined pair stays in the later slot, so the far component 1 moves
  // to index 0.
  merge(gmm, 2);
  ASSERT_EQ(gmm.num_gauss(), 2u);
  const base::MatrixF m = gmm.means(), v = gmm.variances();
  // Index 0 is old component 1 unchanged (mean 10, variance 2 in dimension 1, weight 0.4); index 1
  // carries 0.3 + 0.3.
  EXPECT_FLOAT_EQ(m(0, 0), 10.0f);
  EXPECT_FLOAT_EQ(v(0, 1), 2.0f);
  EXPECT_FLOAT_EQ(gmm.weights[0], 0.4f);
  EXPECT_FLOAT_EQ(gmm.weights[1], 0.6f);
  std::vector<double> mean, var;
  // For this pair: dimension 0 has mean 0.05 and variance 1.0025, dimension 1 mean 0 and variance
  // 1.05.
  moments({0.3f, 0.3f}, {means[0], means[2]}, {vars[0], vars[2]}, mean, var);
  for (std::size_t d = 0; d < 2; ++d) {
    EXPECT_NEAR(m(1, d), mean[d], 1e-5);
    EXPECT_NEAR(v(1, d), var[d], 1e-5);
  }
}

TEST(DiagGmmMerge, GreedyJoinsClosestClusters) {
  // Two tight clusters of three components each: merging to 2 gives one Gaussian
  // per cluster, matching the cluster moments.
  const std::vector<float> w = {0.1f, 0.2f, 0.15f, 0.25f, 0.1f, 0.2f};
  const std::vector<std::vector<float>> means = {{0.0f}, {20.0f}, {0.3f}, {20.5f}, {-0.2f}, {19.8f}};
  const std::vector<std::vector<float>> vars = {{1.0f}, {1.0f}, {1.2f}, {0.9f}, {0.8f}, {1.1f}};
  DiagGmm gmm = make_gmm(w, means, vars);
  // Four merges take six components to two; joining across the gap of about 20 would give moments
  // far from both cluster values.
  merge(gmm, 2);
  ASSERT_EQ(gmm.num_gauss(), 2u);
  std::vector<double> a_mean, a_var, b_mean, b_var;
  moments({0.1f, 0.15f, 0.1f}, {means[0], means[2], means[4]}, {vars[0], vars[2], vars[4]}, a_mean, a_var);
  moments({0.2f, 0.25f, 0.2f}, {means[1], means[3], means[5]}, {vars[1], vars[3], vars[5]}, b_mean, b_var);
  const base::MatrixF m = gmm.means(), v = gmm.variances();
  // Both survivors hold the larger indices of their clusters (4 and 5). Second
  // moments near 400 lose about 1e-4 in single precision.
  EXPECT_NEAR(m(0, 0), a_mean[0], 1e-5);
  EXPECT_NEAR(v(0, 0), a_var[0], 1e-5);
  EXPECT_NEAR(m(1, 0), b_mean[0], 1e-5);
  EXPECT_NEAR(v(1, 0), b_var[0], 3e-4);
  // Cluster weights are 0.1 + 0.15 + 0.1 = 0.35 and 0.2 + 0.25 + 0.2 = 0.65.
  EXPECT_NEAR(gmm.weights[0], 0.35 / 1.0, 1e-6);
  EXPECT_NEAR(gmm.weights[1], 0.65 / 1.0, 1e-6);
}

TEST(DiagGmmMerge, Errors) {
  DiagGmm gmm = make_gmm({0.5f, 0.5f}, {{0.0f}, {1.0f}}, {{1.0f}, {1.0f}});
  // A target of 0 and a target above the current count are both refused; the message gives the
  // target and the current count.
  EXPECT_EQ(fatal_text([&] { merge(gmm, 0); }), "DiagGmm::merge: invalid target number of Gaussians (=0), #Gauss = 2");
  EXPECT_EQ(fatal_text([&] { merge(gmm, 3); }), "DiagGmm::merge: invalid target number of Gaussians (=3), #Gauss = 2");
}

// Three pdfs with 1, 4 and 1 Gaussians, 6 in all; pdf 1 holds two pairs of nearby means,
// (0,0)/(1,1) and (5,5)/(6,6).
AmDiagGmm three_pdfs() {
  const DiagGmm one = make_gmm({1.0f}, {{0.0f, 1.0f}}, {{1.0f, 2.0f}});
  const DiagGmm four =
      make_gmm({0.25f, 0.25f, 0.25f, 0.25f}, {{0, 0}, {1, 1}, {5, 5}, {6, 6}}, {{1, 1}, {1, 1}, {1, 1}, {1, 1}});
  return AmDiagGmm::from_gmms(std::vector<DiagGmm>{one, four, one});
}

TEST(AmDiagGmmSplitByCount, GrowsToShareAndNeverShrinks) {
  AmDiagGmm am = three_pdfs();
  base::Xoshiro256pp rng = base::Xoshiro256pp::from_seed(5);
  const std::vector<double> occs = {400, 100, 200};
  // Shares with power 1 and min count 20 for 8 Gaussians are [5, 1, 2]; pdf 1
  // already has 4 and keeps them, so the model ends above the budget.
  base::log::CaptureLog log;
  const auto before = am.version();
  // Proportional shares 8·400/700 ≈ 4.57, 8·100/700 ≈ 1.14 and 8·200/700 ≈ 2.29 give 5, 1 and 2,
  // so the total is 5 + 4 + 2 = 11.
  split_by_count(am, occs, 8, 1.0f, 0.01f, 20.0f, rng);
  // The version changes whenever the model is modified through these functions.
  EXPECT_NE(am.version(), before);
  EXPECT_EQ(am.get_pdf(0).num_gauss(), 5u);
  EXPECT_EQ(am.get_pdf(1).num_gauss(), 4u);
  EXPECT_EQ(am.get_pdf(2).num_gauss(), 2u);
  const auto events = log.find("split states", base::log::Level::Info);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "lumra_kaldi::gmm::am");
  EXPECT_EQ(events[0].field("from"), "6");
  // "to" counts the Gaussians pdf 1 keeps, so it reports 11, not the budget 8.
  EXPECT_EQ(events[0].field("to"), "11");
  EXPECT_EQ(events[0].field("num_pdfs"), "3");
  EXPECT_EQ(events[0].field("target_components"), "8");
}

TEST(AmDiagGmmSplitByCount, BudgetBelowPdfCountChangesNothing) {
  AmDiagGmm am = three_pdfs();
  const AmDiagGmm copy = three_pdfs();
  base::Xoshiro256pp rng = base::Xoshiro256pp::from_seed(5), untouched = rng;
  base::log::CaptureLog log;
  const auto before = am.version();
  // A budget of 3 for three pdfs gives each a share of 1, already met: nothing is split and rng is
  // untouched, yet the version still changes and the event is still logged.
  split_by_count(am, std::vector<double>{1000, 1000, 1000}, 3, 1.0f, 0.01f, 20.0f, rng);
  EXPECT_NE(am.version(), before);
  EXPECT_EQ(rng.state(), untouched.state());
  for (std::size_t p = 0; p < 3; ++p) EXPECT_EQ(am.get_pdf(p).weights, copy.get_pdf(p).weights);
  const auto events = log.find("split states");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("from"), events[0].field("to"));
}

TEST(AmDiagGmmMergeByCount, ShrinksToShareAndNeverGrows) {
  AmDiagGmm am = three_pdfs();
  base::log::CaptureLog log;
  const auto before = am.version();
  // Shares for 5 Gaussians with power 1: [2, 2, 1] -> pdf 1 merges 4 -> 2, pdf 0
  // keeps its single Gaussian.
  merge_by_count(am, std::vector<double>{300, 300, 10}, 5, 1.0f, 20.0f);
  EXPECT_NE(am.version(), before);
  EXPECT_EQ(am.get_pdf(0).num_gauss(), 1u);
  EXPECT_EQ(am.get_pdf(1).num_gauss(), 2u);
  EXPECT_EQ(am.get_pdf(2).num_gauss(), 1u);
  const base::MatrixF m = am.get_pdf(1).means();
  // With equal weights and unit variances each merged mean is the midpoint: (0 + 1) / 2 = 0.5 and
  // (5 + 6) / 2 = 5.5.
  EXPECT_NEAR(m(0, 0), 0.5, 1e-5);
  EXPECT_NEAR(m(1, 0), 5.5, 1e-5);
  const auto events = log.find("merged states", base::log::Level::Info);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("from"), "6");
  EXPECT_EQ(events[0].field("to"), "4");
}

TEST(AmDiagGmmByCount, OccupancyCountChecked) {
  AmDiagGmm am = three_pdfs();
  base::Xoshiro256pp rng = base::Xoshiro256pp::from_seed(0);
  // Both functions require one occupancy per pdf; left is the vector's size (2), right the pdf
  // count (3).
  EXPECT_EQ(fatal_text([&] {
              split_by_count(am, std::vector<double>{1, 2}, 10, 1.0f, 0.01f, 20.0f, rng);
            }),
            "AmDiagGmm::split_by_count: one occupancy per pdf required (left: 2, right: 3)");
  EXPECT_EQ(fatal_text([&] {
              merge_by_count(am, std::vector<double>{1, 2}, 10, 1.0f, 20.0f);
            }),
            "AmDiagGmm::merge_by_count: one occupancy per pdf required (left: 2, right: 3)");
}

}  // namespace
}  // namespace lumra::test
