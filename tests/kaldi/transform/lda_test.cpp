#include "kaldi/transform/lda.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/error.h"
#include "base/log.h"
#include "base/parallel.h"
#include "base/rng.h"

namespace lumra::test {

using namespace lumra::kaldi;

namespace {

// Classes whose means differ along u1 = (e0 + e1) / sqrt 2 (widely) and u2 = e3
// (less widely); within-class noise is unit variance except dimension 5, whose
// large variance carries no class information (PCA would pick it, LDA must not).
struct Synthetic {
  static constexpr std::size_t kDim = 6, kClasses = 8, kPerClass = 400;
  std::vector<std::vector<float>> frames;
  std::vector<std::size_t> labels;

  explicit Synthetic(std::uint64_t seed) {
    auto rng = base::Xoshiro256pp::from_seed(seed);
    const double s = 1.0 / std::sqrt(2.0);
    for (std::size_t c = 0; c < kClasses; ++c) {
      const double a = 4.0 * (static_cast<double>(c) - 3.5);
      const double b = 1.5 * ((c % 3 == 0) ? -1.0 : (c % 3 == 1 ? 0.0 : 1.0));
      for (std::size_t n = 0; n < kPerClass; ++n) {
        std::vector<float> x(kDim);
        for (std::size_t k = 0; k < kDim; ++k) x[k] = static_cast<float>(rng.normal() * (k == 5 ? 10.0 : 1.0));
        x[0] += static_cast<float>(a * s);
        x[1] += static_cast<float>(a * s);
        x[3] += static_cast<float>(b);
        x[5] += 2.0f;
        frames.push_back(std::move(x));
        labels.push_back(c);
      }
    }
  }
  LdaAccs accumulate(std::size_t begin, std::size_t end) const {
    LdaAccs accs(kClasses, kDim);
    for (std::size_t i = begin; i < end; ++i) accs.accumulate(frames[i], labels[i]);
    return accs;
  }
};

double cosine(std::span<const float> row, const std::vector<double>& dir) {
  double dot = 0, n1 = 0, n2 = 0;
  for (std::size_t k = 0; k < row.size(); ++k) {
    dot += row[k] * dir[k];
    n1 += row[k] * static_cast<double>(row[k]);
    n2 += dir[k] * dir[k];
  }
  return dot / std::sqrt(n1 * n2);
}

TEST(Lda, RecoversDiscriminatingDirectionsInEigenvalueOrder) {
  const Synthetic data(11);
  const LdaAccs accs = data.accumulate(0, data.frames.size());
  base::log::CaptureLog capture;
  const base::MatrixF m = accs.estimate(2);
  ASSERT_EQ(m.rows(), 2u);
  ASSERT_EQ(m.cols(), Synthetic::kDim);
  const double s = 1.0 / std::sqrt(2.0);
  EXPECT_GT(std::abs(cosine(m.row(0), {s, s, 0, 0, 0, 0})), 0.995);
  EXPECT_GT(std::abs(cosine(m.row(1), {0, 0, 0, 1, 0, 0})), 0.99);
  // Rows are whitened: unit variance of the projected within-class noise.
  for (std::size_t r = 0; r < 2; ++r) {
    double n = 0;
    for (float v : m.row(r)) n += v * static_cast<double>(v);
    EXPECT_NEAR(std::sqrt(n), 1.0, 0.08) << r;
  }
  const auto events = capture.find("LDA singular values", base::log::Level::Info);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "lumra_kaldi::transform::lda");
  EXPECT_EQ(events[0].field("count"), "3200");
  EXPECT_LT(std::stod(*events[0].field("sum_selected")), std::stod(*events[0].field("sum_all")) + 1e-9);
  EXPECT_GT(std::stod(*events[0].field("sum_selected")), 0.95 * std::stod(*events[0].field("sum_all")));
}

TEST(Lda, MergedStatisticsAreThreadCountIndependent) {
  const Synthetic data(5);
  auto run = [&](std::size_t threads) {
    base::ThreadLimit limit(threads);
    auto accs = base::map_reduce_chunks<LdaAccs>(
        data.frames.size(), 97, [&](std::size_t b, std::size_t e) { return data.accumulate(b, e); },
        [](LdaAccs& acc, LdaAccs&& next) { acc.add(next); });
    return accs->estimate(3);
  };
  const base::MatrixF one = run(1);
  EXPECT_EQ(one, run(8));
  // Merging partial statistics gives the single-pass statistics up to rounding.
  const LdaAccs whole = data.accumulate(0, data.frames.size());
  LdaAccs parts = data.accumulate(0, 1000);
  parts.add(data.accumulate(1000, data.frames.size()));
  EXPECT_EQ(parts.counts(), whole.counts());
  for (std::size_t i = 0; i < whole.scatter().size(); ++i)
    EXPECT_NEAR(parts.scatter().vec()[i], whole.scatter().vec()[i], 1e-9 * std::abs(whole.scatter().vec()[i]) + 1e-9);
}

TEST(Lda, TargetDimensionLimits) {
  // d = dim is fine with more classes than dimensions; d = num classes is refused.
  LdaAccs accs(4, 3);
  auto rng = base::Xoshiro256pp::from_seed(3);
  for (int n = 0; n < 200; ++n) {
    std::vector<float> x(3);
    for (auto& v : x) v = static_cast<float>(rng.normal());
    x[n % 4 % 3] += static_cast<float>(n % 4);
    accs.accumulate(x, static_cast<std::size_t>(n % 4));
  }
  EXPECT_EQ(accs.estimate(3).rows(), 3u);
  LdaAccs three(3, 3);
  three.add(LdaAccs(3, 3));
  try {
    three.estimate(3);
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "LDA target dim 3 >= num classes 3");
  }
  struct Case {
    std::size_t d;
    const char* text;
  };
  for (const Case& c : {Case{0, "LDA target dim must be positive"}, Case{4, "LDA target dim exceeds feature dim"}}) {
    try {
      accs.estimate(c.d);
      FAIL() << c.d;
    } catch (const base::Fatal& f) {
      EXPECT_STREQ(f.what(), c.text);
    }
  }
}

