/*
 * Tests DiagGmm, a diagonal-covariance Gaussian mixture stored as weights, means times inverse
 * variances, inverse variances and one constant per component. It covers building from a single
 * Gaussian, scoring against a double-precision reference and an exact float formula, how
 * compute_gconsts treats zero, negative and NaN weights and overflow, error paths in scoring and
 * set_means_vars, removing components, and the absence of allocation during per-frame scoring. The
 * helpers make_gmm and random_gmm build through set_means_vars, so each mixture has its constants
 * set from the start.
 */
#include "kaldi/gmm/diag.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "../alloc_counter.h"
#include "../fatal_matchers.h"
#include "base/rng.h"

namespace lumra::test {

using namespace lumra::kaldi;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// A mixture with given weights and per-component means and variances.
DiagGmm make_gmm(std::vector<float> weights, const std::vector<std::vector<float>>& means,
                 const std::vector<std::vector<float>>& vars) {
  DiagGmm g;
  g.weights = std::move(weights);
  // means needs at least one row, since its width sets the dimension.
  const std::size_t n = means.size(), dim = means[0].size();
  base::MatrixF m(n, dim), v(n, dim);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t d = 0; d < dim; ++d) {
      m(i, d) = means[i][d];
      v(i, d) = vars[i][d];
    }
  // The parameter matrices are sized to the target shape first, since set_means_vars rejects means
  // or variances of another shape.
  g.means_invvars = base::MatrixF(n, dim);
  g.inv_vars = base::MatrixF(n, dim, 1.0f);
  g.set_means_vars(m, v);
  return g;
}

DiagGmm random_gmm(std::size_t n, std::size_t dim, std::uint64_t seed) {
  auto rng = base::Xoshiro256pp::from_seed(seed);
  std::vector<float> w(n);
  std::vector<std::vector<float>> m(n, std::vector<float>(dim)), v = m;
  float total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // The offsets of 0.1 and 0.2 keep weights and variances away from zero; weights are then
    // normalized to sum to 1.
    w[i] = static_cast<float>(0.1 + rng.uniform());
    total += w[i];
    for (std::size_t d = 0; d < dim; ++d) {
      m[i][d] = static_cast<float>(rng.normal());
      v[i][d] = static_cast<float>(0.2 + 2.0 * rng.uniform());
    }
  }
  for (auto& x : w) x /= total;
  return make_gmm(w, m, v);
}

TEST(DiagGmm, SingleGaussianConstant) {
  const std::vector<float> mean = {0.0f, 0.0f}, var = {1.0f, 1.0f};
  const auto g = DiagGmm::from_single_gaussian(mean, var);
  EXPECT_EQ(g.num_gauss(), 1u);
  EXPECT_EQ(g.dim(), 2u);
  // The first check is the double constant rounded to float, the second the exact float value.
  EXPECT_EQ(g.gconsts[0], static_cast<float>(-1.8378770664093456));
  EXPECT_EQ(g.gconsts[0], -1.8378770351409912f);
  const std::vector<float> zero = {0.0f, 0.0f};
  // At the mean every quadratic term is zero and the single weight is 1, so the log-likelihood is
  // the constant itself.
  EXPECT_EQ(g.log_likelihood(zero), g.gconsts[0]);

  const std::vector<float> m3 = {1.0f, -2.0f, 0.5f}, v3 = {0.5f, 2.0f, 4.0f};
  const auto h = DiagGmm::from_single_gaussian(m3, v3);
  // Variance 2 gives inverse variance 0.5, and mean 1 with variance 0.5 gives means_invvars 1 /
  // 0.5 = 2.
  EXPECT_EQ(h.inv_vars(0, 1), 0.5f);
  EXPECT_EQ(h.means_invvars(0, 0), 2.0f);
  // Means and variances are rebuilt from the stored inverses, so they match only up to float
  // rounding.
  const auto means = h.means(), vars = h.variances();
  for (std::size_t d = 0; d < 3; ++d) {
    EXPECT_FLOAT_EQ(means(0, d), m3[d]);
    EXPECT_FLOAT_EQ(vars(0, d), v3[d]);
  }

  // Cases: a 1-dimension variance for a 2-dimension mean, no dimensions, a zero variance, and a
  // NaN variance, which fails the positivity check too.
  const std::vector<float> one = {1.0f}, bad = {0.0f}, nan = {NAN};
  EXPECT_FATAL_PREFIX(DiagGmm::from_single_gaussian(mean, one), "mean/var dimension mismatch");
  EXPECT_FATAL(DiagGmm::from_single_gaussian(std::vector<float>{}, std::vector<float>{}),
               "DiagGmm::from_single_gaussian needs dim > 0");
  EXPECT_FATAL(DiagGmm::from_single_gaussian(one, bad), "variance must be positive, got 0");
  EXPECT_FATAL_PREFIX(DiagGmm::from_single_gaussian(one, nan), "variance must be positive, got ");
}

