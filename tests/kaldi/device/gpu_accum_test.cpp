/*
 * Compares accumulate_on_device on a test GPU context with the same call on a null context, which
 * runs the CPU path, over per-pdf GMM statistics and the frame and log-likelihood totals. Results
 * must agree within a relative tolerance or bit for bit, depending on the test. The cases cover
 * random models, the generated corpus, skipped frames, small device limits that force sub-batches,
 * many active Gaussians, an unsupported dimension, a device without double precision, bad input,
 * fresh contexts and a device lost mid-run. The context's uploads counter and the captured log
 * show whether the GPU did the work and whether a fallback was announced. aligned_batch supplies
 * frames labelled with runs of pdf ids, as an alignment would.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "../fatal_matchers.h"
#include "base/log.h"
#include "device_fixtures.h"
#include "gpu_fixture.h"
#include "kaldi/device/accum.h"
#include "kaldi/transform/fmllr.h"

namespace lumra::test {

using namespace lumra::kaldi;

namespace {

using base::MatrixF;
using Pdfs = std::vector<std::uint32_t>;

// Relative tolerance; expect_stats_close multiplies it by a scale derived per pdf and per
// dimension.
constexpr double kStatsTolerance = 1e-6;

// features[u] and pdfs[u] describe utterance u; pdfs may hold fewer entries than there are frames.
struct Batch {
  std::vector<MatrixF> features;
  std::vector<Pdfs> pdfs;
};

// Utterances of the given lengths whose frames sit in runs of one pdf, like an
// alignment; the first utterance has two pdf ids fewer than frames.
Batch aligned_batch(std::uint64_t seed, std::span<const std::size_t> lengths, std::size_t num_pdfs, std::size_t dim,
                    const std::vector<MatrixF>* frames = nullptr) {
  auto rng = base::Xoshiro256pp::from_seed(seed);
  Batch b;
  for (std::size_t u = 0; u < lengths.size(); ++u) {
    // When frames are supplied, their row count replaces lengths[u], so lengths then only fixes
    // the utterance count.
    const std::size_t n = frames ? (*frames)[u].rows() : lengths[u];
    b.features.push_back(frames ? (*frames)[u] : random_frames(rng, n, dim));
    Pdfs pdfs;
    while (pdfs.size() < n) {
      // A pdf id in [0, num_pdfs).
      const auto p = static_cast<std::uint32_t>(rng.uniform() * static_cast<double>(num_pdfs));
      // Runs last 1 to 6 frames and are clipped at the utterance length.
      for (std::size_t run = 1 + static_cast<std::size_t>(rng.uniform() * 6); run > 0 && pdfs.size() < n; --run)
        pdfs.push_back(p);
    }
    // E.g. a 100-frame first utterance gets 98 pdf ids, and a 1-frame one gets none.
    if (u == 0) pdfs.resize(n >= 2 ? n - 2 : 0);
    b.pdfs.push_back(std::move(pdfs));
  }
  return b;
}

// GPU statistics within the tolerance of the CPU's, relative to each pdf's
// statistics: its total occupancy for occupancies, sum_c sqrt(occ_c sx2_c,d)
// (a bound on sum |p x_d|) for first-order sums, sum_c sx2_c,d for second-order
// sums.
void expect_stats_close(const AccumAmDiagGmm& gpu, const AccumAmDiagGmm& cpu) {
  ASSERT_EQ(gpu.num_pdfs(), cpu.num_pdfs());
  EXPECT_EQ(gpu.total_frames, cpu.total_frames);
  // The log-likelihood total is compared relative to its own magnitude.
  EXPECT_NEAR(gpu.total_log_like, cpu.total_log_like, kStatsTolerance * std::fabs(cpu.total_log_like));
  for (std::size_t p = 0; p < cpu.num_pdfs(); ++p) {
    const AccumDiagGmm &g = gpu.accums[p], &c = cpu.accums[p];
    ASSERT_EQ(g.flags, c.flags);
    double occ = 0.0;
    // Total occupancy of the pdf scales every occupancy comparison for its components.
    for (const double o : c.occupancy) occ += o;
    for (std::size_t k = 0; k < c.num_gauss(); ++k)
      ASSERT_NEAR(g.occupancy[k], c.occupancy[k], kStatsTolerance * occ) << "pdf " << p << " component " << k;
    ASSERT_EQ(g.mean_accumulator.rows(), c.mean_accumulator.rows());
    ASSERT_EQ(g.variance_accumulator.rows(), c.variance_accumulator.rows());
    const std::size_t dim = c.mean_accumulator.cols();
    for (std::size_t d = 0; d < dim; ++d) {
      double first = 0.0, second = 0.0;
      for (std::size_t k = 0; k < c.num_gauss(); ++k) {
        // Without variance statistics, sx2 is 0 and the first-order scale falls back to the sum of
        // |mean sums|.
        const double sx2 = c.variance_accumulator.rows() ? c.variance_accumulator(k, d) : 0.0;
        first += c.variance_accumulator.rows() ? std::sqrt(c.occupancy[k] * sx2) : std::fabs(c.mean_accumulator(k, d));
        second += sx2;
      }
      for (std::size_t k = 0; k < c.num_gauss(); ++k) {
        ASSERT_NEAR(g.mean_accumulator(k, d), c.mean_accumulator(k, d), kStatsTolerance * first)
            << "pdf " << p << " component " << k << " dim " << d;
        if (c.variance_accumulator.rows()) {
          ASSERT_NEAR(g.variance_accumulator(k, d), c.variance_accumulator(k, d), kStatsTolerance * second)
              << "pdf " << p << " component " << k << " dim " << d;
        }
      }
    }
  }
}

// A fresh accumulator per call; a null device selects the CPU path.
AccumAmDiagGmm accumulate(const SharedGpuContext& device, const Batch& b, const AmDiagGmm& am,
                          GmmFlags flags = kGmmAll) {
  AccumAmDiagGmm acc(am, flags);
  accumulate_on_device(device, b.features, b.pdfs, am, acc);
  return acc;
}

TEST(AccumulateOnGpu, RandomModelsAgreeWithTheCpuPath) {
  const SharedGpuContext& gpu = shared_test_gpu();
  LUMRA_REQUIRE_GPU(gpu);
  // Lengths include a single frame, values around 64 and one long utterance.
  const std::size_t lengths[] = {100, 1, 63, 64, 65, 300};
  for (const std::size_t dim : {1, 3, 13, 39, 47}) {
    SCOPED_TRACE(fmt::format("dim {}", dim));
    // 12 pdfs of 9 Gaussians, seeded by dimension so that each dimension gets its own model.
    const AmDiagGmm am = random_model(dim + 3, 12, 9, dim);
    const Batch b = aligned_batch(dim, lengths, 12, dim);
    const std::uint64_t uploads = gpu->uploads.load();
    expect_stats_close(accumulate(gpu, b, am), accumulate(nullptr, b, am));
    // Exactly one upload per accumulate call on the shared context.
    EXPECT_EQ(gpu->uploads.load(), uploads + 1);  // the GPU did the work
  }
}

TEST(AccumulateOnGpu, FlagsWithoutVariances) {
  const SharedGpuContext& gpu = shared_test_gpu();
  LUMRA_REQUIRE_GPU(gpu);
  const AmDiagGmm am = random_model(2, 5, 4, 6);
  const std::size_t lengths[] = {40, 50};
  const Batch b = aligned_batch(2, lengths, 5, 6);
  const AccumAmDiagGmm got = accumulate(gpu, b, am, kGmmMeans);
  // With means only, the variance accumulator has no rows, and expect_stats_close then skips the
  // second-order comparison.
  EXPECT_EQ(got.accums[0].variance_accumulator.rows(), 0u);
  expect_stats_close(got, accumulate(nullptr, b, am, kGmmMeans));
}

TEST(AccumulateOnGpu, GeneratedCorpusAgreesWithTheCpuPath) {
  const SharedGpuContext& gpu = shared_test_gpu();
  LUMRA_REQUIRE_GPU(gpu);
  const auto& corpus = corpus_features();
  if (!corpus) GTEST_SKIP() << generated_corpus_skip_reason();
  const AmDiagGmm am = model_from_frames(7, *corpus, 40, 8);
  // Zero lengths sized to the corpus: frames come from the corpus, and the dimension argument
  // below goes unused.
  const std::vector<std::size_t> lengths(corpus->size());
  const Batch b = aligned_batch(7, lengths, 40, 0, &*corpus);
  expect_stats_close(accumulate(gpu, b, am), accumulate(nullptr, b, am));
}

// Every statistic and both totals bit for bit: the GPU forms the posteriors with
// the CPU's arithmetic and sums them in double precision in the CPU's order.
void expect_stats_equal(const AccumAmDiagGmm& gpu, const AccumAmDiagGmm& cpu) {
  ASSERT_EQ(gpu.num_pdfs(), cpu.num_pdfs());
  EXPECT_EQ(gpu.total_frames, cpu.total_frames);
  EXPECT_EQ(gpu.total_log_like, cpu.total_log_like);
  std::size_t values = 0, differ = 0;
  // Counts mismatches instead of stopping at the first, so the failure reports how many of all
  // values differ.
  auto compare = [&](const std::vector<double>& g, const std::vector<double>& c) {
    ASSERT_EQ(g.size(), c.size());
    values += c.size();
    for (std::size_t i = 0; i < c.size(); ++i) differ += g[i] != c[i];
  };
  for (std::size_t p = 0; p < cpu.num_pdfs(); ++p) {
    ASSERT_EQ(gpu.accums[p].flags, cpu.accums[p].flags);
    compare(gpu.accums[p].occupancy, cpu.accums[p].occupancy);
    compare(gpu.accums[p].mean_accumulator.vec(), cpu.accums[p].mean_accumulator.vec());
    compare(gpu.accums[p].variance_accumulator.vec(), cpu.accums[p].variance_accumulator.vec());
  }
  EXPECT_EQ(differ, 0u) << differ << " of " << values << " statistics differ";
}

TEST(AccumulateOnGpu, StatisticsEqualTheCpuPathBitForBit) {
  struct Case {
    const char* name;
    // Caps on what device selection may use; an empty one keeps the device's own limits.
    kaldi::detail::DeviceSelection limits;
    std::size_t dim;
    GmmFlags flags;
    std::vector<std::size_t> lengths;
  };
  // With 4 KiB bindings and 128 frames per dispatch the utterances are cut
  // between sub-batches, and pdfs come back in later ones with running sums.
  const Case cases[] = {
      {"dim 1", {}, 1, kGmmAll, {100, 1, 63, 64, 65, 300}},
      {"dim 13", {}, 13, kGmmAll, {100, 1, 63, 64, 65, 300}},
      {"dim 39, means only", {}, 39, kGmmMeans, {100, 0, 250}},
      {"dim 47", {}, 47, kGmmAll, {100, 1, 63, 64, 65, 300}},
      {"dim 13, small limits",
       {.max_binding_bytes_cap = 4096, .max_workgroups_per_dim_cap = 2},
       13,
       kGmmAll,
       {127, 128, 129, 400, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens its own context, so its uploads counter starts at zero.
    const SharedGpuContext gpu = open_test_gpu(c.limits);
    LUMRA_REQUIRE_GPU(gpu);
    const AmDiagGmm am = random_model(c.dim + 11, 12, 9, c.dim);
    const Batch b = aligned_batch(c.dim, c.lengths, 12, c.dim);
    // Two calls into one accumulator, as the passes of training make.
    AccumAmDiagGmm on_gpu(am, c.flags), on_cpu(am, c.flags);
    for (int call = 0; call < 2; ++call) {
      accumulate_on_device(gpu, b.features, b.pdfs, am, on_gpu);
      accumulate_on_device(nullptr, b.features, b.pdfs, am, on_cpu);
    }
    // Both calls together make a single upload on this context.
    EXPECT_EQ(gpu->uploads.load(), 1u);  // the GPU did the work
    expect_stats_equal(on_gpu, on_cpu);
  }
  // The generated corpus with a model drawn from its frames.
  const auto& corpus = corpus_features();
  // The fixed cases have already run when the corpus is missing.
  if (!corpus) GTEST_SKIP() << generated_corpus_skip_reason();
  const SharedGpuContext& gpu = shared_test_gpu();
  const AmDiagGmm am = model_from_frames(7, *corpus, 40, 8);
  const std::vector<std::size_t> lengths(corpus->size());
  const Batch b = aligned_batch(7, lengths, 40, 0, &*corpus);
  expect_stats_equal(accumulate(gpu, b, am), accumulate(nullptr, b, am));
}

// Skipped frames reach the GPU as rows left out: the CPU path's bits.
TEST(AccumulateOnGpu, SkippedFramesEqualTheCpuPath) {
  const SharedGpuContext gpu = open_test_gpu({});
  LUMRA_REQUIRE_GPU(gpu);
  const AmDiagGmm am = random_model(31, 12, 9, 13);
  const std::size_t lengths[] = {100, 1, 63, 64, 65, 300};
  Batch b = aligned_batch(13, lengths, 12, 13);
  for (std::size_t u = 0; u < b.pdfs.size(); ++u)
    for (std::size_t t = u % 3; t < b.pdfs[u].size(); t += 3) b.pdfs[u][t] = kSkipFrame;
  expect_stats_equal(accumulate(gpu, b, am), accumulate(nullptr, b, am));
  EXPECT_EQ(gpu->uploads.load(), 1u);  // the GPU did the work
}

// A device without double-precision shaders is still used, for scoring, but
// GMM and fMLLR statistics accumulate on the CPU; selection says so once.
TEST(AccumulateOnGpu, WithoutDoublePrecisionTheCpuAccumulates) {
  base::log::CaptureLog log;
  const SharedGpuContext gpu = open_test_gpu({.without_float64 = true});
  LUMRA_REQUIRE_GPU(gpu);
  // The notice appears once, when the context is opened.
  EXPECT_EQ(
      log.find("GPU lacks double precision; accumulating GMM and fMLLR statistics on the CPU", base::log::Level::Info)
          .size(),
      1u);
  const AmDiagGmm am = random_model(9, 6, 4, 13);
  const std::size_t lengths[] = {50, 70};
  const Batch b = aligned_batch(9, lengths, 6, 13);
  // Cleared so that the checks below only see what accumulation and scoring log.
  log.clear();
  expect_stats_equal(accumulate(gpu, b, am), accumulate(nullptr, b, am));
  // fMLLR statistics go to the CPU too.
  const std::vector<const MatrixF*> feats{&b.features[0]};
  const std::vector<const Pdfs*> pdfs{&b.pdfs[0]};
  const std::vector<float> ones(b.pdfs[0].size(), 1.0f);
  const std::vector<const std::vector<float>*> weights{&ones};
  // An empty result tells the caller to accumulate fMLLR statistics on the CPU.
  EXPECT_FALSE(accumulate_speaker_fmllr_on_gpu(*gpu, am, feats, pdfs, weights, {}, am.dim()).has_value());
  EXPECT_EQ(gpu->uploads.load(), 0u);  // nothing on the GPU, and no warning
  for (const auto& e : log.events()) EXPECT_LT(e.level, base::log::Level::Warn) << e.message;
  std::vector<base::MatrixView<const float>> views;
  for (const MatrixF& f : b.features) views.push_back(f.view());
  // Every utterance is scored against pdfs 0, 1 and 2.
  const std::vector<Pdfs> lists(b.features.size(), Pdfs{0, 1, 2});
  EXPECT_TRUE(score_on_gpu(*gpu, views, lists, am).has_value());
  // Scoring is the only work that reached this device.
  EXPECT_EQ(gpu->uploads.load(), 1u);
}

TEST(AccumulateOnGpu, SubBatchesAtSmallLimits) {
  // Two workgroups of 64 frames per dispatch and 4 KiB per binding: dim 13 has
  // 64-byte feature rows and 108-byte output rows per Gaussian.
  const SharedGpuContext gpu = open_test_gpu({.max_binding_bytes_cap = 4096, .max_workgroups_per_dim_cap = 2});
  LUMRA_REQUIRE_GPU(gpu);
  const AmDiagGmm am = random_model(5, 10, 7, 13);
  const std::size_t lengths[] = {127, 128, 129, 400};
  const Batch b = aligned_batch(5, lengths, 10, 13);
  // These lengths, around two 64-frame workgroups, cross dispatch boundaries.
  expect_stats_close(accumulate(gpu, b, am), accumulate(nullptr, b, am));
  // A pdf whose per-Gaussian output alone exceeds a binding goes to the CPU.
  const AmDiagGmm big = random_model(6, 40, 40, 13);  // pdf 39 has 40 Gaussians: 4,320 bytes
  Batch one = aligned_batch(6, std::array<std::size_t, 1>{30}, 40, 13);
  // All 30 frames go to pdf 39.
  one.pdfs[0].assign(30, 39);
  const base::log::CaptureLog log;
  expect_stats_close(accumulate(gpu, one, big), accumulate(nullptr, one, big));
  EXPECT_TRUE(log.contains("a frame exceeds the GPU's binding limit; accumulating on the CPU", base::log::Level::Warn));
}

TEST(AccumulateOnGpu, MoreActiveGaussiansThanOneDispatchDimension) {
  // 1,000 pdfs of 70 Gaussians, every pdf aligned to a frame: 70,000 active
  // Gaussians, reduced over two layers of 65,535 workgroups.
  const SharedGpuContext& gpu = shared_test_gpu();
  LUMRA_REQUIRE_GPU(gpu);
  auto rng = base::Xoshiro256pp::from_seed(70);
  AmDiagGmm am;
  // Dimension 1 keeps the feature data small while the Gaussian count stays high.
  for (std::size_t p = 0; p < 1000; ++p) am.add_pdf(random_gmm(rng, 70, 1));
  Batch b;
  b.features.push_back(random_frames(rng, 2000, 1));
  b.pdfs.emplace_back();
  // Frame t takes pdf t % 1000, so each of the 1,000 pdfs gets two frames.
  for (std::uint32_t t = 0; t < 2000; ++t) b.pdfs[0].push_back(t % 1000);
  expect_stats_close(accumulate(gpu, b, am), accumulate(nullptr, b, am));
}

TEST(AccumulateOnGpu, DimensionFortyEightRunsOnTheCpuSilently) {
  const SharedGpuContext gpu = open_test_gpu();
  LUMRA_REQUIRE_GPU(gpu);
  // 4 pdfs of 3 Gaussians in dimension 48.
  const AmDiagGmm am = random_model(48, 4, 3, 48);
  const std::size_t lengths[] = {20, 30};
  const Batch b = aligned_batch(48, lengths, 4, 48);
  const base::log::CaptureLog log;
  const AccumAmDiagGmm got = accumulate(gpu, b, am), cpu = accumulate(nullptr, b, am);
  for (std::size_t p = 0; p < am.num_pdfs(); ++p) {
    // Exact equality, since the CPU handled both sides.
    EXPECT_EQ(got.accums[p].occupancy, cpu.accums[p].occupancy);
    EXPECT_EQ(got.accums[p].mean_accumulator.vec(), cpu.accums[p].mean_accumulator.vec());
  }
  // Dimension 48 never reaches the GPU, and no warning is logged.
  EXPECT_EQ(gpu->uploads.load(), 0u);
  for (const auto& e : log.events()) EXPECT_NE(e.level, base::log::Level::Warn) << e.message;
}

TEST(AccumulateOnGpu, BadInputFailsLikeTheCpuAndLeavesTheStatisticsAlone) {
  const SharedGpuContext& gpu = shared_test_gpu();
  LUMRA_REQUIRE_GPU(gpu);
  const AmDiagGmm am = random_model(4, 3, 2, 4);
  const std::size_t lengths[] = {10, 12};
  Batch out_of_range = aligned_batch(4, lengths, 3, 4);
  // With 3 pdfs only ids 0-2 are valid; utterance 1 is untrimmed, so index 5 exists.
  out_of_range.pdfs[1][5] = 3;
  Batch nan = aligned_batch(4, lengths, 3, 4);
  nan.features[1](4, 2) = std::numeric_limits<float>::quiet_NaN();
  // The same inputs run on the GPU and on an empty context, which must fail with the same
  // messages.
  for (const SharedGpuContext& ctx : {gpu, SharedGpuContext{}}) {
    AccumAmDiagGmm acc(am, kGmmAll);
    EXPECT_FATAL(accumulate_on_device(ctx, out_of_range.features, out_of_range.pdfs, am, acc),
                 "AccumAmDiagGmm::accumulate_for_gmm: pdf out of range");
    EXPECT_FATAL(accumulate_on_device(ctx, nan.features, nan.pdfs, am, acc),
                 "DiagGmm::component_posteriors: invalid answer (overflow or invalid variances/features?)");
    // Two failed calls on the same accumulator leave it at zero.
    EXPECT_EQ(acc.total_frames, 0.0);
    EXPECT_EQ(acc.accums[0].occupancy, std::vector<double>(acc.accums[0].num_gauss(), 0.0));
  }
}

TEST(AccumulateOnGpu, PipelinesBelongToTheirContext) {
  // A context made after another was dropped builds its own pipelines.
  const AmDiagGmm am = random_model(8, 4, 3, 5);
  const std::size_t lengths[] = {30};
  const Batch b = aligned_batch(8, lengths, 4, 5);
  const AccumAmDiagGmm cpu = accumulate(nullptr, b, am);
  // Each round opens a context and drops it at the end of the iteration, so the second round
  // starts from a new context.
  for (int round = 0; round < 2; ++round) {
    const SharedGpuContext gpu = open_test_gpu();
    LUMRA_REQUIRE_GPU(gpu);
    expect_stats_close(accumulate(gpu, b, am), cpu);
  }
}

TEST(AccumulateOnGpu, LostDeviceEndsOnTheCpuAndStaysThere) {
  // Small bindings give several sub-batches; the second one loses the device.
  const SharedGpuContext gpu = open_test_gpu({.max_binding_bytes_cap = 4096});
  LUMRA_REQUIRE_GPU(gpu);
  const AmDiagGmm am = random_model(5, 10, 7, 13);
  const std::size_t lengths[] = {200, 200};
  const Batch b = aligned_batch(5, lengths, 10, 13);
  const AccumAmDiagGmm cpu = accumulate(nullptr, b, am);
  // The device is lost at the second submission, within the first call.
  gpu->device->lose_at_submission = 2;
  const base::log::CaptureLog log;
  // The first call falls back partway through, and the second call runs on the CPU from the start;
  // both must give the CPU's bits.
  for (int call = 0; call < 2; ++call) {
    const AccumAmDiagGmm got = accumulate(gpu, b, am);
    for (std::size_t p = 0; p < am.num_pdfs(); ++p) {
      EXPECT_EQ(got.accums[p].occupancy, cpu.accums[p].occupancy);
      EXPECT_EQ(got.accums[p].variance_accumulator.vec(), cpu.accums[p].variance_accumulator.vec());
    }
    EXPECT_EQ(got.total_log_like, cpu.total_log_like);
  }
  // The fallback warning appears once across both calls.
  EXPECT_EQ(
      log.find("GMM statistics accumulation failed on the GPU; running it on the CPU", base::log::Level::Warn).size(),
      1u);
  // The context stays marked as lost after the fallback.
  EXPECT_TRUE(gpu->lost.load());
}

}  // namespace
}  // namespace lumra::test
