/*
 * Checks that frame scores from score_utterances with a GPU context match the same call with
 * nullptr, which scores on the CPU. random_batch builds utterances with pdf lists, and
 * expect_close compares every score. The tests vary the model dimensions and frame counts, use a
 * corpus, and apply caps that split jobs by frames. They also cover overwide lists and dimension
 * 48 falling back to the CPU, threads sharing one context between two models, re-upload when the
 * model version changes, an empty pdf, out-of-range ids and a lost device.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "../fatal_matchers.h"
#include "base/log.h"
#include "device_fixtures.h"
#include "gpu_fixture.h"
#include "kaldi/device/cpu.h"

namespace lumra::test {

using namespace lumra::kaldi;

namespace {

using base::MatrixF;

// A CPU score of -250 allows a difference of 0.025, and a score of 0.3 allows 1e-4.
constexpr double kScoreTolerance = 1e-4;  // relative, absolute below magnitude 1

// GPU scores agree with the CPU path within the tolerance.
void expect_close(const std::vector<MatrixF>& gpu, const std::vector<MatrixF>& cpu) {
  // Sizes are asserted first so that the element loop never reads outside a matrix.
  ASSERT_EQ(gpu.size(), cpu.size());
  for (std::size_t u = 0; u < cpu.size(); ++u) {
    ASSERT_EQ(gpu[u].rows(), cpu[u].rows()) << "utterance " << u;
    ASSERT_EQ(gpu[u].cols(), cpu[u].cols()) << "utterance " << u;
    for (std::size_t t = 0; t < cpu[u].rows(); ++t)
      for (std::size_t j = 0; j < cpu[u].cols(); ++j) {
        const double c = cpu[u](t, j), g = gpu[u](t, j);
        ASSERT_NEAR(g, c, kScoreTolerance * std::max(1.0, std::fabs(c)))
            << "utterance " << u << " frame " << t << " column " << j;
      }
  }
}

// The features and lists are parallel, with one pdf list per utterance giving that utterance's
// score columns.
struct Batch {
  std::vector<MatrixF> features;
  std::vector<std::vector<std::uint32_t>> lists;
};

// Utterances of the given frame counts with random pdf lists of up to
// `max_list` entries (duplicates included; one list empty).
Batch random_batch(std::uint64_t seed, std::size_t dim, std::size_t pdfs, std::span<const std::size_t> frames,
                   std::size_t max_list) {
  auto rng = base::Xoshiro256pp::from_seed(seed);
  Batch b;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    b.features.push_back(random_frames(rng, frames[i], dim));
    auto& list = b.lists.emplace_back();
    // Utterance 1 always gets an empty list. Other lists get 1 plus a truncated draw scaled by
    // max_list entries.
    const std::size_t n = i == 1 ? 0 : 1 + static_cast<std::size_t>(rng.uniform() * static_cast<double>(max_list));
    for (std::size_t k = 0; k < n; ++k) list.push_back(static_cast<std::uint32_t>(rng.uniform() * double(pdfs)));
    // Copying the first id into the last entry guarantees a duplicate in any list longer than one.
    if (n > 1) list.back() = list.front();
  }
  return b;
}

TEST(ScoreOnGpu, RandomModelsAgreeWithTheCpuPath) {
  const SharedGpuContext& gpu = shared_test_gpu();
  LUMRA_REQUIRE_GPU(gpu);
  struct Case {
    std::size_t dim, pdfs, max_gauss, max_list;
  };
  // Padded widths 4 .. 96 (dimension 47 fills the kernel's tile); lists across
  // the 16 pdfs of a workgroup row.
  const Case cases[] = {{1, 5, 3, 4}, {2, 7, 1, 17}, {13, 40, 9, 33}, {39, 60, 16, 16}, {47, 20, 5, 9}};
  // Frame counts include an empty utterance and counts on either side of 32.
  const std::size_t frames[] = {0, 1, 31, 32, 33, 65, 200};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("dim {}", c.dim));
    // Each case seeds its model with dim·7+1 and its batch with dim, so the cases differ.
    const AmDiagGmm am = random_model(c.dim * 7 + 1, c.pdfs, c.max_gauss, c.dim);
    const Batch b = random_batch(c.dim, c.dim, c.pdfs, frames, c.max_list);
    expect_close(score_utterances(gpu, b.features, am, b.lists), score_utterances(nullptr, b.features, am, b.lists));
  }
}

TEST(ScoreOnGpu, GeneratedCorpusAgreesWithTheCpuPath) {
  const SharedGpuContext& gpu = shared_test_gpu();
  LUMRA_REQUIRE_GPU(gpu);
  const auto& corpus = corpus_features();
  if (!corpus) GTEST_SKIP() << generated_corpus_skip_reason();
  const AmDiagGmm am = model_from_frames(5, *corpus, 30, 8);
  std::vector<std::vector<std::uint32_t>> lists;
  for (std::size_t u = 0; u < corpus->size(); ++u) {
    auto& list = lists.emplace_back();
    // Utterance u lists every second pdf from u % 3 below 30. For u = 0 that is 0, 2, …, 28, which
    // is 15 ids, and u = 1 gives the odd ids.
    for (std::uint32_t p = static_cast<std::uint32_t>(u % 3); p < 30; p += 2) list.push_back(p);
  }
  expect_close(score_utterances(gpu, *corpus, am, lists), score_utterances(nullptr, *corpus, am, lists));
}

TEST(ScoreOnGpu, JobsBeyondTheDispatchAndBindingLimitsAreSplitByFrames) {
  // Three workgroups of 32 frames per dispatch and 4 KiB per binding: a dim-13
  // frame row takes 112 bytes, so a piece holds at most 36 frames.
  const SharedGpuContext gpu = open_test_gpu({.max_binding_bytes_cap = 4096, .max_workgroups_per_dim_cap = 3});
  LUMRA_REQUIRE_GPU(gpu);
  const AmDiagGmm am = random_model(3, 24, 4, 13);
  // The frame counts straddle the 36-frame piece and 96, which is three workgroups of 32 frames.
  const std::size_t frames[] = {36, 37, 95, 96, 97, 500};
  const Batch b = random_batch(11, 13, 24, frames, 20);
  expect_close(score_utterances(gpu, b.features, am, b.lists), score_utterances(nullptr, b.features, am, b.lists));
  // A pdf list whose scores of one frame exceed a binding goes to the CPU.
  Batch wide = b;
  // 1100 copies of pdf 3 make one frame's scores 4400 bytes at 4 bytes a float score, more than
  // the 4096-byte binding.
  wide.lists[0].assign(1100, 3);
  const base::log::CaptureLog log;
  expect_close(score_utterances(gpu, wide.features, am, wide.lists),
               score_utterances(nullptr, wide.features, am, wide.lists));
  EXPECT_TRUE(log.contains("a frame of the job exceeds the GPU's limits; scoring on the CPU", base::log::Level::Warn));
}

TEST(ScoreOnGpu, ThreadsSharingAContextWithTwoModels) {
  // Four threads score with two models on one context: the resident model is
  // replaced back and forth under its lock, and every result is the model's own.
  const SharedGpuContext gpu = open_test_gpu();
  LUMRA_REQUIRE_GPU(gpu);
  // Both models have 10 pdfs of dimension 13, so the same batch fits either one.
  const AmDiagGmm models[] = {random_model(21, 10, 4, 13), random_model(22, 10, 3, 13)};
  const std::size_t frames[] = {50, 70};
  const Batch b = random_batch(21, 13, 10, frames, 10);
  const std::vector<MatrixF> cpu[] = {score_utterances(nullptr, b.features, models[0], b.lists),
                                      score_utterances(nullptr, b.features, models[1], b.lists)};
  std::vector<std::thread> threads;
  std::vector<std::vector<MatrixF>> got(8);
  for (std::size_t i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (std::size_t k = 0; k < 2; ++k)
        got[2 * i + k] = score_utterances(gpu, b.features, models[(i + k) % 2], b.lists);
    });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t k = 0; k < 2; ++k) expect_close(got[2 * i + k], cpu[(i + k) % 2]);
  // Each model is uploaded at least once.
  EXPECT_GE(gpu->uploads.load(), 2u);
}

TEST(ScoreOnGpu, DimensionFortyEightRunsOnTheCpuWithOneWarning) {
  const SharedGpuContext gpu = open_test_gpu();
  LUMRA_REQUIRE_GPU(gpu);
  // Dimension 48 is too wide for this kernel, so the GPU call must return exactly the CPU's
  // results.
  const AmDiagGmm am = random_model(48, 6, 3, 48);
  const std::size_t frames[] = {5, 40};
  const Batch b = random_batch(48, 48, 6, frames, 6);
  const base::log::CaptureLog log;
  const auto cpu = score_utterances(nullptr, b.features, am, b.lists);
  // Two calls produce only one warning, and nothing is ever uploaded.
  for (int i = 0; i < 2; ++i) {
    const auto got = score_utterances(gpu, b.features, am, b.lists);
    for (std::size_t u = 0; u < cpu.size(); ++u) EXPECT_EQ(got[u].vec(), cpu[u].vec());
  }
  const auto warnings =
      log.find("model too wide for the GPU scoring kernel; scoring on the CPU", base::log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("width"), "97");
  EXPECT_EQ(gpu->uploads.load(), 0u);
}

TEST(ScoreOnGpu, ResidentModelUploadedOncePerVersion) {
  const SharedGpuContext gpu = open_test_gpu();
  LUMRA_REQUIRE_GPU(gpu);
  AmDiagGmm am = random_model(9, 8, 3, 5);
  const std::size_t frames[] = {10};
  const Batch b = random_batch(9, 5, 8, frames, 8);
  score_utterances(gpu, b.features, am, b.lists);
  score_utterances(gpu, b.features, am, b.lists);
  EXPECT_EQ(gpu->uploads.load(), 1u);
  // Changing a weight and recomputing gconsts gives the model a new version, so the next GPU call
  // uploads it again.
  am.get_pdf_mut(0).weights[0] *= 0.5f;
  am.compute_gconsts();
  expect_close(score_utterances(gpu, b.features, am, b.lists), score_utterances(nullptr, b.features, am, b.lists));
  EXPECT_EQ(gpu->uploads.load(), 2u);
  EXPECT_EQ(gpu->resident_model->version, am.version());
}

TEST(ScoreOnGpu, PdfWithoutGaussiansAndIdsBeyondTheModel) {
  const SharedGpuContext& gpu = shared_test_gpu();
  LUMRA_REQUIRE_GPU(gpu);
  auto rng = base::Xoshiro256pp::from_seed(1);
  AmDiagGmm am;
  am.add_pdf(random_gmm(rng, 2, 3));
  DiagGmm empty = random_gmm(rng, 1, 3);
  // This pdf has zero Gaussians. Its column must hold the lowest finite float, -3.4028235e38.
  empty.weights.clear();
  empty.means_invvars = MatrixF(0, 3);
  empty.inv_vars = MatrixF(0, 3);
  empty.gconsts.clear();
  am.add_pdf(empty);
  const std::vector<MatrixF> x = {random_frames(rng, 3, 3)};
  const std::vector<std::vector<std::uint32_t>> lists = {{1, 0}};
  const auto got = score_utterances(gpu, x, am, lists);
  for (std::size_t t = 0; t < 3; ++t) EXPECT_EQ(got[0](t, 0), -3.4028235e38f);
  // Ids are checked against the resident model before anything reaches the kernel.
  const std::vector<base::MatrixView<const float>> views = {x[0].view()};
  const std::vector<std::vector<std::uint32_t>> bad = {{0, 2}};
  // score_on_gpu is called directly with views and rejects id 2, which is beyond the two pdfs of
  // the model.
  EXPECT_FATAL(score_on_gpu(*gpu, views, bad, am), "pdf id 2 out of range (model has 2 pdfs)");
}

TEST(ScoreOnGpu, LostDeviceEndsOnTheCpuAndStaysThere) {
  // Small bindings give several groups; the second submission loses the device.
  const SharedGpuContext gpu = open_test_gpu({.max_binding_bytes_cap = 4096});
  LUMRA_REQUIRE_GPU(gpu);
  const AmDiagGmm am = random_model(3, 24, 4, 13);
  const std::size_t frames[] = {100, 100, 100};
  const Batch b = random_batch(11, 13, 24, frames, 20);
  const auto cpu = score_utterances(nullptr, b.features, am, b.lists);
  gpu->device->lose_at_submission = 2;
  const base::log::CaptureLog log;
  // Both calls must equal the CPU scores exactly. Only the first logs the warning, which carries
  // the Vulkan device-lost reason, and the context stays marked lost.
  for (int call = 0; call < 2; ++call) {
    const auto got = score_utterances(gpu, b.features, am, b.lists);
    for (std::size_t u = 0; u < cpu.size(); ++u) EXPECT_EQ(got[u].vec(), cpu[u].vec());
  }
  const auto warnings = log.find("frame scoring failed on the GPU; running it on the CPU", base::log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].field("reason")->find("VK_ERROR_DEVICE_LOST") != std::string::npos);
  EXPECT_TRUE(gpu->lost.load());
}

}  // namespace
}  // namespace lumra::test