// Scoring against a double-precision reference at odd sizes.
TEST(DiagGmm, ScoringMatchesReference) {
  for (std::size_t dim : {1, 2, 3, 7, 17, 33}) {
    for (std::size_t n : {1, 2, 3, 4, 5, 7, 16}) {
      SCOPED_TRACE(::testing::Message() << "dim " << dim << " components " << n);
      const auto g = random_gmm(n, dim, dim * 100 + n);
      auto rng = base::Xoshiro256pp::from_seed(n);
      std::vector<float> x(dim);
      for (auto& v : x) v = static_cast<float>(rng.normal());

      // The reference sums the log weight and each dimension's Gaussian log density in double,
      // then combines components by log-sum-exp after subtracting the largest.
      std::vector<double> ref(n);
      double best = -INFINITY;
      const auto means = g.means(), vars = g.variances();
      for (std::size_t i = 0; i < n; ++i) {
        double ll = std::log(double(g.weights[i]));
        for (std::size_t d = 0; d < dim; ++d) {
          const double diff = double(x[d]) - double(means(i, d)), var = double(vars(i, d));
          ll += -0.5 * std::log(2 * M_PI * var) - 0.5 * diff * diff / var;
        }
        ref[i] = ll;
        best = std::max(best, ll);
      }
      double sum = 0;
      for (double r : ref) sum += std::exp(r - best);
      const double total = best + std::log(sum);

      std::vector<float> lls;
      g.component_log_likes(x, lls);
      ASSERT_EQ(lls.size(), n);
      for (std::size_t i = 0; i < n; ++i) {
        // The tolerance grows with the magnitude of the reference value.
        EXPECT_NEAR(lls[i], ref[i], 1e-4 * (1 + std::abs(ref[i])));
        // Bit for bit the single-precision sum in dimension order.
        float s = 0.0f;
        for (std::size_t d = 0; d < dim; ++d)
          s = s + (g.means_invvars(i, d) * x[d] - ((g.inv_vars(i, d) * 0.5f) * x[d]) * x[d]);
        EXPECT_EQ(lls[i], g.gconsts[i] + s);
      }
      std::vector<float> post;
      const float t = g.component_posteriors(x, post);
      EXPECT_NEAR(t, total, 1e-4 * (1 + std::abs(total)));
      // log_likelihood must return exactly the total that component_posteriors returns.
      EXPECT_EQ(g.log_likelihood(x), t);
      double psum = 0;
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_NEAR(post[i], std::exp(ref[i] - total), 1e-5);
        psum += post[i];
      }
      // Posteriors must sum to 1 within 1e-6.
      EXPECT_NEAR(psum, 1.0, 1e-6);
    }
  }
}

