#include "align/sat_fmllr.h"

#include <gtest/gtest.h>

#include <random>

#include "base/log.h"
#include "base/parallel.h"
#include "kaldi/feat/transform.h"

namespace lumra::align {
namespace {

// Statistics of `frames` frames drawn around a one-Gaussian model, shifted and
// scaled so that the best transform is far from the identity.
kaldi::FmllrAccs stats_of(std::size_t frames, unsigned seed) {
  const std::vector<float> mean = {0.0f, 0.0f}, var = {1.0f, 1.0f};
  const kaldi::DiagGmm gmm = kaldi::DiagGmm::from_single_gaussian(mean, var);
  kaldi::FmllrAccs accs(2);
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  const std::vector<float> post = {1.0f};
  for (std::size_t t = 0; t < frames; ++t) {
    const std::vector<float> x = {2.0f * normal(gen) + 3.0f, 0.5f * normal(gen) - 1.0f};
    accs.accumulate_from_posteriors(gmm, x, post);
  }
  return accs;
}

TEST(EstimateFmllrTransforms, MinCountAndComposition) {
  kaldi::SpeakerFmllrStats stats(4, 2);
  stats.slots[1] = stats_of(99, 1);   // below the minimum count
  stats.slots[2] = stats_of(400, 2);  // adapted, no earlier transform
  stats.slots[3] = stats_of(400, 2);  // adapted, composed after its earlier transform
  const kaldi::FmllrOptions options{.min_count = 100.0};
  base::MatrixF earlier(2, 3);
  earlier(0, 0) = 2.0f;
  earlier(1, 1) = 1.0f;
  earlier(0, 2) = 0.5f;
  const std::vector<std::optional<base::MatrixF>> current = {std::nullopt, earlier, std::nullopt, earlier};

  const ProgressReporter reporter(ProgressOptions{.quiet = true, .no_terminal = true});
  base::log::CaptureLog log;
  std::vector<std::optional<base::MatrixF>> one;
  {
    const base::ThreadLimit limit(1);
    one = estimate_fmllr_transforms(stats, current, options, reporter);
  }
  ASSERT_EQ(one.size(), 4u);
  EXPECT_FALSE(one[0]);
  EXPECT_FALSE(one[1]);
  ASSERT_TRUE(one[2]);
  ASSERT_TRUE(one[3]);
  const kaldi::FmllrResult w = stats.slots[2]->update(options);
  EXPECT_EQ(*one[2], w.transform);
  EXPECT_EQ(*one[3], kaldi::compose_transforms(w.transform, earlier, true));
  // The estimate undoes the scaling of the first dimension (about 1/2).
  EXPECT_NEAR((*one[2])(0, 0), 0.5f, 0.1f);
  const auto events = log.find("estimated fMLLR transforms");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("speakers"), "4");
  EXPECT_EQ(events[0].field("adapted"), "2");
  EXPECT_EQ(log.find("fmllr solve").size(), 1u);

  const base::ThreadLimit limit(8);
  EXPECT_EQ(estimate_fmllr_transforms(stats, current, options, reporter), one);

  // Speakers estimated one at a time give the same transforms, and results
  // handed in ready are taken as they are (here a marker for speaker 0).
  std::vector<std::optional<std::optional<base::MatrixF>>> ready(4);
  for (std::size_t j = 1; j < 4; ++j) ready[j].emplace(estimate_speaker_fmllr(stats, j, current, options));
  ready[0].emplace(earlier);
  const auto with_ready = estimate_fmllr_transforms(stats, current, options, reporter, &ready);
  ASSERT_TRUE(with_ready[0]);
  EXPECT_EQ(*with_ready[0], earlier);
  for (std::size_t j = 1; j < 4; ++j) EXPECT_EQ(with_ready[j], one[j]) << j;
}

}  // namespace
}  // namespace lumra::align
