/*
 * Tests fMLLR statistics and transform estimation. A random diagonal-covariance mixture produces
 * frames that a known affine map has distorted, and each frame is accumulated with a one-hot
 * posterior on its true component. FmllrAccs holds one pending frame: calls with the same frame
 * add to it, and a call with a different frame, commit_single_frame_stats, or add/add_batch folds
 * it into beta, K and G. The tests check that update recovers the inverse map for each update type
 * and that the objective matches its per-frame definition. They also cover merging statistics,
 * count and iteration limits, rejected estimates, fatal shape errors, and bit-for-bit equality
 * across thread counts and folding strategies.
 */
#include "kaldi/transform/fmllr.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/log.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "kaldi/transform/linalg.h"

namespace lumra::test {

using namespace lumra::kaldi;

namespace {

using base::MatrixD;
using base::MatrixF;
using Level = base::log::Level;

// A diagonal-covariance mixture in natural parameters, built from means and
// variances, and a generator of labelled frames from it.
struct Mixture {
  // The natural-parameter copies are read by tests that call the matrix overload of
  // accumulate_from_posteriors and by the reference objective, so they must equal what
  // set_means_vars stored in gmm.
  MatrixF means, vars, means_invvars, inv_vars;
  DiagGmm gmm;

  // Each mean is 3 * N(0, 1) and each variance lies in [0.5, 2.0), so no variance is near zero;
  // weights are uniform, and a seed always rebuilds the same mixture.
  Mixture(std::size_t components, std::size_t dim, std::uint64_t seed) : means(components, dim), vars(components, dim) {
    auto rng = base::Xoshiro256pp::from_seed(seed);
    for (std::size_t c = 0; c < components; ++c)
      for (std::size_t k = 0; k < dim; ++k) {
        means(c, k) = static_cast<float>(3.0 * rng.normal());
        vars(c, k) = static_cast<float>(0.5 + 1.5 * rng.uniform());
      }
    gmm.weights.assign(components, 1.0f / static_cast<float>(components));
    gmm.means_invvars = MatrixF(components, dim);
    gmm.inv_vars = MatrixF(components, dim);
    gmm.set_means_vars(means, vars);
    means_invvars = gmm.means_invvars;
    inv_vars = gmm.inv_vars;
  }
  std::size_t dim() const { return means.cols(); }
  std::size_t components() const { return means.rows(); }
};

// component[t] is the mixture component that x[t] was drawn from; accumulate uses it as a hard
// posterior.
struct Frames {
  std::vector<std::vector<float>> x;
  std::vector<std::size_t> component;
};

// Frames of the mixture seen through y = A x + b ([dim, dim + 1] f64).
Frames distorted_frames(const Mixture& gmm, const MatrixD& ab, std::size_t n, std::uint64_t seed) {
  auto rng = base::Xoshiro256pp::from_seed(seed);
  const std::size_t dim = gmm.dim();
  Frames f;
  std::vector<double> clean(dim);
  for (std::size_t t = 0; t < n; ++t) {
    // The component is the floor of uniform * components, e.g. 0.6 * 8 gives component 4.
    const std::size_t c = static_cast<std::size_t>(rng.uniform() * static_cast<double>(gmm.components()));
    // The clean sample is mean + sqrt(var) * N(0, 1), held in double until the affine map is
    // applied.
    for (std::size_t k = 0; k < dim; ++k) clean[k] = gmm.means(c, k) + std::sqrt(gmm.vars(c, k)) * rng.normal();
    std::vector<float> y(dim);
    for (std::size_t i = 0; i < dim; ++i) {
      // Column dim of ab is the offset b, so each output element starts from b_i and adds row i of
      // A dotted with the clean frame.
      double s = ab(i, dim);
      for (std::size_t k = 0; k < dim; ++k) s += ab(i, k) * clean[k];
      y[i] = static_cast<float>(s);
    }
    f.x.push_back(std::move(y));
    f.component.push_back(c);
  }
  return f;
}

// Each frame gets a one-hot posterior on its true component, with the buffer zeroed every time.
// Consecutive frames differ, so each call commits the frame before it, and the frame at end - 1 is
// left pending.
void accumulate(FmllrAccs& accs, const Mixture& gmm, const Frames& f, std::size_t begin, std::size_t end) {
  std::vector<float> post(gmm.components());
  for (std::size_t t = begin; t < end; ++t) {
    std::fill(post.begin(), post.end(), 0.0f);
    post[f.component[t]] = 1.0f;
    accs.accumulate_from_posteriors(gmm.gmm, f.x[t], post);
  }
}

// The last frame stays pending, as the objective test checks; update still counts it.
FmllrAccs stats_of(const Mixture& gmm, const Frames& f) {
  FmllrAccs accs(gmm.dim());
  accumulate(accs, gmm, f, 0, f.x.size());
  return accs;
}

// The inverse of y = A x + b: [A^-1, -A^-1 b].
MatrixD inverse_affine(const MatrixD& ab) {
  const std::size_t dim = ab.rows();
  // This is the inverse of the square part A of the map.
  const MatrixD ainv = lu_inverse(ab.view().block(0, dim, 0, dim));
  MatrixD w(dim, dim + 1);
  for (std::size_t i = 0; i < dim; ++i) {
    double off = 0;
    for (std::size_t k = 0; k < dim; ++k) {
      w(i, k) = ainv(i, k);
      // The offset is -A^-1 b, e.g. in one dimension A = 2 and b = 4 give [0.5, -2].
      off -= ainv(i, k) * ab(k, dim);
    }
    w(i, dim) = off;
  }
  return w;
}

// Copies element by element through the flat storage, so the shape and element order are kept.
MatrixD to_double(const MatrixF& m) {
  MatrixD d(m.rows(), m.cols());
  for (std::size_t e = 0; e < m.size(); ++e) d.vec()[e] = m.vec()[e];
  return d;
}

// [I | 0] is the transform that changes nothing; it serves as an undistorted map and as the
// baseline the improvement is measured from.
MatrixD identity_transform(std::size_t dim) {
  MatrixD w(dim, dim + 1, 0.0);
  for (std::size_t i = 0; i < dim; ++i) w(i, i) = 1.0;
  return w;
}

struct RecoveryCase {
  FmllrUpdateType type;
  const char* name;
};

// The case name becomes the test-name suffix through the generator at the end of the
// instantiation.
class FmllrRecovery : public ::testing::TestWithParam<RecoveryCase> {};

// The offset is always random. The diagonal scale in [0.7, 1.3) is set unless the type is Offset,
// and off-diagonal terms of 0.25 * N(0, 1) only for Full. The distortion therefore lies in the
// family the update can estimate, and the estimate should approach the inverse map.
TEST_P(FmllrRecovery, RecoversAKnownSpeakerDistortion) {
  constexpr std::size_t kDim = 5, kFrames = 20000;
  const Mixture gmm(8, kDim, 1);
  auto rng = base::Xoshiro256pp::from_seed(2);
  MatrixD ab = identity_transform(kDim);
  for (std::size_t i = 0; i < kDim; ++i) {
    ab(i, kDim) = 2.0 * rng.normal();
    if (GetParam().type == FmllrUpdateType::Offset) continue;
    ab(i, i) = 0.7 + 0.6 * rng.uniform();
    if (GetParam().type == FmllrUpdateType::Diag) continue;
    for (std::size_t k = 0; k < kDim; ++k)
      if (k != i) ab(i, k) = 0.25 * rng.normal();
  }
  const Frames frames = distorted_frames(gmm, ab, kFrames, 3);
  const FmllrAccs accs = stats_of(gmm, frames);
  base::log::CaptureLog capture;
  const FmllrResult r = accs.update(FmllrOptions{.update_type = GetParam().type});
  // The count is exactly 20000 although stats_of left the last frame pending, so update counts the
  // pending frame.
  EXPECT_EQ(r.count, static_cast<double>(kFrames));
  EXPECT_GT(r.improvement, 0.0);
  EXPECT_TRUE(capture.find("not applying fMLLR transform change: objective did not increase").empty());

  const MatrixD truth = inverse_affine(ab);
  ASSERT_EQ(r.transform.rows(), kDim);
  ASSERT_EQ(r.transform.cols(), kDim + 1);
  for (std::size_t i = 0; i < kDim; ++i)
    for (std::size_t j = 0; j <= kDim; ++j) {
      // The free entries are every entry for Full, the offset column always, and the diagonal for
      // Diag; all other entries must stay exactly at the identity.
      const bool free =
          GetParam().type == FmllrUpdateType::Full || j == kDim || (GetParam().type == FmllrUpdateType::Diag && i == j);
      if (free)
        EXPECT_NEAR(r.transform(i, j), truth(i, j), j == kDim ? 0.08 : 0.03) << i << "," << j;
      else
        EXPECT_EQ(r.transform(i, j), i == j ? 1.0f : 0.0f) << i << "," << j;
    }
  // The improvement is the objective's rise from the identity to the result.
  const double rise = fmllr_objf(to_double(r.transform), accs) - fmllr_objf(identity_transform(kDim), accs);
  // The tolerance is relative to the improvement, since the objective sums over 20000 frames.
  EXPECT_NEAR(r.improvement, rise, 1e-5 * std::abs(r.improvement));
  // And the result beats the true inverse on these statistics (it maximises them).
  EXPECT_GE(fmllr_objf(to_double(r.transform), accs) + 1e-6 * std::abs(rise), fmllr_objf(truth, accs));
}

// Tests are named Types/FmllrRecovery.RecoversAKnownSpeakerDistortion/Full and so on.
INSTANTIATE_TEST_SUITE_P(Types, FmllrRecovery,
                         ::testing::Values(RecoveryCase{FmllrUpdateType::Full, "Full"},
                                           RecoveryCase{FmllrUpdateType::Diag, "Diag"},
                                           RecoveryCase{FmllrUpdateType::Offset, "Offset"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Fmllr, ObjectiveMatchesItsDefinitionOnFrames) {
  // sum over frames of ln|det A| + sum_i (mi_i (w_i . y+) - 0.5 iv_i (w_i . y+)^2),
  // with the component's natural parameters.
  constexpr std::size_t kDim = 3;
  const Mixture gmm(4, kDim, 9);
  // With the identity distortion the frames are plain mixture samples; only 50 keep the reference
  // loop cheap.
  const Frames frames = distorted_frames(gmm, identity_transform(kDim), 50, 10);
  const FmllrAccs accs = stats_of(gmm, frames);  // last frame still pending
  ASSERT_TRUE(accs.has_pending());
  auto rng = base::Xoshiro256pp::from_seed(4);
  MatrixD w = identity_transform(kDim);
  // All entries are perturbed, the offset column included, so every term of the objective is
  // exercised.
  for (auto& v : w.vec()) v += 0.2 * rng.normal();
  // The log-determinant is added once per frame in the loop below, i.e. 50 times, because each
  // frame has posterior 1.
  const double ld = log_det(w.view().block(0, kDim, 0, kDim));
  double ref = 0;
  for (std::size_t t = 0; t < frames.x.size(); ++t) {
    const std::size_t c = frames.component[t];
    ref += ld;
    for (std::size_t i = 0; i < kDim; ++i) {
      double z = w(i, kDim);
      for (std::size_t k = 0; k < kDim; ++k) z += w(i, k) * frames.x[t][k];
      ref += gmm.means_invvars(c, i) * z - 0.5 * gmm.inv_vars(c, i) * z * z;
    }
  }
  // The reference includes the last, still-pending frame, so fmllr_objf must count pending
  // statistics.
  EXPECT_NEAR(fmllr_objf(w, accs), ref, 1e-9 * std::abs(ref));
  // A singular square part gives -infinity.
  MatrixD singular = w;
  // Zeroing row 1 makes A singular, so ln|det A| is undefined and the objective must be -infinity
  // rather than NaN.
  for (std::size_t k = 0; k <= kDim; ++k) singular(1, k) = 0.0;
  EXPECT_EQ(fmllr_objf(singular, accs), -std::numeric_limits<double>::infinity());
}

TEST(Fmllr, SingleFrameStatistics) {
  constexpr std::size_t kDim = 3;
  // The two mixtures have different component counts (2 and 3) but share the dimension, as one
  // accumulator needs.
  const Mixture g1(2, kDim, 1), g2(3, kDim, 2);
  const std::vector<float> x{0.5f, -1.0f, 2.0f}, x2{0.5f, -1.0f, 2.5f};
  const std::vector<float> p1{0.25f, 0.75f}, p2{0.5f, 0.0f, 0.125f};

  // Two calls with the same frame and different GMMs make one frame of count 1.625.
  FmllrAccs together(kDim);
  // The posteriors p1 sum to 1.0 and p2 to 0.625. The second call repeats frame x, so it joins the
  // pending frame instead of committing it: pending 1.625, beta 0.
  together.accumulate_from_posteriors(g1.gmm, x, p1);
  together.accumulate_from_posteriors(g2.gmm, x, p2);
  EXPECT_EQ(together.beta(), 0.0);
  EXPECT_TRUE(together.has_pending());
  // The count a caller checks against min_count before updating includes it.
  EXPECT_EQ(together.beta() + together.pending_count(), 1.625);
  // A different frame commits the pending one first.
  FmllrAccs next = together;
  // x2 differs from x only in its last element, which is enough to commit the pending 1.625 before
  // starting a new pending frame.
  next.accumulate_from_posteriors(g1.means_invvars, g1.inv_vars, x2, p1);
  EXPECT_EQ(next.beta(), 1.625);
  together.commit_single_frame_stats();
  EXPECT_EQ(together.beta(), 1.625);
  EXPECT_FALSE(together.has_pending());
  EXPECT_EQ(together.pending_count(), 0.0);

  // The same totals as committing each call on its own.
  FmllrAccs apart(kDim);
  apart.accumulate_from_posteriors(g1.means_invvars, g1.inv_vars, x, p1);
  apart.commit_single_frame_stats();
  apart.accumulate_from_posteriors(g2.means_invvars, g2.inv_vars, x, p2);
  apart.commit_single_frame_stats();
  EXPECT_EQ(apart.beta(), together.beta());
  for (std::size_t e = 0; e < apart.k().size(); ++e) EXPECT_NEAR(apart.k().vec()[e], together.k().vec()[e], 1e-12);
  for (std::size_t i = 0; i < kDim; ++i)
    for (std::size_t e = 0; e < apart.g(i).size(); ++e) EXPECT_NEAR(apart.g(i).vec()[e], together.g(i).vec()[e], 1e-12);

  // Committing twice changes nothing.
  FmllrAccs again = together;
  // With nothing pending, the commit must leave K and beta exactly equal.
  again.commit_single_frame_stats();
  EXPECT_EQ(again.k(), together.k());
  EXPECT_EQ(again.beta(), together.beta());
}

TEST(Fmllr, AddAndAddBatchGiveTheSameStatistics) {
  constexpr std::size_t kDim = 4;
  const Mixture gmm(5, kDim, 3);
  const Frames frames = distorted_frames(gmm, identity_transform(kDim), 300, 4);
  FmllrAccs part(kDim);
  // This covers all 300 frames; frame 299 is left pending.
  accumulate(part, gmm, frames, 0, 300);
  ASSERT_TRUE(part.has_pending());

  // `add` takes the other's pending frame along.
  FmllrAccs via_add(kDim);
  // via_add starts empty and ends with beta 300, so add commits the other side's pending frame
  // into the sum.
  via_add.add(part);
  EXPECT_EQ(via_add.beta(), 300.0);

  FmllrAccs committed = part;
  committed.commit_single_frame_stats();
  std::vector<double> k = committed.k().vec(), g;
  // G is flattened as kDim blocks of (kDim + 1)^2 entries, one block per output row i, after K's
  // kDim * (kDim + 1) entries.
  for (std::size_t i = 0; i < kDim; ++i) g.insert(g.end(), committed.g(i).vec().begin(), committed.g(i).vec().end());
  FmllrAccs via_batch(kDim);
  via_batch.add_batch(k, g, committed.beta());
  EXPECT_EQ(via_batch.beta(), via_add.beta());
  EXPECT_EQ(via_batch.k(), via_add.k());
  for (std::size_t i = 0; i < kDim; ++i) EXPECT_EQ(via_batch.g(i), via_add.g(i));

  // Both commit their own pending frame before adding.
  FmllrAccs a = part, b = part;
  // Each side holds a pending frame here: 300 + 300 gives 600 only if both are committed.
  a.add(part);
  b.add_batch(k, g, committed.beta());
  EXPECT_EQ(a.beta(), 600.0);
  EXPECT_EQ(a.k(), b.k());

  // Shapes are checked.
  struct Case {
    std::size_t k_len, g_len;
    const char* text;
  };
  // For kDim 4 the lengths are 20 for K and 100 for G; each case makes one of them one short.
  const std::size_t kl = kDim * (kDim + 1), gl = kl * (kDim + 1);
  for (const Case& c : {Case{kl - 1, gl, "fMLLR: batch K has the wrong shape"},
                        Case{kl, gl - 1, "fMLLR: batch G has the wrong shape"}}) {
    try {
      via_batch.add_batch(std::vector<double>(c.k_len), std::vector<double>(c.g_len), 1.0);
      FAIL() << c.text;
    } catch (const base::Fatal& f) {
      EXPECT_STREQ(f.what(), c.text);
    }
  }
  EXPECT_THROW(via_batch.add(FmllrAccs(kDim + 1)), base::Fatal);
}

// add_in_order is add, one after another, bit for bit: for committed
// statistics, for some with a pending frame, and after statistics whose G is
// not symmetric; at one thread and several.
TEST(Fmllr, AddInOrderIsAddOneAfterAnother) {
  constexpr std::size_t kDim = 7;
  const Mixture gmm(5, kDim, 3);
  const Frames frames = distorted_frames(gmm, identity_transform(kDim), 200, 4);
  std::vector<FmllrAccs> parts;
  for (std::size_t p = 0; p < 5; ++p) {
    FmllrAccs a(kDim);
    accumulate(a, gmm, frames, p * 40, p * 40 + 40);
    a.commit_single_frame_stats();
    parts.push_back(std::move(a));
  }
  // A base whose G is not symmetric (entries sin(e)), with K all 0.5 and beta 3, so the merge
  // cannot rely on symmetry.
  FmllrAccs lopsided(kDim);
  const std::size_t n = kDim + 1;
  std::vector<double> g0(kDim * n * n);
  for (std::size_t e = 0; e < g0.size(); ++e) g0[e] = std::sin(static_cast<double>(e));
  lopsided.add_batch(std::vector<double>(kDim * n, 0.5), g0, 3.0);
  for (const bool pending : {false, true})
    for (const std::size_t threads : {1u, 4u}) {
      SCOPED_TRACE(fmt::format("{}pending, {} threads", pending ? "" : "none ", threads));
      const base::ThreadLimit limit(threads);
      std::vector<FmllrAccs> others = parts;
      // Frames 0 to 6 are added after the commit, leaving frame 6 pending in part 2 only.
      if (pending) accumulate(others[2], gmm, frames, 0, 7);
      FmllrAccs one_by_one = lopsided, in_order = lopsided;
      // The reference adds the parts one at a time, in vector order; add_in_order must match it
      // exactly at 1 and 4 threads.
      for (const FmllrAccs& o : others) one_by_one.add(o);
      in_order.add_in_order(others);
      EXPECT_EQ(in_order.beta(), one_by_one.beta());
      EXPECT_EQ(in_order.k(), one_by_one.k());
      for (std::size_t i = 0; i < kDim; ++i) EXPECT_EQ(in_order.g(i), one_by_one.g(i)) << i;
    }
  std::vector<FmllrAccs> wrong;
  // A part of dimension 8 against a base of 7 is fatal.
  wrong.emplace_back(kDim + 1);
  EXPECT_THROW(lopsided.add_in_order(wrong), base::Fatal);
}

TEST(Fmllr, MinCountAndIterationLimits) {
  constexpr std::size_t kDim = 3;
  const Mixture gmm(4, kDim, 5);
  const FmllrAccs accs = stats_of(gmm, distorted_frames(gmm, identity_transform(kDim), 600, 6));
  const MatrixF identity = [] {
    MatrixF w(kDim, kDim + 1, 0.0f);
    for (std::size_t i = 0; i < kDim; ++i) w(i, i) = 1.0f;
    return w;
  }();
  {
    // beta = min_count exactly is not enough.
    base::log::CaptureLog capture;
    // With 600 frames and min_count 600 the check is strict: the transform stays the identity, the
    // improvement is 0 and the warning reports both numbers.
    const FmllrResult r = accs.update(FmllrOptions{.min_count = 600.0});
    EXPECT_EQ(r.transform, identity);
    EXPECT_EQ(r.improvement, 0.0);
    EXPECT_EQ(r.count, 600.0);
    const auto events = capture.find("not updating fMLLR since below min-count", Level::Warn);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "lumra_kaldi::transform::fmllr");
    EXPECT_EQ(events[0].field("count"), "600");
    EXPECT_EQ(events[0].field("min_count"), "600");
  }
  {
    base::log::CaptureLog capture;
    // With zero iterations the transform is never changed, and the per-frame improvement logged at
    // debug level is 0.
    const FmllrResult r = accs.update(FmllrOptions{.min_count = 599.0, .num_iters = 0});
    EXPECT_EQ(r.transform, identity);
    EXPECT_EQ(r.improvement, 0.0);
    const auto events = capture.find("fMLLR objf improvement", Level::Debug);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "lumra_kaldi::transform::fmllr_update");
    EXPECT_EQ(events[0].field("per_frame"), "0");
  }
  // Type None returns the identity even when the count is enough.
  EXPECT_EQ(accs.update(FmllrOptions{.update_type = FmllrUpdateType::None, .min_count = 1.0}).transform, identity);
  {
    // No statistics at all with a negative min_count: the diagonal update refuses.
    base::log::CaptureLog capture;
    // A min_count of -1 lets an empty accumulator past the count check, so the diagonal update
    // itself must notice there are no statistics.
    const FmllrResult r = FmllrAccs(kDim).update(FmllrOptions{.update_type = FmllrUpdateType::Diag, .min_count = -1});
    EXPECT_EQ(r.transform, identity);
    EXPECT_TRUE(capture.contains("computing diagonal fMLLR matrix: no stats [using original transform]", Level::Warn));
  }
}

TEST(Fmllr, OffsetWithBalancedStatisticsStaysAtZero) {
  // One row with k_id = g_iid: the offset stays 0 and nothing improves.
  FmllrAccs accs(1);
  // In one dimension K = [2, 3] and G = [[5, 3], [3, 4]]. From w = [1, 0], the offset gradient
  // k_id - (1 * 3 + 0 * 4) is 0, so no step is taken.
  accs.add_batch(std::vector<double>{2.0, 3.0}, std::vector<double>{5.0, 3.0, 3.0, 4.0}, 1000.0);
  const FmllrResult r = accs.update(FmllrOptions{.update_type = FmllrUpdateType::Offset});
  EXPECT_EQ(r.transform, MatrixF(1, 2, std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(r.improvement, 0.0);
}

TEST(Fmllr, NonFiniteEstimatesAreRejected) {
  // Statistics poisoned by a NaN give a NaN objective: the update keeps the
  // identity and warns, for every update type that gets that far.
  constexpr std::size_t kDim = 2;
  const Mixture gmm(3, kDim, 8);
  FmllrAccs accs = stats_of(gmm, distorted_frames(gmm, identity_transform(kDim), 200, 9));
  std::vector<double> k(kDim * (kDim + 1), 0.0), g(k.size() * (kDim + 1), 0.0);
  // Index kDim is K(1, 0) for kDim 2. The batch adds zero G and zero beta, so only the NaN is new
  // and the count stays 200.
  k[kDim] = std::numeric_limits<double>::quiet_NaN();
  accs.add_batch(k, g, 0.0);
  MatrixF identity(kDim, kDim + 1, 0.0f);
  for (std::size_t i = 0; i < kDim; ++i) identity(i, i) = 1.0f;
  for (auto type : {FmllrUpdateType::Full, FmllrUpdateType::Offset}) {
    base::log::CaptureLog capture;
    const FmllrResult r = accs.update(FmllrOptions{.update_type = type, .min_count = 10});
    EXPECT_EQ(r.transform, identity);
    EXPECT_EQ(r.improvement, 0.0);
    EXPECT_EQ(r.count, 200.0);
    EXPECT_TRUE(capture.contains("not applying fMLLR transform change: objective did not increase", Level::Warn));
  }
}

TEST(Fmllr, DiagonalUpdateRefusesANonPositiveScale) {
  struct Case {
    const char* name;
    std::vector<double> k, g;
  };
  const Case cases[] = {
      // Inconsistent statistics (g_iii g_idd < g_idi^2) have no real scale.
      {"no real scale", {1.0, 0.0}, {1.0, 2.0, 2.0, 1.0}},
      // A vanishing g_iii makes the scale overflow to infinity: refused too.
      {"infinite scale", {1e10, 0.0}, {1e-310, 0.0, 0.0, 1.0}},
  };
  for (const Case& c : cases) {
    FmllrAccs accs(1);
    accs.add_batch(c.k, c.g, 10.0);
    // The refusal is a base::Error with a message, not a base::Fatal, and update does not fall
    // back to the identity.
    try {
      accs.update(FmllrOptions{.update_type = FmllrUpdateType::Diag, .min_count = 1});
      FAIL() << c.name;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), "diagonal fMLLR: non-positive scale") << c.name;
    }
  }
}

TEST(Fmllr, BrokenInvariantsAreFatal) {
  // A zero dimension is fatal when the accumulator is built.
  EXPECT_THROW(FmllrAccs(0), base::Fatal);
  const Mixture gmm(2, 3, 1), other(2, 4, 1);
  FmllrAccs accs(3);
  struct Case {
    const Mixture* gmm;
    std::vector<float> x, post;
    const char* text;
  };
  // The cases are a frame of length 2 against dimension 3, a mixture of dimension 4, and 3
  // posteriors for a 2-component mixture.
  const Case cases[] = {
      {&gmm, {1, 2}, {1, 0}, "fMLLR: data dim mismatch"},
      {&other, {1, 2, 3}, {1, 0}, "fMLLR: gmm dim mismatch"},
      {&gmm, {1, 2, 3}, {1, 0, 0}, "fMLLR: posterior count mismatch"},
  };
  for (const auto& c : cases) {
    try {
      accs.accumulate_from_posteriors(c.gmm->gmm, c.x, c.post);
      FAIL() << c.text;
    } catch (const base::Fatal& f) {
      EXPECT_STREQ(f.what(), c.text);
    }
  }
  // None of the rejected calls may leave a pending frame behind.
  EXPECT_FALSE(accs.has_pending());
}

TEST(Fmllr, SpeakersGiveIdenticalResultsWithOneAndEightThreads) {
  constexpr std::size_t kDim = 6, kSpeakers = 5;
  const Mixture gmm(6, kDim, 21);
  std::vector<Frames> speakers;
  for (std::size_t s = 0; s < kSpeakers; ++s) {
    auto rng = base::Xoshiro256pp::from_seed(100 + s);
    MatrixD ab = identity_transform(kDim);
    // Each speaker gets its own transform, with every entry perturbed by 0.2 * N(0, 1) around the
    // identity.
    for (auto& v : ab.vec()) v += 0.2 * rng.normal();
    speakers.push_back(distorted_frames(gmm, ab, 1500, 200 + s));
  }
  auto run = [&](std::size_t threads) {
    base::ThreadLimit limit(threads);
    std::vector<FmllrResult> results(kSpeakers);
    base::parallel_for_each_index(kSpeakers, [&](std::size_t s) {
      const Frames& f = speakers[s];
      // Frames are split into chunks of 128, each accumulated separately and merged with add. The
      // result must not depend on how threads schedule the chunks, which the exact equality below
      // checks.
      auto accs = base::map_reduce_chunks<FmllrAccs>(
          f.x.size(), 128,
          [&](std::size_t b, std::size_t e) {
            FmllrAccs part(kDim);
            accumulate(part, gmm, f, b, e);
            return part;
          },
          [](FmllrAccs& acc, FmllrAccs&& next) { acc.add(next); });
      // Default options; every speaker must still show a positive improvement.
      results[s] = accs->update(FmllrOptions{});
    });
    return results;
  };
  const auto one = run(1), eight = run(8);
  for (std::size_t s = 0; s < kSpeakers; ++s) {
    EXPECT_EQ(one[s].transform, eight[s].transform) << s;
    EXPECT_EQ(one[s].improvement, eight[s].improvement) << s;
    EXPECT_GT(one[s].improvement, 0.0) << s;
  }
}

}  // namespace
}  // namespace lumra::test