TEST(DiagGmm, ConstantsAndBadComponents) {
  auto g = make_gmm({0.5f, 0.0f, 0.5f}, {{0, 0}, {1, 1}, {2, 2}}, {{1, 1}, {1, 1}, {1, 1}});
  // A zero weight gives the constant minus infinity, and compute_gconsts counts it as 1 bad
  // component.
  EXPECT_EQ(g.gconsts[1], -kInf);
  EXPECT_EQ(g.compute_gconsts(), 1u);
  const std::vector<float> x = {1.0f, 1.0f};
  std::vector<float> post;
  g.component_posteriors(x, post);
  EXPECT_EQ(post[1], 0.0f);
  EXPECT_NEAR(post[0] + post[2], 1.0f, 1e-6f);

  // A constant finite in double precision but beyond single precision.
  g.means_invvars(2, 0) = 1e30f;
  g.inv_vars(2, 0) = 1e-30f;
  EXPECT_EQ(g.compute_gconsts(), 2u);
  EXPECT_EQ(g.gconsts[2], -kInf);

  // -0.0 is a weight (a bad component); negative and NaN weights are not.
  g = make_gmm({0.5f, 0.5f}, {{0}, {1}}, {{1}, {1}});
  // -0.0 counts as a zero weight: a bad component, yet no problem is reported.
  g.weights[0] = -0.0f;
  EXPECT_EQ(g.compute_gconsts(), 1u);
  EXPECT_EQ(g.gconsts_problem(), std::nullopt);
  // gconsts_problem names what compute_gconsts would stop on, changing nothing.
  g.weights[1] = -1e-30f;
  EXPECT_EQ(g.gconsts_problem(), "DiagGmm::compute_gconsts: negative weight at component 1");
  EXPECT_FATAL(g.compute_gconsts(), "DiagGmm::compute_gconsts: negative weight at component 1");
  // A NaN weight is reported with the same negative-weight message.
  g.weights[1] = NAN;
  EXPECT_EQ(g.gconsts_problem(), "DiagGmm::compute_gconsts: negative weight at component 1");
  EXPECT_FATAL(g.compute_gconsts(), "DiagGmm::compute_gconsts: negative weight at component 1");
  g.weights[1] = 0.5f;
  // A NaN parameter is reported by component, and gconsts_problem leaves the constants as they
  // were.
  g.means_invvars(1, 0) = NAN;
  const std::vector<float> before = g.gconsts;
  EXPECT_EQ(g.gconsts_problem(), "DiagGmm::compute_gconsts: NaN at component 1");
  EXPECT_EQ(g.gconsts, before);
  EXPECT_FATAL(g.compute_gconsts(), "DiagGmm::compute_gconsts: NaN at component 1");
  // A zero weight beside an infinite inverse variance: -inf + inf.
  g = make_gmm({0.5f, 0.5f}, {{0}, {1}}, {{1}, {1}});
  // The zero weight makes log weight minus infinity, which the infinite inverse variance turns
  // into NaN.
  g.weights[0] = 0.0f;
  g.inv_vars(0, 0) = kInf;
  EXPECT_EQ(g.gconsts_problem(), "DiagGmm::compute_gconsts: NaN at component 0");

  // A mixture with no components clears leftover constants and reports 0 bad.
  DiagGmm empty;
  empty.gconsts = {1.0f, 2.0f};
  EXPECT_EQ(empty.compute_gconsts(), 0u);
  EXPECT_TRUE(empty.gconsts.empty());
  // A stale, short gconsts list is extended before the constants are written.
  g = make_gmm({1.0f}, {{0}}, {{1}});
  g.gconsts.clear();
  EXPECT_EQ(g.compute_gconsts(), 0u);
  EXPECT_EQ(g.gconsts.size(), 1u);
}

TEST(DiagGmm, InvalidAnswers) {
  // With every component bad the log-likelihood is minus infinity, but posteriors have nothing to
  // normalize by and are fatal.
  auto g = make_gmm({0.0f, 0.0f}, {{0}, {1}}, {{1}, {1}});  // every component bad
  const std::vector<float> x = {0.5f};
  std::vector<float> out;
  EXPECT_EQ(g.log_likelihood(x), -kInf);
  EXPECT_FATAL(g.component_posteriors(x, out),
               "DiagGmm::component_posteriors: invalid answer (overflow or invalid variances/features?)");
  // Zero components of dimension 1 behave as the all-bad case.
  DiagGmm none;
  none.inv_vars = base::MatrixF(0, 1);
  none.means_invvars = base::MatrixF(0, 1);
  EXPECT_EQ(none.log_likelihood(x), -kInf);
  EXPECT_FATAL(none.component_posteriors(x, out),
               "DiagGmm::component_posteriors: invalid answer (overflow or invalid variances/features?)");

  // One component turns NaN on a huge frame value (inf - inf) while the other
  // stays finite.
  DiagGmm h;
  h.weights = {0.5f, 0.5f};
  h.gconsts = {0.0f, 0.0f};
  // For component 0, 1e30·1e20 and (0.5·1e20)·1e20 both overflow float to infinity, and their
  // difference is NaN; component 1's terms stay finite.
  h.means_invvars = base::MatrixF(2, 1, std::vector<float>{1e30f, 0.0f});
  h.inv_vars = base::MatrixF(2, 1, std::vector<float>{1.0f, 1.4e-45f});
  const std::vector<float> huge = {1e20f};
  EXPECT_FATAL(h.log_likelihood(huge),
               "DiagGmm::log_likelihood: invalid answer (overflow or invalid variances/features?)");
  EXPECT_FATAL(h.component_posteriors(huge, out),
               "DiagGmm::component_posteriors: invalid answer (overflow or invalid variances/features?)");
  // A NaN frame makes every component NaN: minus infinity, not an error.
  const std::vector<float> nan = {NAN};
  // When every component is NaN the result is minus infinity instead of a fatal error.
  EXPECT_EQ(h.log_likelihood(nan), -kInf);

  // A frame of the wrong length fails before the output is touched.
  out = {7.0f};
  const std::vector<float> wrong = {1.0f, 2.0f};
  EXPECT_FATAL_PREFIX(g.component_log_likes(wrong, out), "DiagGmm::component_log_likes: dimension mismatch");
  EXPECT_EQ(out, std::vector<float>{7.0f});
}

