/*
 * Checks that a training configuration built with defaults carries a fixed set of values, and
 * covers the stage schedule and the helpers that pick realignment iterations. Records are compared
 * whole against aggregates with designated initializers, so a changed default in any field fails a
 * test. The schedule tests tie each stage spec to the string key from key(), including the rule
 * for round suffixes. Worked cases for the three realignment helpers pin their exact iteration
 * lists, edges included.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "train/config/stage_spec.h"
#include "train/config/train_config.h"

namespace lumra::test {

using namespace lumra::train;

namespace {

using Iters = std::vector<std::uint64_t>;

// Top-level scalars plus the stage flags, the schedule length and the delta options; section
// records are compared field by field in the next test.
TEST(TrainConfigDefault, TopLevelKeys) {
  const TrainConfig c = TrainConfig::defaults();
  EXPECT_EQ(c.seed, 0u);
  EXPECT_EQ(c.num_sil_states, 5u);
  EXPECT_EQ(c.num_nonsil_states, 3u);
  EXPECT_TRUE(c.graph.position_dependent);
  EXPECT_TRUE(c.subset);
  EXPECT_EQ(c.batch_utts, 64u);
  EXPECT_EQ(c.chunk_frames, 1200000u);
  // All four optional stages are switched on by default.
  EXPECT_EQ(c.stages, (Stages{.tri = true, .lda = true, .sat = true, .pron_probs = true}));
  // Nine entries, the same count as the list spelled out in StageSchedule.DefaultEntriesAndKeys.
  EXPECT_EQ(c.schedule.size(), 9u);
  EXPECT_EQ(c.deltas, (kaldi::DeltaOptions{.order = 2, .window = 2}));
}

// Every field spelled out, so a changed default anywhere shows up here.
TEST(TrainConfigDefault, SectionRecords) {
  // Default construction is used here, while the test above goes through defaults().
  const TrainConfig c;
  EXPECT_EQ(c.mono, (MonoConfig{.num_iterations = 40,
                                .initial_gaussians = 135,
                                .max_gaussians = 1000,
                                .power = 0.25f,
                                .boost_silence = 1.25f,
                                .initial_beam = 6.0f,
                                .min_gaussian_occupancy = 3.0,
                                .subset = 2000}));
  EXPECT_EQ(c.tri, (TriConfig{.num_iterations = 35,
                              .num_leaves = 1000,
                              .max_gaussians = 10000,
                              .cluster_threshold = -1.0,
                              .boost_silence = 1.25f,
                              .power = 0.25f,
                              .subset = 5000,
                              .tree_thresh = 300.0,
                              .tree_var_floor = 0.01}));
  // mllt_iterations here and fmllr_iterations in the SAT record hold the same list, {2, 4, 6, 12}.
  EXPECT_EQ(c.lda, (LdaConfig{.num_iterations = 35,
                              .num_leaves = 2500,
                              .max_gaussians = 15000,
                              .lda_dimension = 40,
                              .splice_left = 3,
                              .splice_right = 3,
                              .random_prune = 4.0,
                              .boost_silence = 1.0f,
                              .power = 0.25f,
                              .subset = 10000,
                              .mllt_iterations = {2, 4, 6, 12},
                              .tree_thresh = 300.0,
                              .cluster_threshold = -1.0,
                              .tree_var_floor = 0.01}));
  // fmllr is a nested record, so its update type, minimum count and iteration count are compared
  // as part of the SAT record.
  EXPECT_EQ(c.sat,
            (SatConfig{.num_iterations = 35,
                       .num_leaves = 2500,
                       .max_gaussians = 15000,
                       .power = 0.2f,
                       .boost_silence = 1.0f,
                       .subset = 10000,
                       .fmllr_iterations = {2, 4, 6, 12},
                       .quick = false,
                       .fmllr = {.update_type = kaldi::FmllrUpdateType::Full, .min_count = 500.0, .num_iters = 40},
                       .silence_weight = 0.0f,
                       .tree_thresh = 300.0,
                       .cluster_threshold = -1.0,
                       .tree_var_floor = 0.01}));
}

TEST(TrainConfigDefault, OptionRecords) {
  const TrainConfig c;
  EXPECT_EQ(c.mfcc, (kaldi::MfccOptions{.sample_rate = 16000,
                                        .frame_length_ms = 25.0f,
                                        .frame_shift_ms = 10.0f,
                                        .dither = 0.0f,
                                        .preemph = 0.97f,
                                        .remove_dc_offset = true,
                                        .window = kaldi::WindowType::Povey,
                                        .round_to_power_of_two = true,
                                        .snip_edges = false,
                                        .num_mel_bins = 23,
                                        .low_freq = 20.0f,
                                        .high_freq = 7800.0f,
                                        .num_ceps = 13,
                                        .use_energy = false,
                                        .energy_floor = 0.0f,
                                        .raw_energy = false,
                                        .cepstral_lifter = 22.0f,
                                        .htk_compat = false,
                                        .vtln_warp = 1.0f,
                                        .blackman_coeff = 0.42f,
                                        .vtln_low = 100.0f,
                                        .vtln_high = -500.0f}));
  EXPECT_EQ(c.graph, (kaldi::GraphOptions{.transition_scale = 1.0f,
                                          .self_loop_scale = 0.1f,
                                          .silence_phone = 1,
                                          .silence_prob = 0.2f,
                                          .initial_silence_prob = 0.5f,
                                          .final_silence_correction = 1.0f,
                                          .final_non_silence_correction = 1.0f,
                                          .position_dependent = true}));
  // max_active is the largest value a 64-bit unsigned integer can hold.
  EXPECT_EQ(c.align, (kaldi::AlignOptions{.beam = 10.0f,
                                          .retry_beam = 40.0f,
                                          .acoustic_scale = 0.1f,
                                          .max_active = 18446744073709551615ULL,
                                          .min_active = 20,
                                          .beam_delta = 0.5f}));
  // Enumeration indices are stored in model files.
  EXPECT_EQ(static_cast<int>(kaldi::WindowType::Povey), 2);
  // Sine and None are pinned as well, so adding or reordering enumerators before them shifts a
  // checked value.
  EXPECT_EQ(static_cast<int>(kaldi::WindowType::Sine), 5);
  EXPECT_EQ(static_cast<int>(kaldi::FmllrUpdateType::None), 3);
}

// Two calls to defaults() must give equal but separate objects: clearing or shrinking the vectors
// of one copy must leave the other unchanged, and the two must then compare unequal.
TEST(TrainConfigDefault, IndependentValues) {
  TrainConfig a = TrainConfig::defaults();
  const TrainConfig b = TrainConfig::defaults();
  EXPECT_EQ(a, b);
  a.schedule.pop_back();
  a.lda.mllt_iterations.clear();
  EXPECT_EQ(b.schedule.size(), 9u);
  EXPECT_EQ(b.lda.mllt_iterations, (Iters{2, 4, 6, 12}));
  EXPECT_NE(a, b);
}

TEST(StageSchedule, DefaultEntriesAndKeys) {
  using S = StageSpec;
  // Each Sat entry starts with its round, 1 to 4, and the last Sat and second PronProbs entries
  // differ from the rest in their boolean flags.
  const std::vector<StageSpec> expected = {
      S::Mono{10000},
      S::Tri{20000, 2000, 10000},
      S::Lda{20000, 2500, 15000},
      S::Sat{1, 20000, 2500, 15000, 35, false, false},
      S::Sat{2, 50000, 4200, 40000, 35, false, false},
      S::PronProbs{1, 50000, false},
      S::Sat{3, 150000, 5000, 100000, 35, false, false},
      S::PronProbs{2, 150000, true},
      S::Sat{4, 0, 7000, 150000, 20, true, true},
  };
  // TrainConfig{} must yield this exact sequence, in this order.
  const auto schedule = TrainConfig{}.schedule;
  EXPECT_EQ(schedule, expected);

  std::vector<std::string> keys;
  for (const auto& s : schedule) keys.push_back(s.key());
  // Round 1 gives the bare name, so the first Sat is "sat" and the second is "sat_2". PronProbs
  // rounds 1 and 2 give "pronprob" and "pronprob_2".
  EXPECT_EQ(keys, (std::vector<std::string>{"mono", "tri", "lda", "sat", "sat_2", "pronprob", "sat_3", "pronprob_2",
                                            "sat_4"}));
  // The final Sat entry is built with 0 in its subset position, and subset() must return that 0.
  EXPECT_EQ(schedule.back().subset(), 0u);
  // Index 7 is the second PronProbs entry.
  EXPECT_EQ(schedule[7].kind(), S::Kind::PronProbs);
  // kStageKindNames is indexed by the integer value of Kind, and entry 3 is the first Sat stage.
  EXPECT_EQ(kStageKindNames[static_cast<int>(schedule[3].kind())], "Sat");
}

TEST(StageSchedule, KeyRounds) {
  using S = StageSpec;
  // A table of specs paired with the key each must produce. Designated initializers set one field
  // and leave the rest at their defaults.
  const struct {
    StageSpec spec;
    const char* key;
  } cases[] = {
      {S::Sat{.round = 0}, "sat"},
      {S::Sat{.round = 1}, "sat"},
      {S::Sat{.round = 10}, "sat_10"},
      {S::PronProbs{.round = 0}, "pronprob"},
      {S::PronProbs{.round = 1}, "pronprob"},
      {S::PronProbs{.round = 3}, "pronprob_3"},
      {S::Tri{.subset = 5}, "tri"},
      {S::Lda{}, "lda"},
      {S::Mono{}, "mono"},
  };
  // Rounds 0 and 1 both give the bare stage name, and any higher round appends "_" plus the round.
  // Tri's subset has no effect on its key.
  for (const auto& c : cases) EXPECT_EQ(c.spec.key(), c.key);
}

TEST(StageSchedule, WorkedRealignmentSchedules) {
  // The gaps grow with the iteration: for 40, steps of 1 up to 10, then 2 up to 20, then 3 up to
  // 38.
  EXPECT_EQ(mono_realign_iterations(40),
            (Iters{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 14, 16, 18, 20, 23, 26, 29, 32, 35, 38}));
  EXPECT_EQ(mono_realign_iterations(35), (Iters{0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 19, 22, 25, 28, 31, 34}));
  EXPECT_EQ(mono_realign_iterations(10), (Iters{0, 1, 2, 4, 7}));
  EXPECT_EQ(mono_realign_iterations(5), (Iters{0, 1, 4}));
  EXPECT_EQ(mono_realign_iterations(4), (Iters{0, 1}));
  // Counts below 4 realign only at iteration 0.
  for (std::uint64_t n : {0, 1, 2, 3}) EXPECT_EQ(mono_realign_iterations(n), (Iters{0})) << n;

  // Multiples of 10 from 10 up that are strictly below the count. For 40 this gives 10, 20, 30,
  // and 40 only appears once the count is 41. A count of 10 or less gives an empty list.
  EXPECT_EQ(realign_iterations(35), (Iters{10, 20, 30}));
  EXPECT_EQ(realign_iterations(40), (Iters{10, 20, 30}));
  EXPECT_EQ(realign_iterations(41), (Iters{10, 20, 30, 40}));
  EXPECT_EQ(realign_iterations(20), (Iters{10}));
  EXPECT_EQ(realign_iterations(10), Iters{});
  EXPECT_EQ(realign_iterations(0), Iters{});

  // With the flag set, counts of 20 and 12 both give {10, 15}. Without it, a count of 35 gives the
  // same list as realign_iterations(35).
  EXPECT_EQ(sat_realign_iterations(20, true), (Iters{10, 15}));
  EXPECT_EQ(sat_realign_iterations(12, true), (Iters{10, 15}));
  EXPECT_EQ(sat_realign_iterations(35, false), (Iters{10, 20, 30}));
}

}  // namespace
}  // namespace lumra::test
