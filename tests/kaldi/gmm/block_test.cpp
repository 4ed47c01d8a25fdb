/*
 * Checks that the block kernels, which score and accumulate many frames at once, reproduce the
 * per-frame DiagGmm operations bit for bit, once for each vector kernel the processor can run. A
 * parameterized fixture forces one kernel on the thread before each test and resets it afterwards.
 * block_component_log_likes and block_component_posteriors fill component-by-frame matrices that
 * are compared with component_log_likes and component_posteriors, and accumulate_runs and
 * accumulate_frames are compared with adding frames one at a time through
 * accumulate_from_posteriors. Plain tests then check that unscorable frames and mismatched shapes
 * are fatal.
 */
#include "kaldi/gmm/block.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "../device/device_fixtures.h"
#include "../fatal_matchers.h"

namespace lumra::test {

using namespace lumra::kaldi;

namespace {

// The block call and the per-frame call stop with this same message.
constexpr const char* kInvalidAnswer =
    "DiagGmm::component_posteriors: invalid answer (overflow or invalid variances/features?)";

// Runs the test body once per kernel the processor has, each forced on this
// thread.
class BlockKernels : public ::testing::TestWithParam<kaldi::detail::BlockKernel> {
 protected:
  void SetUp() override {
    // When the kernel cannot be forced the test is skipped rather than run on another kernel.
    if (!kaldi::detail::force_block_kernel(GetParam())) GTEST_SKIP() << "the processor lacks this vector unit";
  }
  // Resetting keeps the forced kernel from leaking into later tests on this thread.
  void TearDown() override { kaldi::detail::reset_block_kernel(); }
};

// The pointers stay valid only while x lives and is not resized.
std::vector<const float*> rows_of(const base::MatrixF& x) {
  std::vector<const float*> rows;
  for (std::size_t t = 0; t < x.rows(); ++t) rows.push_back(x.row(t).data());
  return rows;
}

// Comparing bits is stricter than ==: 0.0 and -0.0 differ, and equal NaNs match.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  // The emptiness check keeps memcmp from being called with possibly null data.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// One test case: component count, feature dimension and frame count.
struct Shape {
  std::size_t gauss, dim, frames;
};

// Odd sizes around the vector widths, the tile and block lengths, and the
// feature dimensions of the stages (39, 40).
const Shape kShapes[] = {{1, 1, 1},    {2, 3, 2},    {3, 7, 15},   {5, 13, 17}, {4, 17, 33},
                         {9, 39, 130}, {6, 40, 300}, {7, 65, 129}, {13, 2, 257}};

// A mixture with one component of weight 0 (a bad one, scoring minus infinity)
// when it has several, and frames spread widely enough that some posteriors
// underflow to exactly 0.
DiagGmm test_gmm(std::uint64_t seed, const Shape& s) {
  // Each seed gives a repeatable mixture, so a failing shape can be rerun alike.
  auto rng = base::Xoshiro256pp::from_seed(seed);
  DiagGmm g = random_gmm(rng, s.gauss, s.dim, 2.0);
  // Only with three or more components is component 1 given weight 0 and the constants rebuilt.
  if (s.gauss > 2) {
    g.weights[1] = 0.0f;
    g.compute_gconsts();
  }
  return g;
}

}  // namespace

TEST_P(BlockKernels, ScoresAndPosteriorsMatchThePerFrameOperations) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(testing::Message() << s.gauss << " components, dim " << s.dim << ", " << s.frames << " frames");
    // Seeds come from the shape, so each shape gets its own data.
    const DiagGmm gmm = test_gmm(s.gauss * 100 + s.dim, s);
    auto rng = base::Xoshiro256pp::from_seed(s.frames);
    const base::MatrixF x = random_frames(rng, s.frames, s.dim, 4.0);
    const auto rows = rows_of(x);

    // Outputs are laid out as one row per component and one column per frame, the transpose of the
    // per-frame vectors.
    base::MatrixF likes(s.gauss, s.frames), post(s.gauss, s.frames);
    std::vector<float> totals(s.frames);
    block_component_log_likes(gmm, rows, likes.view());
    block_component_posteriors(gmm, rows, post.view(), totals);
    std::vector<float> expected;
    std::size_t mismatches = 0, zeros = 0;
    for (std::size_t t = 0; t < s.frames; ++t) {
      gmm.component_log_likes(x.row(t), expected);
      for (std::size_t k = 0; k < s.gauss; ++k) mismatches += !same_bits(likes(k, t), expected[k]);
      const float total = gmm.component_posteriors(x.row(t), expected);
      // totals[t] must equal the value component_posteriors returns for frame t.
      mismatches += !same_bits(totals[t], total);
      for (std::size_t k = 0; k < s.gauss; ++k) {
        mismatches += !same_bits(post(k, t), expected[k]);
        zeros += expected[k] == 0.0f;
      }
    }
    EXPECT_EQ(mismatches, 0u);
    if (s.gauss > 2) {
      EXPECT_GE(zeros, s.frames);  // at least the bad component's
    }
  }
}

