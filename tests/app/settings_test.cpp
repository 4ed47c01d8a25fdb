// Alignment settings into the pass's options, training settings into the
// configuration.
#include "app/settings.h"

#include <gtest/gtest.h>

namespace lumra::test {
namespace {

using namespace lumra::app;

// Only a beam, retry beam or acoustic scale produces AlignOptions, and then the fields not given
// take 10, 40 and 0.1; for example a beam of 5 alone gives {5, 40, 0.1}.
TEST(AlignSettings, AlignerOptionsOnlyWhenABeamOrScaleIsGiven) {
  struct Case {
    AlignSettings settings;
    std::optional<kaldi::AlignOptions> expected;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      // Silence values alone leave the aligner's defaults to the pass.
      {{.boost_silence = 2.0f, .silence_prob = 0.3f}, std::nullopt},
      {{.acoustic_scale = 0.2f}, kaldi::AlignOptions{.beam = 10, .retry_beam = 40, .acoustic_scale = 0.2f}},
      {{.retry_beam = 60}, kaldi::AlignOptions{.beam = 10, .retry_beam = 60, .acoustic_scale = 0.1f}},
      {{.beam = 5}, kaldi::AlignOptions{.beam = 5, .retry_beam = 40, .acoustic_scale = 0.1f}},
  };
  // The case index is the trace label, so a failure names which entry of the table broke.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].settings.align_options(), cases[i].expected);
  }
}

// Default settings still turn on refinement with a 30 ms maximum shift, while every silence option
// stays unset so the pass keeps its own values.
TEST(AlignSettings, PassOptions) {
  const align::FullPassOptions plain = AlignSettings{}.pass_options();
  ASSERT_TRUE(plain.refine);
  EXPECT_EQ(plain.refine->max_shift_ms, 30u);
  EXPECT_FALSE(plain.silence_prob || plain.initial_silence_prob || plain.final_silence_correction ||
               plain.final_non_silence_correction || plain.boost_silence);

  // Each silence value given is carried over as it is, and refine = false leaves no refinement
  // options at all rather than defaults.
  const align::FullPassOptions given = AlignSettings{.boost_silence = 1.5f,
                                                     .silence_prob = 0.1f,
                                                     .initial_silence_prob = 0.2f,
                                                     .final_silence_correction = 0.3f,
                                                     .final_non_silence_correction = 0.4f,
                                                     .refine = false}
                                           .pass_options();
  EXPECT_FALSE(given.refine);
  EXPECT_EQ(given.boost_silence, 1.5f);
  EXPECT_EQ(given.silence_prob, 0.1f);
  EXPECT_EQ(given.initial_silence_prob, 0.2f);
  EXPECT_EQ(given.final_silence_correction, 0.3f);
  EXPECT_EQ(given.final_non_silence_correction, 0.4f);
}

// The base sets subset to false so the check below shows the settings' default replacing it, while
// seed and schedule show which base fields are kept.
TEST(TrainSettings, PatchTheConfiguration) {
  train::TrainConfig base;
  base.seed = 7;
  base.subset = false;
  // Defaults: the configuration's seed stays, subset and position dependence
  // take the settings' values.
  train::TrainConfig c = configure_training(base, {});
  EXPECT_EQ(c.seed, 7u);
  EXPECT_TRUE(c.subset);
  EXPECT_TRUE(c.graph.position_dependent);
  EXPECT_EQ(c.schedule, base.schedule);

  // no_lda clears only the lda stage and sat_rounds = 1 keeps sat, so with the argument 1000000
  // the listing is "mono -> tri -> sat".
  c = configure_training(
      base, {.seed = 3, .position_dependent = false, .subset = false, .switches = {.no_lda = true}, .sat_rounds = 1});
  EXPECT_EQ(c.seed, 3u);
  EXPECT_FALSE(c.graph.position_dependent);
  EXPECT_FALSE(c.subset);
  EXPECT_EQ(c.stages, (train::Stages{.tri = true, .lda = false, .sat = true, .pron_probs = true}));
  EXPECT_EQ(listed_stages(c, 1000000), "mono -> tri -> sat");
}

}  // namespace
}  // namespace lumra::test