namespace lumra::test {

// Frames are folded into K and G several at a time; every element must still
// get the bits of folding one frame after another, also when read between
// folds, for frames whose a or b has zeros and for repeated frames; also after
// statistics from elsewhere whose G is not symmetric. Dimensions on either
// side of the vector widths (and 40, the usual one) reach every loop shape.
TEST(Fmllr, BlockFoldingKeepsTheBitsOfFrameByFrameFolding) {
  // 40 is the usual feature dimension; the others fall on either side of the vector widths.
  for (const std::size_t kDim : {1u, 2u, 5u, 7u, 8u, 15u, 20u, 33u, 40u})
    for (const bool lopsided : {false, true}) {
      SCOPED_TRACE(fmt::format("dim {}{}", kDim, lopsided ? ", G not symmetric" : ""));
      constexpr std::size_t kFrames = 77;
      auto rng = base::Xoshiro256pp::from_seed(12);
      // Two models: b_3 is 0 under the first, b_2 under the second, so matrices
      // 2 and 3 skip some frames of a block and not others.
      MatrixF mi(2, kDim), iv(2, kDim);
      for (std::size_t j = 0; j < 2; ++j)
        for (std::size_t d = 0; d < kDim; ++d) {
          // Mean column 1 is zero for both models, so K row 1 never changes.
          mi(j, d) = d == 1 ? 0.0f : static_cast<float>(rng.normal());
          // The inverse variance of column 3 - j is zero: column 3 for model 0 and column 2 for
          // model 1. Dimensions below 3 or 4 skip this.
          iv(j, d) = d == 3 - j ? 0.0f : static_cast<float>(0.5 + rng.uniform());
        }
      std::vector<std::vector<float>> xs;
      for (std::size_t t = 0; t < kFrames; ++t) {
        std::vector<float> x(kDim);
        for (float& v : x) v = static_cast<float>(3.0 * rng.normal());
        // Frames 4, 14, 24 and so on repeat the frame before them and must join that pending
        // frame.
        xs.push_back(t % 10 == 4 ? xs.back() : x);  // some frames repeat the one before
      }
      // Posteriors cycle 1, 0.375, 0, 2.5. A zero adds nothing to a or b but still passes the
      // frame, so a new frame still commits the old one.
      const float posteriors[] = {1.0f, 0.375f, 0.0f, 2.5f};

      // The reference folds each distinct frame at once.
      const std::size_t n = kDim + 1;
      MatrixD k(kDim, n, 0.0);
      std::vector<MatrixD> g(kDim, MatrixD(n, n, 0.0));
      double beta = 0.0;
      std::vector<double> a(kDim), b(kDim);
      double count = 0.0;
      // Commits one distinct frame: K row r gains a_r * [x, 1] and G_i gains b_i * [x, 1][x, 1]^T.
      // Rows with a zero weight are left untouched, since the comparisons are bit for bit.
      auto fold = [&](const std::vector<float>& x) {
        // A frame whose total posterior is 0 adds nothing, not even to beta.
        if (count == 0.0) return;
        std::vector<double> xp(x.begin(), x.end());
        xp.push_back(1.0);
        beta += count;
        for (std::size_t r = 0; r < kDim; ++r)
          if (a[r] != 0.0)
            for (std::size_t j = 0; j < n; ++j) k(r, j) += a[r] * xp[j];
        for (std::size_t i = 0; i < kDim; ++i)
          if (b[i] != 0.0)
            for (std::size_t r = 0; r < n; ++r)
              for (std::size_t c = 0; c < n; ++c) g[i](r, c) += b[i] * (xp[r] * xp[c]);
        count = 0.0;
        std::fill(a.begin(), a.end(), 0.0);
        std::fill(b.begin(), b.end(), 0.0);
      };

      FmllrAccs accs(kDim);
      // The random G is copied into the reference too, so later folds add onto the same
      // non-symmetric starting values.
      if (lopsided) {
        std::vector<double> g0(kDim * n * n);
        for (double& v : g0) v = rng.normal();
        accs.add_batch(std::vector<double>(kDim * n, 0.0), g0, 0.0);
        for (std::size_t i = 0; i < kDim; ++i)
          for (std::size_t e = 0; e < n * n; ++e) g[i].vec()[e] = g0[i * n * n + e];
      }
      for (std::size_t t = 0; t < kFrames; ++t) {
        // The previous frame is folded only when the frame changes, which is the accumulator's own
        // commit rule.
        if (t > 0 && xs[t] != xs[t - 1]) fold(xs[t - 1]);
        const float p = posteriors[t % 4];
        // The model switches every 7 frames: t 0-6 use model 0 and t 7-13 model 1. Within a block,
        // some frames therefore meet the zero inverse variances and others do not.
        const std::size_t j = t / 7 % 2;
        count += p;
        if (p != 0.0f)
          for (std::size_t d = 0; d < kDim; ++d) {
            a[d] += static_cast<double>(mi(j, d)) * p;
            b[d] += static_cast<double>(iv(j, d)) * p;
          }
        // Row j is passed as a one-component mixture with posterior p, through 1 x kDim views of
        // the model matrices.
        accs.accumulate_from_posteriors(base::MatrixView<const float>(mi.row(j).data(), 1, kDim, kDim),
                                        base::MatrixView<const float>(iv.row(j).data(), 1, kDim, kDim), xs[t],
                                        std::span(&p, 1));
        // Frame 50 differs from frame 49, so frame 50 is pending and only frames up to 49 must
        // appear.
        if (t == 50) {
          // A read between folds: the committed frames so far.
          EXPECT_EQ(accs.beta(), beta);
          EXPECT_EQ(accs.k(), k);
          for (std::size_t i = 0; i < kDim; ++i) EXPECT_EQ(accs.g(i), g[i]) << i;
        }
      }
      // The last frame is folded into the reference and committed in the accumulator, so both hold
      // all 77 frames before the final exact comparison.
      fold(xs.back());
      accs.commit_single_frame_stats();
      EXPECT_EQ(accs.beta(), beta);
      EXPECT_EQ(accs.k(), k);
      for (std::size_t i = 0; i < kDim; ++i) EXPECT_EQ(accs.g(i), g[i]) << i;
    }
}

}  // namespace lumra::test
