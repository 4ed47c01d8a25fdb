#include "kaldi/transform/mllt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/log.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "kaldi/feat/transform.h"
#include "kaldi/gmm/am.h"
#include "kaldi/transform/linalg.h"

namespace lumra::test {

using namespace lumra::kaldi;

namespace {

using base::MatrixD;
using base::MatrixF;
using Level = base::log::Level;

// One diagonal Gaussian in natural parameters.
struct Gaussian {
  DiagGmm gmm;
  MatrixF means_invvars, inv_vars;
  Gaussian(const std::vector<double>& mean, const std::vector<double>& var) {
    std::vector<float> m(mean.begin(), mean.end()), v(var.begin(), var.end());
    gmm = DiagGmm::from_single_gaussian(m, v);
    means_invvars = gmm.means_invvars;
    inv_vars = gmm.inv_vars;
  }
};

// Frames x = R z + m with z of very unequal variances and R a random rotation:
// strongly correlated in x. The model is the diagonal Gaussian of their sample
// mean and variances.
struct Rotated {
  std::vector<std::vector<float>> frames;
  std::vector<double> mean, var;
  MatrixD covariance;

  Rotated(std::size_t dim, std::size_t n, std::uint64_t seed) : mean(dim, 0.0), var(dim, 0.0), covariance(dim, dim) {
    auto rng = base::Xoshiro256pp::from_seed(seed);
    MatrixD a(dim, dim);
    for (auto& v : a.vec()) v = rng.normal();
    // The eigenvectors of a random symmetric matrix form a rotation.
    MatrixD sym(dim, dim);
    for (std::size_t i = 0; i < dim; ++i)
      for (std::size_t j = 0; j < dim; ++j) sym(i, j) = a(i, j) + a(j, i);
    const MatrixD r = sym_eig_desc(sym).vectors;
    std::vector<double> z(dim);
    for (std::size_t t = 0; t < n; ++t) {
      for (std::size_t k = 0; k < dim; ++k) z[k] = rng.normal() * (3.0 / (1.0 + static_cast<double>(k)));
      std::vector<float> x(dim);
      for (std::size_t i = 0; i < dim; ++i) {
        double s = 0.5 * static_cast<double>(i);
        for (std::size_t k = 0; k < dim; ++k) s += r(i, k) * z[k];
        x[i] = static_cast<float>(s);
      }
      frames.push_back(std::move(x));
    }
    for (const auto& x : frames)
      for (std::size_t k = 0; k < dim; ++k) mean[k] += x[k];
    for (auto& m : mean) m /= static_cast<double>(n);
    for (const auto& x : frames)
      for (std::size_t i = 0; i < dim; ++i)
        for (std::size_t j = 0; j < dim; ++j) covariance(i, j) += (x[i] - mean[i]) * (x[j] - mean[j]);
    for (auto& c : covariance.vec()) c /= static_cast<double>(n);
    for (std::size_t k = 0; k < dim; ++k) var[k] = covariance(k, k);
  }
  std::size_t dim() const { return mean.size(); }
};

MlltAccs accumulate(const Gaussian& g, const std::vector<std::vector<float>>& frames, double weight, double prune,
                    std::size_t begin = 0, std::size_t end = std::numeric_limits<std::size_t>::max()) {
  MlltAccs accs(g.inv_vars.cols(), prune);
  const std::vector<float> post{static_cast<float>(weight)};
  end = std::min(end, frames.size());
  for (std::size_t t = begin; t < end; ++t) {
    // One generator per frame index, so the draws do not depend on the split.
    auto rng = base::Xoshiro256pp::from_seed(1000 + t);
    accs.accumulate_from_posteriors(g.gmm, frames[t], post, rng);
  }
  return accs;
}

// The MLLT auxiliary function beta ln|det M| - 0.5 sum_j m_j^T G_j m_j.
double mllt_objf(const MlltAccs& accs, const MatrixD& m) {
  double f = accs.beta() * log_det(m);
  for (std::size_t j = 0; j < accs.dim(); ++j) {
    double q = 0;
    for (std::size_t a = 0; a < accs.dim(); ++a)
      for (std::size_t b = 0; b < accs.dim(); ++b) q += m(j, a) * accs.g(j)(a, b) * m(j, b);
    f -= 0.5 * q;
  }
  return f;
}

TEST(Mllt, UpdateRaisesTheObjectiveAndDecorrelates) {
  const Rotated data(6, 4000, 1);
  const Gaussian g(data.mean, data.var);
  const MlltAccs accs = accumulate(g, data.frames, 1.0, 0.0);
  EXPECT_EQ(accs.beta(), 4000.0);

  base::log::CaptureLog capture;
  MatrixF m = MatrixF::identity(6);
  const double total = Mllt::update(accs, m);
  EXPECT_GT(total, 0.0);
  EXPECT_FALSE(capture.contains("objective decrease in MLLT update"));
  EXPECT_FALSE(capture.contains("Mllt::update, very small count"));
  // The improvement is the objective's rise from the identity (to the rounding
  // of M to single precision), and it never falls from one iteration to the next.
  MatrixD md(6, 6);
  for (std::size_t e = 0; e < md.size(); ++e) md.vec()[e] = m.vec()[e];
  EXPECT_NEAR(total, mllt_objf(accs, md) - mllt_objf(accs, MatrixD::identity(6)), 1e-6 * total);
  const auto events = capture.find("MLLT objective improvement", Level::Debug);
  ASSERT_EQ(events.size(), 29u);
  EXPECT_EQ(events[0].target, "lumra_kaldi::transform::mllt");
  EXPECT_EQ(events[28].field("iter"), "190");
  double previous = 0;
  for (const auto& e : events) {
    const double per_frame = std::stod(*e.field("per_frame"));
    EXPECT_GE(per_frame, previous - 1e-12);
    previous = per_frame;
  }
  EXPECT_NEAR(previous * 4000.0, total, 1e-6 * total);

  // With one Gaussian the optimum makes M C M^T diagonal, with the model's
  // variances on the diagonal: the rotated features are decorrelated.
  const MatrixD mc = multiply(multiply(md, data.covariance), transpose(md));
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) {
      if (i == j)
        EXPECT_NEAR(mc(i, i), data.var[i], 1e-3 * data.var[i]);
      else
        EXPECT_NEAR(mc(i, j) / std::sqrt(mc(i, i) * mc(j, j)), 0.0, 1e-3) << i << "," << j;
    }
}

TEST(Mllt, TransformedMeansKeepLikelihoodsConsistentWithRotatedFeatures) {
  // Single Gaussian, posterior 1: the log-likelihood of the rotated features M x
  // under the model with means M mu, plus the Jacobian beta ln|det M|, exceeds the
  // original log-likelihood by exactly the MLLT improvement.
  const Rotated data(6, 4000, 4);
  const Gaussian g(data.mean, data.var);
  AmDiagGmm am = AmDiagGmm::from_gmms(std::vector<DiagGmm>{g.gmm});
  const MlltAccs accs = accumulate(g, data.frames, 1.0, 0.0);
  MatrixF m = MatrixF::identity(6);
  const double total = Mllt::update(accs, m);

  MatrixF x(data.frames.size(), 6);
  for (std::size_t t = 0; t < data.frames.size(); ++t)
    std::copy(data.frames[t].begin(), data.frames[t].end(), x.row(t).begin());
  double before = 0;
  for (std::size_t t = 0; t < x.rows(); ++t) before += am.log_likelihood(0, x.row(t));
  const std::uint64_t version = am.version();
  transform_means(am, m);
  EXPECT_GT(am.version(), version);
  const MatrixF y = apply_transform(x, m);
  MatrixD md(6, 6);
  for (std::size_t e = 0; e < md.size(); ++e) md.vec()[e] = m.vec()[e];
  double after = static_cast<double>(x.rows()) * log_det(md);
  for (std::size_t t = 0; t < y.rows(); ++t) after += am.log_likelihood(0, y.row(t));
  EXPECT_GT(total, 100.0);
  EXPECT_NEAR(after - before, total, 1e-5 * total);
}

TEST(Mllt, TransformMeansMovesEveryGaussian) {
  DiagGmm two;
  two.weights = {0.25f, 0.75f};
  two.means_invvars = MatrixF(2, 3);
  two.inv_vars = MatrixF(2, 3);
  const MatrixF means(2, 3, std::vector<float>{1, 2, 3, -1, 0.5f, 4});
  const MatrixF vars(2, 3, std::vector<float>{1, 0.5f, 2, 4, 1, 0.25f});
  two.set_means_vars(means, vars);
  AmDiagGmm am = AmDiagGmm::from_gmms(std::vector<DiagGmm>{
      two, DiagGmm::from_single_gaussian(std::vector<float>{0, 1, 2}, std::vector<float>{1, 1, 1})});
  const MatrixF m(3, 3, std::vector<float>{0, 1, 0, 2, 0, 0, 0.5f, 0, -1});
  transform_means(am, m);
  const MatrixF moved = am.get_pdf(0).means();
  const float expect[2][3] = {{2, 2, -2.5f}, {0.5f, -2, -4.5f}};
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(moved(c, i), expect[c][i]);
  const MatrixF kept = am.get_pdf(0).variances();
  for (std::size_t e = 0; e < kept.size(); ++e) EXPECT_FLOAT_EQ(kept.vec()[e], vars.vec()[e]);
  EXPECT_FLOAT_EQ(am.get_pdf(1).means()(0, 2), -2.0f);
  // The constants follow the new means: a copy rebuilt from scratch agrees.
  DiagGmm rebuilt = am.get_pdf(0);
  rebuilt.compute_gconsts();
  EXPECT_EQ(rebuilt.gconsts, am.get_pdf(0).gconsts);
  try {
    transform_means(am, MatrixF::identity(2));
    FAIL();
  } catch (const base::Fatal& f) {
    EXPECT_STREQ(f.what(), "transform_means: transform has wrong number of rows");
  }
}

TEST(Mllt, TransformMeansChecksEveryPdfBeforeChangingAny) {
  // A model whose second pdf has another dimension (as an inconsistent model file
  // could give) is refused before any mean moves, and an empty model has
  // dimension 0.
  const DiagGmm three = DiagGmm::from_single_gaussian(std::vector<float>{1, 2, 3}, std::vector<float>{1, 1, 1});
  const DiagGmm two = DiagGmm::from_single_gaussian(std::vector<float>{1, 2}, std::vector<float>{1, 1});
  AmDiagGmm mixed(std::vector<DiagGmm>{three, two});
  const MatrixF swap(3, 3, std::vector<float>{0, 1, 0, 1, 0, 0, 0, 0, 1});
  AmDiagGmm empty;
  for (AmDiagGmm* am : {&mixed, &empty}) {
    try {
      transform_means(*am, swap);
      FAIL();
    } catch (const base::Fatal& f) {
      EXPECT_STREQ(f.what(), "transform_means: transform has wrong number of rows");
    }
  }
  EXPECT_EQ(mixed.get_pdf(0), three);
  EXPECT_EQ(mixed.get_pdf(1), two);
}

TEST(Mllt, SmallCountWarnings) {
  // dim 10; 80 frames with posteriors scaled so that beta is 15, 50 or 200
  // (the thresholds are 2 and 10 times the dimension).
  const Rotated data(10, 80, 2);
  const Gaussian g(data.mean, data.var);
  struct Case {
    double beta;
    const char* warning;
  };
  for (const Case& c :
       {Case{15, "Mllt::update, insufficient count"}, Case{50, "Mllt::update, very small count"}, Case{200, nullptr}}) {
    const MlltAccs accs = accumulate(g, data.frames, c.beta / 80.0, 0.0);
    ASSERT_EQ(accs.beta(), c.beta);
    base::log::CaptureLog capture(base::log::Filter::parse("warn"));
    MatrixF m = MatrixF::identity(10);
    Mllt::update(accs, m);
    const auto warnings = capture.events();
    if (c.warning == nullptr) {
      EXPECT_TRUE(warnings.empty()) << c.beta;
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << c.beta;
    EXPECT_EQ(warnings[0].message, c.warning);
    EXPECT_EQ(warnings[0].level, Level::Warn);
    EXPECT_EQ(warnings[0].field("beta"), fmt::format("{}", c.beta));
  }
}

TEST(Mllt, UpdateOnDegenerateStatisticsKeepsTheMatrix) {
  // No frames, or fewer distinct offsets than dimensions, leave the G matrices
  // singular and the iteration without a finite answer: M stays as it was (so
  // neither the model's means nor the stage's transform turn into NaN).
  const Rotated data(4, 3, 7);
  const Gaussian g(data.mean, data.var);
  for (std::size_t frames : {0u, 3u}) {
    const MlltAccs accs = accumulate(g, data.frames, 1.0, 0.0, 0, frames);
    base::log::CaptureLog capture;
    MatrixF m = MatrixF::identity(4);
    m(0, 1) = 0.5f;
    const MatrixF start = m;
    EXPECT_EQ(Mllt::update(accs, m), 0.0) << frames;
    EXPECT_EQ(m, start) << frames;
    const auto events = capture.find("not applying MLLT update: non-finite result", Level::Warn);
    ASSERT_EQ(events.size(), 1u) << frames;
    EXPECT_EQ(events[0].target, "lumra_kaldi::transform::mllt");
    EXPECT_EQ(events[0].field("beta"), fmt::format("{}", static_cast<double>(frames)));
  }
}

TEST(Mllt, RandomPruning) {
  const Gaussian g({0.0, 1.0}, {1.0, 2.0});
  const std::vector<float> x{0.5f, 0.25f};
  {
    // rand_prune 0: nothing pruned, no number drawn.
    MlltAccs accs(2, 0.0);
    auto rng = base::Xoshiro256pp::from_seed(5);
    const auto before = rng.state();
    accs.accumulate_from_posteriors(g.means_invvars, g.inv_vars, x, std::vector<float>{0.001f}, rng);
    EXPECT_EQ(rng.state(), before);
    EXPECT_EQ(accs.beta(), static_cast<double>(0.001f));
  }
  // rand_prune 4: a posterior of 0.5 becomes 4 when 0.5 / 4 >= u, else 0; one
  // draw per pruned component; |p| >= 4 and p = 0 draw nothing.
  MlltAccs accs(2, 4.0);
  auto rng = base::Xoshiro256pp::from_seed(6);
  auto ref = rng;
  const int n = 8000;
  int kept = 0;
  for (int t = 0; t < n; ++t) {
    const double before = accs.beta();
    MlltAccs one(2, 4.0);
    one.accumulate_from_posteriors(g.means_invvars, g.inv_vars, x, std::vector<float>{0.5f}, rng);
    accs.add(one);
    const bool expect_kept = 0.5 / 4.0 >= ref.uniform();
    EXPECT_EQ(accs.beta() - before, expect_kept ? 4.0 : 0.0);
    kept += expect_kept;
  }
  EXPECT_NEAR(static_cast<double>(kept) / n, 1.0 / 8.0, 0.015);
  const auto state = rng.state();
  MlltAccs big(2, 4.0);
  const Gaussian two({0.0, 1.0}, {1.0, 2.0});
  big.accumulate_from_posteriors(two.means_invvars, two.inv_vars, x, std::vector<float>{4.5f}, rng);
  EXPECT_EQ(rng.state(), state);
  EXPECT_EQ(big.beta(), 4.5);
  // A negative posterior is pruned to -4 or 0; a NaN one to 0.
  MlltAccs neg(2, 4.0);
  for (int t = 0; t < 50; ++t)
    neg.accumulate_from_posteriors(g.means_invvars, g.inv_vars, x, std::vector<float>{-2.0f}, rng);
  EXPECT_LT(neg.beta(), 0.0);
  EXPECT_EQ(std::fmod(neg.beta(), 4.0), 0.0);
  MlltAccs nan(2, 4.0);
  nan.accumulate_from_posteriors(g.means_invvars, g.inv_vars, x,
                                 std::vector<float>{std::numeric_limits<float>::quiet_NaN()}, rng);
  EXPECT_EQ(nan.beta(), 0.0);
}

TEST(Mllt, StatisticsOfOneComponent) {
  // G_j = p * inv_var_j * (mu - x)(mu - x)^T with mu = means_invvars / inv_vars.
  const Gaussian g({1.0, -2.0}, {0.5, 4.0});
  MlltAccs accs(2, 0.0);
  auto rng = base::Xoshiro256pp::from_seed(1);
  accs.accumulate_from_posteriors(g.means_invvars, g.inv_vars, std::vector<float>{2.0f, 0.0f}, std::vector<float>{0.5f},
                                  rng);
  const double o[2] = {-1.0, -2.0};
  for (std::size_t j = 0; j < 2; ++j)
    for (std::size_t a = 0; a < 2; ++a)
      for (std::size_t b = 0; b < 2; ++b)
        EXPECT_DOUBLE_EQ(accs.g(j)(a, b), static_cast<double>(g.inv_vars(0, j)) * 0.5 * o[a] * o[b]);
}

TEST(Mllt, ThreadCountDoesNotChangeStatisticsOrResult) {
  const Rotated data(8, 3000, 3);
  const Gaussian g(data.mean, data.var);
  auto run = [&](std::size_t threads) {
    base::ThreadLimit limit(threads);
    auto accs = base::map_reduce_chunks<MlltAccs>(
        data.frames.size(), 200,
        [&](std::size_t b, std::size_t e) { return accumulate(g, data.frames, 0.5, 4.0, b, e); },
        [](MlltAccs& acc, MlltAccs&& next) { acc.add(next); });
    MatrixF m = MatrixF::identity(8);
    const double total = Mllt::update(*accs, m);
    return std::make_pair(m, total);
  };
  const auto one = run(1), eight = run(8);
  EXPECT_EQ(one.first, eight.first);
  EXPECT_EQ(one.second, eight.second);
  EXPECT_GT(one.second, 0.0);
}

TEST(Mllt, BrokenInvariantsAreFatal) {
  struct Case {
    std::size_t dim;
    double prune;
    const char* text;
  };
  for (const Case& c :
       {Case{0, 1.0, "MLLT dim must be positive"}, Case{2, -1.0, "MLLT rand_prune must be non-negative"},
        Case{2, std::numeric_limits<double>::quiet_NaN(), "MLLT rand_prune must be non-negative"}}) {
    try {
      MlltAccs accs(c.dim, c.prune);
      FAIL() << c.text;
    } catch (const base::Fatal& f) {
      EXPECT_STREQ(f.what(), c.text);
    }
  }
  const Gaussian g2({0, 0}, {1, 1}), g3({0, 0, 0}, {1, 1, 1});
  MlltAccs accs(2, 0.0);
  auto rng = base::Xoshiro256pp::from_seed(1);
  struct Call {
    const Gaussian* g;
    std::vector<float> x, post;
    const char* text;
  };
  const Call calls[] = {
      {&g2, {1, 2, 3}, {1}, "MLLT: data dim != gmm dim"},
      {&g3, {1, 2, 3}, {1}, "MLLT: data dim != accumulator dim"},
      {&g2, {1, 2}, {1, 0}, "MLLT: posterior count mismatch"},
  };
  for (const auto& c : calls) {
    try {
      accs.accumulate_from_posteriors(c.g->gmm, c.x, c.post, rng);
      FAIL() << c.text;
    } catch (const base::Fatal& f) {
      EXPECT_STREQ(f.what(), c.text);
    }
  }
  EXPECT_THROW(accs.add(MlltAccs(3, 0.0)), base::Fatal);
  MatrixF wrong = MatrixF::identity(3);
  try {
    Mllt::update(accs, wrong);
    FAIL();
  } catch (const base::Fatal& f) {
    EXPECT_STREQ(f.what(), "MLLT update: M has wrong number of rows");
  }
}

}  // namespace
}  // namespace lumra::test