TEST_P(BlockKernels, RunSumsMatchPerFrameAccumulationAddedRunByRun) {
  for (const Shape& s : kShapes) {
    // Three statistic sets are tried: all, means plus weights, and weights only.
    for (const GmmFlags flags : {kGmmAll, GmmFlags(kGmmMeans | kGmmWeights), kGmmWeights}) {
      SCOPED_TRACE(testing::Message() << s.gauss << " components, dim " << s.dim << ", " << s.frames
                                      << " frames, flags " << int(flags));
      const DiagGmm gmm = test_gmm(s.gauss + s.dim, s);
      // The seed mixes frame count and flags, so each combination draws different frames.
      auto rng = base::Xoshiro256pp::from_seed(7 * s.frames + flags);
      const base::MatrixF x = random_frames(rng, s.frames, s.dim, 4.0);
      base::MatrixF post(s.gauss, s.frames);
      std::vector<float> totals(s.frames);
      block_component_posteriors(gmm, rows_of(x), post.view(), totals);
      // Runs of random lengths, with an empty run at the start and in the middle.
      std::vector<std::size_t> ends{0};
      for (std::size_t t = 0; t < s.frames;) {
        // Each run has 1 to 40 frames, and the last is cut at the frame count.
        t = std::min(s.frames, t + 1 + static_cast<std::size_t>(rng.uniform() * 40));
        ends.push_back(t);
        // Repeating the second end makes an empty run; with a single frame only the leading empty
        // run exists.
        if (ends.size() == 3) ends.push_back(t);
      }

      // The reference starts from statistics that are not zero, and leaves
      // the components outside [first, last) alone.
      AccumDiagGmm start(s.gauss, s.dim, flags);
      for (double& o : start.occupancy) o = rng.uniform();
      for (double& m : start.mean_accumulator.vec()) m = rng.normal();
      for (double& v : start.variance_accumulator.vec()) v = rng.uniform();
      // For 13 components first = 4 and last = 13 − 3 = 10, so components 4 to 9 are accumulated;
      // for 1 component the range is [0, 1).
      const std::size_t first = s.gauss / 3, last = s.gauss - s.gauss / 4;
      AccumDiagGmm expected = start;
      std::vector<float> column(s.gauss);
      for (std::size_t r = 0, t = 0; r < ends.size(); ++r) {
        AccumDiagGmm run(s.gauss, s.dim, flags);
        for (; t < ends[r]; ++t) {
          // Components outside [first, last) get posterior 0 in the reference.
          for (std::size_t k = 0; k < s.gauss; ++k) column[k] = k >= first && k < last ? post(k, t) : 0.0f;
          run.accumulate_from_posteriors(x.row(t), column);
        }
        // Each run is summed from zero and then added, matching the rounding order accumulate_runs
        // must reproduce.
        expected.add(run);
      }

      AccumDiagGmm acc = start;
      // ends gives the run boundaries, and acc starts from the same nonzero statistics as the
      // reference.
      accumulate_runs(acc, first, last, rows_of(x), post.view(), ends);
      EXPECT_TRUE(same_bits(acc.occupancy, expected.occupancy));
      EXPECT_TRUE(same_bits(acc.mean_accumulator.vec(), expected.mean_accumulator.vec()));
      EXPECT_TRUE(same_bits(acc.variance_accumulator.vec(), expected.variance_accumulator.vec()));
    }
  }
}

