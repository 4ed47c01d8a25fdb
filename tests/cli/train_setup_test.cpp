// The configuration `lumra train` builds from its flags, and the stages its
// report lists.
#include "cli/train_setup.h"

#include <gtest/gtest.h>

#include "cli/command.h"

namespace lumra::test {
namespace {

using namespace lumra::cli;

// Builds the command line `lumra train corpus` plus the given flags, so every case shares one
// corpus argument. A parse failure fails the test and shows the parser's text. A default TrainArgs
// is then returned, so the caller's checks still run.
TrainArgs parse(std::vector<std::string> extra) {
  std::vector<std::string> argv{"lumra", "train", "corpus"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  ParseOutcome p = parse_command_line(argv);
  EXPECT_TRUE(p.command) << p.text;
  return p.command ? std::get<TrainArgs>(*p.command) : TrainArgs{};
}

// Each row pairs flags and an utterance count with the chain the report lists. --sat-rounds 0 to 3
// keeps that many SAT stages. --no-tri leaves only mono and pronprob. --no-lda with --no-sat drops
// those two. At a million utterances the default run grows a second pronprob and sat_4.
TEST(TrainSetup, ListedStagesTable) {
  struct Case {
    std::vector<std::string> flags;
    std::size_t utterances;
    std::string stages;
  };
  const std::vector<Case> cases = {
      {{}, 1000, "mono -> tri -> lda -> sat -> sat_2 -> pronprob -> sat_3"},
      {{"--sat-rounds", "1"}, 1000, "mono -> tri -> lda -> sat"},
      {{"--sat-rounds", "0"}, 1000, "mono -> tri -> lda"},
      {{"--sat-rounds", "2"}, 1000, "mono -> tri -> lda -> sat -> sat_2"},
      {{"--sat-rounds", "3"}, 1000, "mono -> tri -> lda -> sat -> sat_2 -> pronprob -> sat_3"},
      {{"--no-tri"}, 1000, "mono -> pronprob"},
      {{"--no-tri", "--no-pron-probs"}, 1000, "mono"},
      {{"--no-lda", "--no-sat"}, 1000, "mono -> tri -> pronprob"},
      {{}, 1000000, "mono -> tri -> lda -> sat -> sat_2 -> pronprob -> sat_3 -> pronprob_2 -> sat_4"},
  };
  for (const auto& c : cases) {
    // Names the flags in a failure message, so a wrong chain shows which row produced it.
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.flags, " ")));
    EXPECT_EQ(app::listed_stages(train_config_from_args(parse(c.flags)), c.utterances), c.stages);
  }
}

// With no flags the parsed config must equal TrainConfig::defaults(). Each flag given then changes
// only its own field, and the schedule stays at default_schedule().
TEST(TrainSetup, ConfigurationPatches) {
  train::TrainConfig c = train_config_from_args(parse({}));
  EXPECT_EQ(c, train::TrainConfig::defaults());

  c = train_config_from_args(parse({"--seed", "42", "--no-position-dependent", "--no-subset", "--no-tri"}));
  EXPECT_EQ(c.seed, 42u);
  EXPECT_FALSE(c.graph.position_dependent);
  EXPECT_FALSE(c.subset);
  EXPECT_EQ(c.stages, (train::Stages{false, false, false, true}));
  EXPECT_EQ(c.schedule, train::default_schedule());
}

}  // namespace
}  // namespace lumra::test