void expect_not_positive_definite(const LdaAccs& accs, std::size_t d) {
  try {
    accs.estimate(d);
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "LDA within-class covariance not positive definite after smoothing");
  }
}

TEST(Lda, SmoothingOfTheWithinClassCovariance) {
  // Dimension 1 is constant inside each class: W = diag(1, 0) exactly. One
  // smoothing step adds 0.001 * trace / dim = 0.0005 to the diagonal, so the
  // discriminating row is [0, +-1/sqrt(0.0005)].
  LdaAccs accs(2, 2);
  for (float x0 : {1.0f, -1.0f}) {
    accs.accumulate(std::vector<float>{x0, 0.0f}, 0);
    accs.accumulate(std::vector<float>{x0, 1.0f}, 1);
  }
  const base::MatrixF m = accs.estimate(1);
  EXPECT_EQ(m(0, 0), 0.0f);
  EXPECT_FLOAT_EQ(std::abs(m(0, 1)), static_cast<float>(1.0 / std::sqrt(0.0005)));

  // All frames at zero: W = 0, its trace is 0 and smoothing cannot help.
  LdaAccs zero(3, 2);
  for (std::size_t c = 0; c < 3; ++c) zero.accumulate(std::vector<float>{0.0f, 0.0f}, c);
  expect_not_positive_definite(zero, 1);
  // No frames at all: the statistics are NaN, whose pivots are refused.
  expect_not_positive_definite(LdaAccs(3, 2), 1);
}

TEST(Lda, BrokenInvariantsAreFatal) {
  LdaAccs accs(2, 3);
  EXPECT_THROW(accs.accumulate(std::vector<float>{1, 2, 3}, 2), base::Fatal);
  EXPECT_THROW(accs.accumulate(std::vector<float>{1, 2}, 0), base::Fatal);
  EXPECT_THROW(accs.add(LdaAccs(3, 3)), base::Fatal);
  EXPECT_THROW(accs.add(LdaAccs(2, 2)), base::Fatal);
  try {
    accs.accumulate(std::vector<float>{1, 2, 3}, 5);
    FAIL();
  } catch (const base::Fatal& f) {
    EXPECT_STREQ(f.what(), "LDA class id out of range");
  }
}

}  // namespace
}  // namespace lumra::test