TEST_P(BlockKernels, FramesAddedStraightIntoTheStatisticsAcrossCalls) {
  // 300 frames in calls of 1, 2, 130 and 167 frames onto statistics that are
  // not zero: the bits of adding every frame with accumulate_from_posteriors.
  const Shape s{6, 39, 300};
  const DiagGmm gmm = test_gmm(5, s);
  auto rng = base::Xoshiro256pp::from_seed(6);
  const base::MatrixF x = random_frames(rng, s.frames, s.dim, 4.0);
  const auto rows = rows_of(x);
  base::MatrixF post(s.gauss, s.frames);
  std::vector<float> totals(s.frames);
  block_component_posteriors(gmm, rows, post.view(), totals);
  AccumDiagGmm expected(s.gauss, s.dim, kGmmAll);
  for (double& o : expected.occupancy) o = rng.uniform();
  for (double& m : expected.mean_accumulator.vec()) m = rng.normal();
  for (double& v : expected.variance_accumulator.vec()) v = rng.uniform();
  AccumDiagGmm acc = expected;
  std::vector<float> column(s.gauss);
  for (std::size_t t = 0; t < s.frames; ++t) {
    for (std::size_t k = 0; k < s.gauss; ++k) column[k] = post(k, t);
    expected.accumulate_from_posteriors(x.row(t), column);
  }
  // The pairs are start and length: 0+1 = 1, 1+2 = 3, 3+130 = 133, 133+167 = 300, so the calls
  // cover every frame once in order.
  for (const auto& [b, n] : {std::pair<std::size_t, std::size_t>{0, 1}, {1, 2}, {3, 130}, {133, 167}})
    accumulate_frames(acc, 0, s.gauss, std::span(rows).subspan(b, n), post.view().block(0, s.gauss, b, n));
  EXPECT_TRUE(same_bits(acc.occupancy, expected.occupancy));
  EXPECT_TRUE(same_bits(acc.mean_accumulator.vec(), expected.mean_accumulator.vec()));
  EXPECT_TRUE(same_bits(acc.variance_accumulator.vec(), expected.variance_accumulator.vec()));
}

// The name generator turns each kernel into a test-name suffix; Plain breaks out to the final
// return so every path returns.
INSTANTIATE_TEST_SUITE_P(, BlockKernels,
                         ::testing::Values(kaldi::detail::BlockKernel::Avx512, kaldi::detail::BlockKernel::Avx2,
                                           kaldi::detail::BlockKernel::Plain),
                         [](const auto& p) {
                           switch (p.param) {
                             case kaldi::detail::BlockKernel::Avx512:
                               return "Avx512";
                             case kaldi::detail::BlockKernel::Avx2:
                               return "Avx2";
                             case kaldi::detail::BlockKernel::Plain:
                               break;
                           }
                           return "Plain";
                         });

TEST(BlockPosteriors, FramesThatCannotBeScoredStopLikeComponentPosteriors) {
  auto rng = base::Xoshiro256pp::from_seed(3);
  DiagGmm gmm = random_gmm(rng, 3, 5);
  base::MatrixF x = random_frames(rng, 20, 5);
  base::MatrixF post(3, 20);
  std::vector<float> totals(20);
  // One NaN feature in frame 17 makes the whole block call fatal, as the per-frame call is for
  // that frame.
  x(17, 2) = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FATAL(block_component_posteriors(gmm, rows_of(x), post.view(), totals), kInvalidAnswer);
  std::vector<float> one;
  EXPECT_FATAL(gmm.component_posteriors(x.row(17), one), kInvalidAnswer);

  // Every component bad; a mixture without components.
  x(17, 2) = 0.0f;
  // With every weight 0 each component scores minus infinity, which is also fatal.
  for (float& w : gmm.weights) w = 0.0f;
  gmm.compute_gconsts();
  EXPECT_FATAL(block_component_posteriors(gmm, rows_of(x), post.view(), totals), kInvalidAnswer);
  // A mixture with no components needs a posterior matrix with 0 rows; it fails the same way.
  base::MatrixF none(0, 20);
  EXPECT_FATAL(block_component_posteriors(DiagGmm{}, rows_of(x), none.view(), totals), kInvalidAnswer);
}

TEST(BlockPosteriors, ShapeErrors) {
  auto rng = base::Xoshiro256pp::from_seed(4);
  const DiagGmm gmm = random_gmm(rng, 3, 4);
  const base::MatrixF x = random_frames(rng, 6, 4);
  // The posterior matrix has 5 columns for 6 frames, so both block calls reject it.
  base::MatrixF post(3, 5);
  std::vector<float> totals(6);
  EXPECT_FATAL_PREFIX(block_component_posteriors(gmm, rows_of(x), post.view(), totals), "block_component_posteriors");
  EXPECT_FATAL_PREFIX(block_component_log_likes(gmm, rows_of(x), post.view()), "block_component_log_likes");

  AccumDiagGmm acc(3, 4, kGmmAll);
  base::MatrixF p(3, 6);
  // Ends that stop at 5 of 6 frames, ends that decrease, and a component range [2, 4) over 3
  // components are each fatal.
  const std::vector<std::size_t> short_runs{2, 5}, unsorted{4, 2, 6};
  EXPECT_FATAL_PREFIX(accumulate_runs(acc, 0, 3, rows_of(x), p.view(), short_runs), "accumulate_runs");
  EXPECT_FATAL_PREFIX(accumulate_runs(acc, 0, 3, rows_of(x), p.view(), unsorted), "accumulate_runs");
  EXPECT_FATAL_PREFIX(accumulate_runs(acc, 2, 4, rows_of(x), p.view(), std::vector<std::size_t>{6}), "accumulate_runs");
}

}  // namespace lumra::test