TEST(DiagGmm, SetMeansVarsErrors) {
  // The matrices below match this mixture's 2 × 4 shape except where a case changes it.
  auto g = random_gmm(2, 4, 1);
  base::MatrixF m(2, 4), v(2, 4, 1.0f);
  v(1, 3) = 0.0f;
  // The message names the row and column of the first bad variance.
  EXPECT_FATAL(g.set_means_vars(m, v), "variance must be positive at (1,3), got 0");
  EXPECT_FATAL_PREFIX(g.set_means_vars(base::MatrixF(3, 4), v), "means shape mismatch");
  EXPECT_FATAL_PREFIX(g.set_means_vars(m, base::MatrixF(2, 3, 1.0f)), "vars shape mismatch");
  v(1, 3) = 2.0f;
  m(0, 1) = 3.0f;
  // A valid set reports 0 bad components and changes the stored means and variances.
  EXPECT_EQ(g.set_means_vars(m, v), 0u);
  EXPECT_FLOAT_EQ(g.means()(0, 1), 3.0f);
  EXPECT_EQ(g.variances()(1, 3), 2.0f);
}

TEST(DiagGmm, RemoveComponents) {
  auto g = make_gmm({0.5f, 0.2f, 0.3f}, {{0}, {1}, {2}}, {{1}, {2}, {3}});
  const auto old = g;
  const std::vector<std::size_t> keep = {2, 0};
  // Kept components come out in the order listed and their weights are renormalized: component 2's
  // weight becomes 0.3 / 0.8 = 0.375.
  g.remove_components(keep);
  ASSERT_EQ(g.num_gauss(), 2u);
  EXPECT_EQ(g.weights[0], 0.3f / (0.3f + 0.5f));
  EXPECT_EQ(g.weights[1], 0.5f / (0.3f + 0.5f));
  EXPECT_NEAR(g.weights[0], 0.375f, 1e-7f);
  EXPECT_EQ(g.inv_vars(0, 0), old.inv_vars(2, 0));
  EXPECT_EQ(g.means_invvars(1, 0), old.means_invvars(0, 0));
  // Constants stay stale until recomputed.
  EXPECT_EQ(g.gconsts, (std::vector<float>{old.gconsts[0], old.gconsts[1]}));
  g.compute_gconsts();
  EXPECT_NE(g.gconsts[0], old.gconsts[0]);

  // Listing every component, in any order, leaves a mixture equal to the original.
  auto same = old;
  const std::vector<std::size_t> reordered = {2, 1, 0};
  same.remove_components(reordered);
  EXPECT_EQ(same, old);
  // Keeping nothing and an index past the 3 components are both fatal.
  EXPECT_FATAL(same.remove_components(std::vector<std::size_t>{}), "cannot remove every component");
  EXPECT_FATAL(same.remove_components(std::vector<std::size_t>{5}),
               "index out of bounds: the len is 3 but the index is 5");

  // Weights that sum to zero stay as copied.
  auto zeros = make_gmm({0.0f, 0.0f, 1.0f}, {{0}, {1}, {2}}, {{1}, {1}, {1}});
  zeros.remove_components(std::vector<std::size_t>{1, 0});
  EXPECT_EQ(zeros.weights, (std::vector<float>{0.0f, 0.0f}));
}

TEST(DiagGmm, FrameScoringAllocatesNothing) {
  const auto g = random_gmm(32, 39, 3);
  std::vector<float> x(39, 0.25f), out, scratch;
  // The warm-up calls size out and scratch, so the loop can reuse their capacity.
  float sink = g.component_posteriors(x, out) + g.log_likelihood(x, scratch) + g.log_likelihood(x);
  // thread_allocations counts allocations made on this thread.
  const std::size_t before = test::thread_allocations();
  for (int frame = 0; frame < 100; ++frame) {
    // Each frame changes one feature, and every result is added into sink so it is used.
    x[frame % 39] += 0.01f;
    g.component_log_likes(x, out);
    sink += g.component_posteriors(x, out);
    sink += g.log_likelihood(x, scratch);
    sink += g.log_likelihood(x);
  }
  EXPECT_EQ(test::thread_allocations(), before);
  EXPECT_TRUE(std::isfinite(sink));
  // The counter does see allocations.
  auto probe = std::make_unique<int>(1);
  EXPECT_EQ(test::thread_allocations(), before + 1);
}

}  // namespace
}  // namespace lumra::test
