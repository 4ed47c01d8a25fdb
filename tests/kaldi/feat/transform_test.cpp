#include "kaldi/feat/transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/rng.h"

namespace lumra::test {

using namespace lumra::kaldi;

namespace {

using base::MatrixF;

MatrixF random_matrix(std::size_t rows, std::size_t cols, std::uint64_t seed) {
  auto rng = base::Xoshiro256pp::from_seed(seed);
  MatrixF m(rows, cols);
  for (float& v : m.vec()) v = static_cast<float>(rng.normal());
  return m;
}

void expect_fatal(const std::function<void()>& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const base::Fatal& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// Delta features in double precision from the textbook definition: each order
// is the regression of the previous order over +-window frames (edges repeated).
std::vector<std::vector<double>> reference_deltas(const MatrixF& x, std::size_t d, int order, int window) {
  const auto frames = static_cast<int>(x.rows());
  std::vector<std::vector<double>> blocks(order + 1, std::vector<double>(frames));
  for (int t = 0; t < frames; ++t) blocks[0][t] = x(t, d);
  double norm = 0;
  for (int j = -window; j <= window; ++j) norm += j * j;
  // Order i applies the regression filter i times to the clamped signal, so the
  // clamping happens once, on the input: expand the input far enough first.
  const int pad = order * window;
  std::vector<double> cur(frames + 2 * pad);
  for (int t = -pad; t < frames + pad; ++t) cur[t + pad] = x(std::clamp(t, 0, frames - 1), d);
  for (int i = 1; i <= order; ++i) {
    std::vector<double> next(cur.size(), 0.0);
    for (int t = window; t + window < static_cast<int>(cur.size()); ++t)
      for (int j = -window; j <= window; ++j) next[t] += j * cur[t + j] / norm;
    cur = next;
    for (int t = 0; t < frames; ++t) blocks[i][t] = cur[t + pad];
  }
  return blocks;
}

TEST(Deltas, ScaleWindows) {
  const auto s = delta_scales(2, 2);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], std::vector<float>{1.0f});
  const std::vector<double> first = {-0.2, -0.1, 0, 0.1, 0.2};
  const std::vector<double> second = {0.04, 0.04, 0.01, -0.04, -0.1, -0.04, 0.01, 0.04, 0.04};
  ASSERT_EQ(s[1].size(), 5u);
  ASSERT_EQ(s[2].size(), 9u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(s[1][i], first[i]);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(s[2][i], second[i]);
  EXPECT_EQ(s[1][2], 0.0f);  // the centre tap of the first order is exactly 0
  EXPECT_EQ(delta_scales(3, 1)[3].size(), 7u);
}

TEST(Deltas, MatchReferenceAtEdgesAndInside) {
  for (auto [frames, order, window] : {std::tuple{1, 2, 2}, {2, 2, 2}, {7, 2, 2}, {17, 3, 1}, {31, 1, 4}}) {
    SCOPED_TRACE(testing::Message() << frames << " frames, order " << order << ", window " << window);
    const MatrixF x = random_matrix(frames, 3, frames + 10 * order);
    const MatrixF out = compute_deltas(x, order, window);
    ASSERT_EQ(out.rows(), static_cast<std::size_t>(frames));
    ASSERT_EQ(out.cols(), 3u * (order + 1));
    for (std::size_t d = 0; d < 3; ++d) {
      const auto ref = reference_deltas(x, d, order, window);
      for (int i = 0; i <= order; ++i)
        for (int t = 0; t < frames; ++t) EXPECT_NEAR(out(t, i * 3 + d), ref[i][t], 1e-5) << i << " " << t;
    }
  }
  // A hand-computed case: x = 1, 2, 4, 8, 16 with window 2.
  MatrixF x(5, 1, std::vector<float>{1, 2, 4, 8, 16});
  const MatrixF out = compute_deltas(x, 1, 2);
  EXPECT_FLOAT_EQ(out(0, 1), 0.7f);  // frames -2 and -1 repeat frame 0
  EXPECT_FLOAT_EQ(out(2, 1), 3.6f);
}

TEST(Deltas, EdgeCases) {
  const MatrixF x = random_matrix(4, 3, 1);
  EXPECT_EQ(compute_deltas(x, 0, 2), x);
  // Empty input: no checks, an empty result of the full width.
  const MatrixF empty(0, 3);
  const MatrixF e = compute_deltas(empty, 5000, 0);
  EXPECT_EQ(e.rows(), 0u);
  EXPECT_EQ(e.cols(), 3u * 5001);
  expect_fatal([&] { compute_deltas(x, 0, 0); }, "implausible delta window");
  expect_fatal([&] { compute_deltas(x, 1000, 0); }, "implausible delta order");
  expect_fatal([&] { compute_deltas(x, 1, 1000); }, "implausible delta window");

  // The zero centre tap is skipped: a NaN in one interior frame leaves that
  // frame's first-order block finite but not its second-order block.
  MatrixF n = random_matrix(9, 2, 2);
  n(4, 0) = std::numeric_limits<float>::quiet_NaN();
  const MatrixF d = compute_deltas(n, 2, 2);
  EXPECT_TRUE(std::isfinite(d(4, 2)));
  EXPECT_TRUE(std::isnan(d(4, 4)));

  // A strided view gives the same result as a contiguous copy.
  const MatrixF wide = random_matrix(6, 5, 3);
  const auto view = wide.view().block(0, 6, 1, 3);
  EXPECT_EQ(compute_deltas(view, 2, 2), compute_deltas(MatrixF(view), 2, 2));
}

TEST(Cmvn, AccumulateAndApply) {
  MatrixF a(2, 2, std::vector<float>{1, 10, 3, 20});
  MatrixF b(1, 2, std::vector<float>{5, 60});
  CmvnStats stats;
  EXPECT_TRUE(stats.empty());
  stats.accumulate(a);
  stats.accumulate(b);
  EXPECT_EQ(stats.count, 3.0);
  EXPECT_EQ(stats.sum, (std::vector<double>{9, 90}));
  EXPECT_EQ(stats.sum_sq, (std::vector<double>{35, 4100}));
  apply_cmvn(a, stats);
  apply_cmvn(b, stats);
  EXPECT_EQ(a, MatrixF(2, 2, std::vector<float>{-2, -20, 0, -10}));
  EXPECT_EQ(b, MatrixF(1, 2, std::vector<float>{2, 30}));

  // One frame normalised by its own statistics becomes zeros.
  MatrixF one(1, 3, std::vector<float>{0.1f, -7.3f, 1e6f});
  CmvnStats own;
  own.accumulate(one);
  apply_cmvn(one, own);
  EXPECT_EQ(one, MatrixF(1, 3));

  // Zero-initialised records work like empty ones; a record of another size does not.
  CmvnStats zeros = CmvnStats::zeros(2);
  zeros.accumulate(MatrixF(0, 2));
  EXPECT_EQ(zeros.count, 0.0);
  expect_fatal([&] { zeros.accumulate(MatrixF(1, 3)); }, "CMVN dim mismatch: stats 2 vs feats 3");
}

TEST(Cmvn, RefusalsLeaveFeaturesUntouched) {
  const MatrixF original(2, 2, std::vector<float>{1, 2, 3, 4});
  MatrixF x = original;
  CmvnStats half{{1, 1}, {1, 1}, 0.5};
  expect_fatal([&] { apply_cmvn(x, half); }, "insufficient stats for cepstral mean normalization: count = 0.5");
  CmvnStats none = CmvnStats::zeros(2);
  expect_fatal([&] { apply_cmvn(x, none); }, "insufficient stats for cepstral mean normalization: count = 0");
  CmvnStats nan{{1, 1}, {1, 1}, std::nan("")};
  expect_fatal([&] { apply_cmvn(x, nan); }, "insufficient stats for cepstral mean normalization: count = NaN");
  CmvnStats three{{1, 1, 1}, {1, 1, 1}, 4};
  expect_fatal([&] { apply_cmvn(x, three); }, "CMVN dim mismatch: stats 3 vs feats 2");
  EXPECT_EQ(x, original);
}

TEST(Splice, Layout) {
  const MatrixF x(2, 2, std::vector<float>{1, 2, 3, 4});
  EXPECT_EQ(SpliceFrames(x, 0, 0), x);
  const MatrixF s = SpliceFrames(x, 3, 3);
  ASSERT_EQ(s.cols(), 14u);
  // Row 0: frame 0 in blocks 0-3, frame 1 in 4-6. Row 1: frame 0 in 0-2, frame 1 in 3-6.
  for (std::size_t k = 0; k < 7; ++k) {
    const float r0 = k <= 3 ? 1 : 3, r1 = k <= 2 ? 1 : 3;
    EXPECT_EQ(s(0, 2 * k), r0) << k;
    EXPECT_EQ(s(0, 2 * k + 1), r0 + 1) << k;
    EXPECT_EQ(s(1, 2 * k), r1) << k;
  }
  const MatrixF y(5, 1, std::vector<float>{0, 1, 2, 3, 4});
  const MatrixF t = SpliceFrames(y, 1, 2);
  EXPECT_EQ(t, MatrixF(5, 4, std::vector<float>{0, 0, 1, 2, 0, 1, 2, 3, 1, 2, 3, 4, 2, 3, 4, 4, 3, 4, 4, 4}));
  expect_fatal([] { SpliceFrames(MatrixF(0, 3), 1, 1); }, "SpliceFrames: empty input");
  expect_fatal([] { SpliceFrames(MatrixF(3, 0), 1, 1); }, "SpliceFrames: empty input");
  // A context whose width wraps around is refused before anything is written.
  const std::size_t huge = (std::size_t(1) << 62) + 1;
  expect_fatal([&] { SpliceFrames(MatrixF(4, 13), huge, 0); },
               "SpliceFrames: context 4611686018427387905 + 0 is too wide for dim 13");
  expect_fatal([&] { SpliceFrames(y, SIZE_MAX, 0); },
               "SpliceFrames: context 18446744073709551615 + 0 is too wide for dim 1");
  EXPECT_THROW(SpliceFrames(y, huge, 0), base::Fatal);  // the frames x width product wraps
}

TEST(Transform, ApplyLinearAndAffine) {
  const MatrixF x(2, 2, std::vector<float>{1, 2, 3, 4});
  const MatrixF linear(3, 2, std::vector<float>{1, 0, 0, 1, 2, -1});
  EXPECT_EQ(apply_transform(x, linear), MatrixF(2, 3, std::vector<float>{1, 2, 0, 3, 4, 2}));
  const MatrixF affine(1, 3, std::vector<float>{1, 1, 0.5f});
  EXPECT_EQ(apply_transform(x, affine), MatrixF(2, 1, std::vector<float>{3.5f, 7.5f}));
  expect_fatal([&] { apply_transform(x, MatrixF(4, 4)); }, "transform is [4, 4] but features have dim 2");

  // Odd sizes against a double-precision reference; strided inputs agree bit for bit.
  for (std::size_t dim : {1u, 3u, 17u, 40u}) {
    for (bool is_affine : {false, true}) {
      const MatrixF f = random_matrix(7, dim, dim);
      const MatrixF m = random_matrix(15, dim + (is_affine ? 1 : 0), dim + 100);
      const MatrixF y = apply_transform(f, m);
      for (std::size_t t = 0; t < 7; ++t)
        for (std::size_t r = 0; r < 15; ++r) {
          double ref = is_affine ? m(r, dim) : 0.0;
          for (std::size_t k = 0; k < dim; ++k) ref += double(m(r, k)) * f(t, k);
          EXPECT_NEAR(y(t, r), ref, 1e-4);
        }
      const MatrixF wide = random_matrix(7, dim + 3, 5);
      const auto view = wide.view().block(0, 7, 2, dim);
      EXPECT_EQ(apply_transform(view, m), apply_transform(MatrixF(view), m));
    }
  }

  // Every element adds its single-precision products in ascending k from 0,
  // then the offset, whatever the vector width: bit for bit, also for output
  // counts beyond one register block.
  for (std::size_t rows : {1u, 15u, 40u, 65u, 70u}) {
    const MatrixF f = random_matrix(9, 280, rows);
    const MatrixF m = random_matrix(rows, 281, rows + 1);
    const MatrixF y = apply_transform(f, m);
    std::size_t mismatches = 0;
    for (std::size_t t = 0; t < 9; ++t)
      for (std::size_t r = 0; r < rows; ++r) {
        float ref = 0.0f;
        for (std::size_t k = 0; k < 280; ++k) ref += f(t, k) * m(r, k);
        ref += m(r, 280);
        mismatches += y(t, r) != ref;
      }
    EXPECT_EQ(mismatches, 0u) << rows << " rows";
  }
}

// A prepared transform used for block after block of frames (blocks that grow
// and shrink, as the reused buffers do) gives apply_transform's bits for the
// whole, and refuses features of another width.
TEST(Transform, PreparedBlocksEqualTheWhole) {
  const MatrixF f = random_matrix(23, 17, 3);
  for (const std::size_t cols : {17u, 18u}) {
    const MatrixF m = random_matrix(33, cols, cols);
    const MatrixF whole = apply_transform(f, m);
    const PreparedTransform prepared(m, 17);
    EXPECT_EQ(prepared.rows(), 33u);
    std::size_t t = 0;
    for (const std::size_t n : {5u, 1u, 9u, 0u, 2u, 6u}) {
      const MatrixF block = prepared.apply(f.view().row_range(t, n));
      ASSERT_EQ(block.rows(), n);
      EXPECT_EQ(block, MatrixF(whole.view().row_range(t, n))) << "block at " << t;
      t += n;
    }
    expect_fatal([&] { prepared.apply(random_matrix(2, 16, 1)); },
                 "transform is [33, " + std::to_string(cols) + "] but features have dim 16");
  }
  expect_fatal([&] { PreparedTransform(random_matrix(4, 4, 1), 2); }, "transform is [4, 4] but features have dim 2");
}

TEST(Transform, Compose) {
  // Affine a [2, 3] after affine b [2, 3]: x -> a(bx + ob) + oa.
  const MatrixF a(2, 3, std::vector<float>{1, 2, 1, 0, 1, -1});
  const MatrixF b(2, 3, std::vector<float>{2, 0, 3, 1, 1, 0});
  EXPECT_EQ(compose_transforms(a, b, true), MatrixF(2, 3, std::vector<float>{4, 2, 4, 1, 1, -1}));
  // Affine a [2, 3] after linear b [2, 4]: the offset of a is carried over.
  const MatrixF bl(2, 4, std::vector<float>{1, 0, 0, 1, 0, 1, 1, 0});
  EXPECT_EQ(compose_transforms(a, bl, false), MatrixF(2, 5, std::vector<float>{1, 2, 2, 1, 1, 0, 1, 1, 0, -1}));
  // Linear a [2, 2] after affine b [2, 5]: a plain product.
  const MatrixF al(2, 2, std::vector<float>{1, 1, 0, 2});
  const MatrixF ba(2, 5, std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  EXPECT_EQ(compose_transforms(al, ba, true), MatrixF(2, 5, std::vector<float>{7, 9, 11, 13, 15, 12, 14, 16, 18, 20}));

  // Composition agrees with applying one transform after the other.
  const MatrixF f = random_matrix(5, 4, 9);
  const MatrixF a2 = random_matrix(3, 4, 10), b2 = random_matrix(3, 5, 11);
  const MatrixF once = apply_transform(f, compose_transforms(a2, b2, true));
  const MatrixF twice = apply_transform(apply_transform(f, b2), a2);
  for (std::size_t i = 0; i < once.size(); ++i) EXPECT_NEAR(once.vec()[i], twice.vec()[i], 1e-4);

  expect_fatal([&] { compose_transforms(a, MatrixF(0, 3), true); }, "compose_transforms: empty matrix");
  expect_fatal([&] { compose_transforms(MatrixF(2, 0), b, true); }, "compose_transforms: empty matrix");
  expect_fatal([&] { compose_transforms(a, MatrixF(4, 4), false); },
               "compose_transforms: mismatched dimensions, a has 3 columns and b has 4 rows");
}

}  // namespace
}  // namespace lumra::test
