/*
 * Checks how overrides change a default TrainConfig: capping SAT rounds trims its stage schedule,
 * and stage switches clear stage flags. `keys` turns a schedule into its stage keys, so whole
 * schedules compare as lists of strings.
 */
#include "train/config/overrides.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumra::test {
namespace {

using namespace lumra::train;

// Keys are gathered in schedule order, so the order of stages is part of every comparison.
std::vector<std::string> keys(const TrainConfig& c) {
  std::vector<std::string> out;
  for (const StageSpec& s : c.schedule) out.push_back(s.key());
  return out;
}

// Zero rounds keeps mono, tri and lda; each further round adds its SAT stage, with a pronprob
// stage before it from round 3 on; 99 gives the same as 4, as no more rounds exist.
TEST(ConfigOverrides, SatRoundLimitKeepsEarlyRoundsAndTheirPronProbs) {
  const struct {
    std::uint64_t rounds;
    std::vector<std::string> keys;
  } cases[] = {
      {0, {"mono", "tri", "lda"}},
      {1, {"mono", "tri", "lda", "sat"}},
      {2, {"mono", "tri", "lda", "sat", "sat_2"}},
      {3, {"mono", "tri", "lda", "sat", "sat_2", "pronprob", "sat_3"}},
      {4, {"mono", "tri", "lda", "sat", "sat_2", "pronprob", "sat_3", "pronprob_2", "sat_4"}},
      {99, {"mono", "tri", "lda", "sat", "sat_2", "pronprob", "sat_3", "pronprob_2", "sat_4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rounds);
    TrainConfig config;
    limit_sat_rounds(config, c.rounds);
    EXPECT_EQ(keys(config), c.keys);
  }
}

TEST(ConfigOverrides, StageSwitchesOnlyTurnStagesOff) {
  TrainConfig config;
  // no_tri alone also turns off lda and sat, while pron_probs stays on.
  apply_stage_switches(config, {.no_tri = true});
  EXPECT_EQ(config.stages, (Stages{.tri = false, .lda = false, .sat = false, .pron_probs = true}));

  config = TrainConfig{};
  // A flag already false stays false; switches only clear flags and never set one.
  config.stages.sat = false;
  apply_stage_switches(config, {.no_lda = true, .no_pron_probs = true});
  EXPECT_EQ(config.stages, (Stages{.tri = true, .lda = false, .sat = false, .pron_probs = false}));

  config = TrainConfig{};
  // No switches leaves the default flags.
  apply_stage_switches(config, {});
  EXPECT_EQ(config.stages, Stages{});
}

}  // namespace
}  // namespace lumra::test
