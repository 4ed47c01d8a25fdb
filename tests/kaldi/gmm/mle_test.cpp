/*
 * Tests maximum-likelihood updates: transition probabilities from counts indexed by transition id,
 * single mixtures and whole acoustic models from accumulated statistics, the combined
 * per-iteration update with mixing up, and repeated expectation-maximisation on synthetic data.
 * Statistics are mostly written directly through stats_1d, so the expected parameters follow
 * exactly from occupancy and the first and second moments. Log output is captured with CaptureLog
 * and checked field by field, and fatal messages are compared through fatal_text. The transition
 * model from small_transition_model and mixtures from make_gmm are rebuilt or cloned for each
 * case, because every update changes them in place.
 */
#include "kaldi/gmm/mle.h"

#include <gtest/gtest.h>

#include <cmath>

#include "../fatal_matchers.h"
#include "base/error.h"
#include "base/log.h"
#include "base/parallel.h"
#include "gmm_fixtures.h"
#include "kaldi/hmm/transition.h"

namespace lumra::test {

using namespace lumra::kaldi;

namespace {

// One phone with three emitting states: states 0 and 1 have a self-loop and a
// forward arc (ids 1, 2 and 3, 4), state 2 has a single arc (id 5).
TransitionModel small_transition_model() {
  Topology topo;
  TopologyEntry entry;
  entry.phones = {1};
  // The entry with pdf -1 and no arcs closes the topology after state 2.
  entry.states = {HmmState{0, {{0, 0.5f}, {1, 0.5f}}}, HmmState{1, {{1, 0.5f}, {2, 0.5f}}}, HmmState{2, {{3, 1.0f}}},
                  HmmState{-1, {}}};
  topo.entries.push_back(entry);
  std::int32_t leaves = 0;
  const ContextDependency ctx(1, 0, stub_map_for_phone_sets({{1}}, topo, {false}, leaves));
  return TransitionModel(ctx, topo);
}

TEST(TransitionMleUpdate, WorkedCounts) {
  struct Case {
    const char* name;
    std::vector<double> counts;  // indexed by transition id
    std::vector<float> log_probs;
    const char* frames;
    const char* num_floored;
    const char* num_skipped;
  };
  const float half = std::log(0.5f);
  // In the first case frames = 3 + 1 + 30 + 10 = 44; id 5's 7 counts enter neither the frame total
  // nor the skip count. State 0 has only 4 frames and keeps 0.5 and 0.5, while state 1 becomes
  // 30/40 and 10/40. In the floored case all 1000 frames of state 0 sit on its self-loop, so its
  // forward arc is floored, and state 1, without counts, is the one skipped. With no counts,
  // states 0 and 1 are both skipped.
  const Case cases[] = {
      // State 1 has 4 frames and is skipped; state 2 gets 0.75 and 0.25.
      {"skip and update", {0, 3, 1, 30, 10, 7}, {0, half, half, std::log(0.75f), std::log(0.25f), 0}, "44", "0", "1"},
      // Three normalise-and-floor rounds leave 0.9900009902244413 and the floor.
      {"floored",
       {0, 1000, 0, 0, 0, 0},
       {0, -0.010049335658550262f, -4.605170249938965f, half, half, 0},
       "1000",
       "1",
       "1"},
      {"no counts", {0, 0, 0, 0, 0, 0}, {0, half, half, half, half, 0}, "0", "0", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransitionModel tm = small_transition_model();
    // Ids run from 1 to 5, so every counts vector has 6 entries, index 0 unused.
    ASSERT_EQ(tm.num_transition_ids(), 5u);
    base::log::CaptureLog log;
    const TransitionUpdateResult r = MleUpdate(tm, c.counts);
    EXPECT_EQ(tm.log_probs(), c.log_probs);
    const auto events = log.find("TransitionModel::MleUpdate", base::log::Level::Info);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "lumra_kaldi::hmm::transition");
    EXPECT_EQ(events[0].field("frames"), c.frames);
    EXPECT_EQ(events[0].field("num_floored"), c.num_floored);
    EXPECT_EQ(events[0].field("num_skipped"), c.num_skipped);
    EXPECT_EQ(events[0].field("num_transition_states"), "3");
    EXPECT_EQ(r.count, std::stod(c.frames));
    if (r.count == 0) {
      // Zero frames still log a per-frame objective of 0.
      EXPECT_EQ(events[0].field("objf_per_frame"), "0");
    }
    // The non-self-loop probabilities follow the new self-loop probabilities.
    for (std::uint32_t s = 1; s <= 2; ++s) {
      // self_loop_of(s) gives the self-loop id of transition state s; the forward log probability
      // must equal log(1 - p) exactly in float.
      const float p = std::exp(tm.log_probs()[*tm.self_loop_of(s)]);
      EXPECT_EQ(tm.non_self_loop_log_prob(s), std::log(1.0f - p));
    }
  }
  // Objective change of the first case: 30 ln(0.75 / 0.5) + 10 ln(0.25 / 0.5).
  TransitionModel tm = small_transition_model();
  const TransitionUpdateResult r = MleUpdate(tm, std::vector<double>{0, 3, 1, 30, 10, 7});
  // 30 ln 1.5 - 10 ln 2 ≈ 12.164 - 6.931 = 5.232; the skipped state 0 adds nothing.
  EXPECT_NEAR(r.objf_change, 30 * std::log(1.5) + 10 * std::log(0.5), 1e-6);
}

TEST(TransitionMleUpdate, CountsMustBeIndexedById) {
  TransitionModel tm = small_transition_model();
  // Counts need one more entry than the 5 transition ids; left is the size given.
  EXPECT_EQ(fatal_text([&] { MleUpdate(tm, std::vector<double>(5, 1.0)); }),
            "stats must be indexed by transition id (left: 5, right: 6)");
}

// Statistics of one-dimensional data with the given occupancy, mean and variance
// per component.
AccumDiagGmm stats_1d(const std::vector<double>& occ, const std::vector<double>& mean, const std::vector<double>& var) {
  // Writes the raw sums occ, occ·mean and occ·(var + mean²), so an exact update recovers mean and
  // var; e.g. occ 30, mean -2, var 0.5 gives 30, -60 and 135.
  AccumDiagGmm acc(occ.size(), 1, kGmmAll);
  for (std::size_t i = 0; i < occ.size(); ++i) {
    acc.occupancy[i] = occ[i];
    acc.mean_accumulator(i, 0) = occ[i] * mean[i];
    acc.variance_accumulator(i, 0) = occ[i] * (var[i] + mean[i] * mean[i]);
  }
  return acc;
}

TEST(MleDiagGmmUpdate, UpdatesFromStatistics) {
  DiagGmm gmm = make_gmm({0.5f, 0.5f}, {{0.0f}, {1.0f}}, {{1.0f}, {1.0f}});
  const AccumDiagGmm acc = stats_1d({30, 90}, {-2.0, 3.0}, {0.5, 4.0});
  const MleGmmUpdateResult r = mle_diag_gmm_update(acc, gmm, MleDiagGmmOptions{});
  // Weights become occupancy shares, 30/120 and 90/120.
  EXPECT_EQ(gmm.weights, (std::vector<float>{0.25f, 0.75f}));
  const base::MatrixF m = gmm.means(), v = gmm.variances();
  EXPECT_FLOAT_EQ(m(0, 0), -2.0f);
  EXPECT_FLOAT_EQ(m(1, 0), 3.0f);
  EXPECT_FLOAT_EQ(v(0, 0), 0.5f);
  EXPECT_FLOAT_EQ(v(1, 0), 4.0f);
  EXPECT_EQ(r.occupancy, 120.0);
  EXPECT_GT(r.objf_change, 0.0);
  // Both occupancies are large and both variances are far above the floor, so nothing is floored
  // or removed.
  EXPECT_EQ(r.elements_floored + r.gaussians_floored + r.gaussians_removed, 0u);
  // The objective at the new parameters is the expected log-likelihood of the
  // data: sum over components of occ * (ln w - 0.5 ln(2 pi var) - 0.5).
  double expected = 0.0;
  const double occ[] = {30, 90}, w[] = {0.25, 0.75}, var[] = {0.5, 4.0};
  // For these values: 30·(ln 0.25 - 0.5 ln π - 0.5) ≈ -73.76 and 90·(ln 0.75 - 0.5 ln 8π - 0.5) ≈
  // -215.98, about -289.7 in total.
  for (int i = 0; i < 2; ++i) expected += occ[i] * (std::log(w[i]) - 0.5 * std::log(2 * M_PI * var[i]) - 0.5);
  EXPECT_NEAR(mle_objective(gmm, acc), expected, 1e-4 * std::abs(expected));
}

TEST(MleDiagGmmUpdate, LowCountComponents) {
  struct Case {
    const char* name;
    std::vector<double> occ;
    bool remove;
    std::size_t removed;
    std::size_t kept_events;
    const char* last_gaussian;
    std::vector<float> weights;
  };
  // With default options an occupancy of 10 or less is low. Removed components drop out and the
  // remaining weights renormalise over the kept occupancy (30/70, 40/70). When all are low and
  // removal is on, one component survives with weight 1 and its event is flagged last_gaussian
  // true; with removal off all three stay, each logged, and weights are still occ/6.
  const Case cases[] = {
      // Occupancy equal to the minimum is low (the test is strict).
      {"exactly at minimum", {10, 30, 40}, true, 1, 0, "", {3 / 7.0f, 4 / 7.0f}},
      {"all low, removal on", {1, 2, 3}, true, 2, 1, "true", {1.0f}},
      {"all low, removal off", {1, 2, 3}, false, 0, 3, "false", {1 / 6.0f, 2 / 6.0f, 3 / 6.0f}},
      // A share not above the minimum weight is low as well (30 of 2e7 + 30).
      {"tiny share is low", {30, 1e7, 1e7}, true, 1, 0, "", {0.5f, 0.5f}},
      // An infinite occupancy gives the shares 0, 0 and NaN: all are low, and a
      // kept one gets the floor weight, not NaN.
      {"NaN share, removal off", {20, 30, INFINITY}, false, 0, 3, "false", {1e-5f, 1e-5f, 1e-5f}},
      {"NaN share, removal on", {20, 30, INFINITY}, true, 2, 1, "true", {1.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagGmm gmm = make_gmm({0.2f, 0.3f, 0.5f}, {{0.0f}, {1.0f}, {2.0f}}, {{1.0f}, {1.5f}, {2.0f}});
    const DiagGmm old = gmm;
    // Data means 5, 6 and 7 lie far from the old 0, 1 and 2, so an unchanged mean shows the
    // component was not updated.
    const AccumDiagGmm acc = stats_1d(c.occ, {5.0, 6.0, 7.0}, {1.0, 1.0, 1.0});
    MleDiagGmmOptions opts;
    opts.remove_low_count_gaussians = c.remove;
    base::log::CaptureLog log;
    const MleGmmUpdateResult r = mle_diag_gmm_update(acc, gmm, opts);
    EXPECT_EQ(r.gaussians_removed, c.removed);
    EXPECT_EQ(log.find("too little data - removing Gaussian", base::log::Level::Debug).size(), c.removed);
    const auto kept = log.find("Gaussian has too little data but is not being removed", base::log::Level::Debug);
    ASSERT_EQ(kept.size(), c.kept_events);
    for (const auto& e : kept) {
      EXPECT_EQ(e.field("last_gaussian"), c.last_gaussian);
      EXPECT_EQ(e.target, "lumra_kaldi::gmm::mle");
    }
    if (!c.weights.empty()) {
      ASSERT_EQ(gmm.weights.size(), c.weights.size());
      for (std::size_t i = 0; i < c.weights.size(); ++i) EXPECT_FLOAT_EQ(gmm.weights[i], c.weights[i]);
    }
    // Only the removal-off cases keep all three components.
    if (c.removed == 0 && c.kept_events == 3) {
      // Kept low-count components keep their old means and variances.
      const base::MatrixF m = gmm.means(), om = old.means();
      for (std::size_t i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(m(i, 0), om(i, 0));
    }
  }
}

TEST(MleDiagGmmUpdate, VarianceFloor) {
  DiagGmm gmm = make_gmm({1.0f}, {{0.0f, 0.0f, 0.0f}}, {{1.0f, 1.0f, 1.0f}});
  AccumDiagGmm acc(1, 3, kGmmAll);
  // Dimensions 0 and 2 get variance 0.0004, below the floor the expectations show as 0.001;
  // dimension 1 stays at 0.5.
  const double occ = 100.0, mean[] = {1.0, 2.0, 3.0}, var[] = {0.0004, 0.5, 0.0004};
  acc.occupancy[0] = occ;
  for (std::size_t d = 0; d < 3; ++d) {
    acc.mean_accumulator(0, d) = occ * mean[d];
    acc.variance_accumulator(0, d) = occ * (var[d] + mean[d] * mean[d]);
  }
  base::log::CaptureLog log;
  const MleGmmUpdateResult r = mle_diag_gmm_update(acc, gmm, {});
  // Elements and Gaussians are counted separately: two elements, both in the one Gaussian.
  EXPECT_EQ(r.elements_floored, 2u);
  EXPECT_EQ(r.gaussians_floored, 1u);
  const base::MatrixF v = gmm.variances();
  EXPECT_FLOAT_EQ(v(0, 0), 0.001f);
  EXPECT_FLOAT_EQ(v(0, 1), 0.5f);
  EXPECT_FLOAT_EQ(v(0, 2), 0.001f);
  // The per-mixture report is at Debug; the model-level update reports its totals at Info.
  const auto e = log.find("variance elements floored", base::log::Level::Debug);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].field("elements_floored"), "2");
  EXPECT_EQ(e[0].field("gauss_floored"), "1");
}

TEST(MleDiagGmmUpdate, Errors) {
  DiagGmm gmm = make_gmm({0.5f, 0.5f}, {{0.0f}, {1.0f}}, {{1.0f}, {1.0f}});
  // Checked in turn: accumulator flags (means alone are refused), component count, then dimension;
  // left is the accumulator's value.
  EXPECT_EQ(fatal_text([&] { mle_diag_gmm_update(AccumDiagGmm(2, 1, kGmmMeans), gmm, {}); }),
            "flags in argument do not match the active accumulators");
  EXPECT_EQ(fatal_text([&] { mle_diag_gmm_update(AccumDiagGmm(3, 1, kGmmAll), gmm, {}); }),
            "mle_diag_gmm_update: component count mismatch (left: 3, right: 2)");
  EXPECT_EQ(fatal_text([&] { mle_diag_gmm_update(AccumDiagGmm(2, 2, kGmmAll), gmm, {}); }),
            "mle_diag_gmm_update: dimension mismatch (left: 2, right: 1)");
  // Statistics that give a NaN variance are refused when written back.
  AccumDiagGmm nan_stats = stats_1d({20, 20}, {1, 1}, {1, 1});
  // A NaN second moment for component 1 reaches the write-back, whose message names row 1, column
  // 0; only its prefix is compared.
  nan_stats.variance_accumulator(1, 0) = NAN;
  EXPECT_EQ(fatal_text([&] { mle_diag_gmm_update(nan_stats, gmm, {}); }).rfind("variance must be positive at (1,0)", 0),
            0u);

  // The objective refuses statistics of another shape instead of reading past them.
  EXPECT_EQ(fatal_text([&] { mle_objective(gmm, AccumDiagGmm(3, 1, kGmmAll)); }),
            "mle_objective: component count mismatch (left: 3, right: 2)");
  EXPECT_EQ(fatal_text([&] { mle_objective(gmm, AccumDiagGmm(2, 4, kGmmAll)); }),
            "mle_objective: dimension mismatch (left: 4, right: 1)");
  // With only weight statistics active the objective is 0 and the dimension mismatch is not
  // reported.
  EXPECT_EQ(mle_objective(gmm, AccumDiagGmm(2, 4, kGmmWeights)), 0.0);

  const AmDiagGmm am = AmDiagGmm::from_gmms(std::vector<DiagGmm>{gmm, gmm});
  AmDiagGmm am3 = AmDiagGmm::from_gmms(std::vector<DiagGmm>{gmm, gmm, gmm});
  const AccumAmDiagGmm accs(am, kGmmAll);
  EXPECT_EQ(fatal_text([&] { mle_am_diag_gmm_update(accs, am3, {}); }),
            "mle_am_diag_gmm_update: accumulator/model pdf count mismatch (left: 2, right: 3)");
}

TEST(MleAmDiagGmmUpdate, LogsTotals) {
  const DiagGmm g = make_gmm({0.5f, 0.5f}, {{0.0f}, {1.0f}}, {{1.0f}, {1.0f}});
  AmDiagGmm am = AmDiagGmm::from_gmms(std::vector<DiagGmm>{g, g});
  AccumAmDiagGmm accs(am, kGmmAll);
  accs.accums[0] = stats_1d({5, 50}, {0, 1}, {1, 1});
  // pdf 0's first component (occupancy 5) is low; pdf 1's first has variance 0.0002, which is
  // floored.
  accs.accums[1] = stats_1d({50, 50}, {0, 1}, {0.0002, 1});
  for (bool remove : {true, false}) {
    SCOPED_TRACE(remove);
    AmDiagGmm model = am.clone();
    const auto before = model.version();
    base::log::CaptureLog log;
    MleDiagGmmOptions opts;
    opts.remove_low_count_gaussians = remove;
    const MleGmmUpdateResult r = mle_am_diag_gmm_update(accs, model, opts);
    EXPECT_NE(model.version(), before);
    // 5 + 50 + 50 + 50 = 155 whether or not removal is on.
    EXPECT_EQ(r.occupancy, 155.0);
    const auto floored = log.find("variance elements floored", base::log::Level::Info);
    ASSERT_EQ(floored.size(), 1u);
    EXPECT_EQ(floored[0].field("elements_floored"), "1");
    EXPECT_EQ(floored[0].field("gaussians_floored"), "1");
    // Counted after the update: 4 Gaussians, less the one removed when removal is on.
    EXPECT_EQ(floored[0].field("num_gauss"), remove ? "3" : "4");
    const auto removed = log.find("removed Gaussians due to low counts", base::log::Level::Info);
    ASSERT_EQ(removed.size(), remove ? 1u : 0u);
    if (remove) {
      EXPECT_EQ(removed[0].field("removed"), "1");
      EXPECT_EQ(removed[0].field("min_gaussian_occupancy"), "10");
    }
  }
}

TEST(MleUpdateModel, DefaultsAreThoseOfTheStageUpdate) {
  // The per-iteration update of the default monophone, triphone and LDA+MLLT
  // stages: no target until the stage sets one, occupancy 10, power 0.25,
  // perturbation 0.01, minimum count 20, low-count Gaussians removed.
  const MleUpdateOptions o;
  // A target of 0 means no mixing up.
  EXPECT_EQ(o.target_components, 0u);
  EXPECT_EQ(o.min_gaussian_occupancy, 10.0);
  EXPECT_EQ(o.power, 0.25f);
  EXPECT_EQ(o.perturb_factor, 0.01f);
  EXPECT_EQ(o.min_count, 20.0f);
  EXPECT_TRUE(o.remove_low_count_gaussians);
}

TEST(MleUpdateModel, TransitionsMixturesAndMixingUp) {
  const TransitionModel initial_tm = small_transition_model();
  const DiagGmm one = make_gmm({1.0f}, {{0.0f}}, {{1.0f}});
  const AmDiagGmm initial_am = AmDiagGmm::from_gmms(std::vector<DiagGmm>(3, one));
  // 400, 100 and 200 frames for pdfs 0, 1 and 2.
  AccumAmDiagGmm accs(initial_am, kGmmAll);
  base::Xoshiro256pp data = base::Xoshiro256pp::from_seed(9);
  const std::size_t frames_of[] = {400, 100, 200};
  for (std::uint32_t pdf = 0; pdf < 3; ++pdf)
    for (std::size_t f = 0; f < frames_of[pdf]; ++f) {
      // Frames for each pdf scatter around the pdf index with standard deviation 0.5, so pdf 2's
      // mean lands near 2.
      const float x[] = {static_cast<float>(pdf + 0.5 * data.normal())};
      accs.accumulate_for_gmm(initial_am, x, pdf, 1.0f);
    }
  // State 0: 300/400 = 0.75; state 1: 60/100 and 40/100, ratios 1.2 and 0.8 against 0.5. The 500
  // frames of ids 1 to 4 divide the objective; id 5's 200 stay out, as in WorkedCounts.
  const std::vector<double> counts = {0, 300, 100, 60, 40, 200};

  for (std::size_t target : {0u, 6u}) {
    SCOPED_TRACE(target);
    TransitionModel tm = initial_tm.clone();
    AmDiagGmm am = initial_am.clone();
    base::Xoshiro256pp rng = base::Xoshiro256pp::from_seed(1);
    MleUpdateOptions opts;
    opts.target_components = target;
    // Power 1 makes shares proportional: 6·400/700 ≈ 3.43, 6·100/700 ≈ 0.86 and 6·200/700 ≈ 1.71
    // give 3, 1 and 2.
    opts.power = 1.0f;
    base::log::CaptureLog log;
    const MleUpdateStats stats = mle_update_model(accs, counts, tm, am, opts, rng);
    EXPECT_FLOAT_EQ(tm.log_probs()[1], std::log(0.75f));
    EXPECT_NEAR(stats.transition_objf_change_per_frame,
                (300 * std::log(1.5) + 100 * std::log(0.5) + 60 * std::log(1.2) + 40 * std::log(0.8)) / 500, 1e-6);
    EXPECT_GT(stats.gmm_objf_change_per_frame, 0.0);
    EXPECT_EQ(log.find("variance elements floored", base::log::Level::Info).size(), 1u);
    EXPECT_EQ(log.find("split states").size(), target > 0 ? 1u : 0u);
    // Shares of 6 Gaussians for occupancies 400, 100, 200 are 3, 1 and 2.
    const std::vector<std::size_t> sizes =
        target > 0 ? std::vector<std::size_t>{3, 1, 2} : std::vector<std::size_t>{1, 1, 1};
    for (std::size_t p = 0; p < 3; ++p) EXPECT_EQ(am.get_pdf(p).num_gauss(), sizes[p]);
    EXPECT_EQ(stats.num_gauss, target > 0 ? 6u : 3u);
    EXPECT_NEAR(am.get_pdf(2).means()(0, 0), 2.0, 0.1);
  }

  // The pdf-count check comes after the transition update, which stays applied.
  TransitionModel tm = initial_tm.clone();
  AmDiagGmm two = AmDiagGmm::from_gmms(std::vector<DiagGmm>(2, one));
  base::Xoshiro256pp rng = base::Xoshiro256pp::from_seed(1);
  // The transitions are updated before the pdf mismatch is found, so tm already holds 0.75 after
  // the fatal error.
  EXPECT_EQ(fatal_text([&] { mle_update_model(accs, counts, tm, two, {}, rng); }),
            "mle_am_diag_gmm_update: accumulator/model pdf count mismatch (left: 3, right: 2)");
  EXPECT_FLOAT_EQ(tm.log_probs()[1], std::log(0.75f));
}

// Expectation-maximisation on data drawn from a known mixture: the
// log-likelihood per frame never decreases and the estimates reach the truth.
TEST(MleDiagGmmUpdate, EmConvergesOnKnownMixture) {
  const std::vector<float> true_w = {0.2f, 0.5f, 0.3f};
  const std::vector<std::vector<float>> true_m = {{-4.0f, 0.0f, 2.0f}, {0.0f, 3.0f, -1.0f}, {4.0f, -2.0f, 0.5f}};
  const std::vector<std::vector<float>> true_v = {{1.0f, 0.5f, 2.0f}, {0.8f, 1.5f, 1.0f}, {2.0f, 1.0f, 0.3f}};
  const std::size_t frames_n = 40000, dim = 3;
  base::Xoshiro256pp rng = base::Xoshiro256pp::from_seed(2024);
  base::MatrixF frames(frames_n, dim);
  for (std::size_t f = 0; f < frames_n; ++f) {
    const double u = rng.uniform();
    // Cumulative bounds 0.2 and 0.7 choose components 0, 1 and 2 with probabilities 0.2, 0.5 and
    // 0.3.
    const std::size_t k = u < 0.2 ? 0 : (u < 0.7 ? 1 : 2);
    for (std::size_t d = 0; d < dim; ++d)
      frames(f, d) = static_cast<float>(true_m[k][d] + std::sqrt(true_v[k][d]) * rng.normal());
  }

  // Start away from the truth: equal weights, shifted means, wide variances.
  AmDiagGmm am = AmDiagGmm::from_gmms(std::vector<DiagGmm>{
      make_gmm({1 / 3.0f, 1 / 3.0f, 1 / 3.0f}, {{-2.5f, 1.0f, 1.0f}, {1.0f, 1.5f, 0.0f}, {2.5f, -0.5f, -0.5f}},
               {{4.0f, 4.0f, 4.0f}, {4.0f, 4.0f, 4.0f}, {4.0f, 4.0f, 4.0f}})});

  std::vector<double> ll_per_frame;
  for (int iter = 0; iter < 60; ++iter) {
    // Each chunk of up to 4096 frames fills its own accumulator against the current am, and the
    // reducer adds them, so the sums match a single pass up to floating-point order.
    const AccumAmDiagGmm accs = *base::map_reduce_chunks<AccumAmDiagGmm>(
        frames_n, 4096,
        [&](std::size_t b, std::size_t e) {
          AccumAmDiagGmm acc(am, kGmmAll);
          for (std::size_t f = b; f < e; ++f) acc.accumulate_for_gmm(am, frames.row(f), 0, 1.0f);
          return acc;
        },
        [](AccumAmDiagGmm& acc, AccumAmDiagGmm&& next) { acc.add(next); });
    // This is the likelihood under the model before this iteration's update, since accumulation
    // comes first.
    ll_per_frame.push_back(accs.total_log_like / accs.total_frames);
    const MleGmmUpdateResult r = mle_am_diag_gmm_update(accs, am, {});
    // An update must not lower the objective on its own statistics, within a tolerance scaled by
    // the frame count.
    EXPECT_GE(r.objf_change, -1e-6 * frames_n) << iter;
  }
  for (std::size_t i = 1; i < ll_per_frame.size(); ++i)
    EXPECT_GE(ll_per_frame[i], ll_per_frame[i - 1] - 1e-6) << "iteration " << i;
  // Across the whole run the gain must exceed 0.5 nats per frame.
  EXPECT_GT(ll_per_frame.back(), ll_per_frame.front() + 0.5);

  const DiagGmm& est = am.get_pdf(0);
  ASSERT_EQ(est.num_gauss(), 3u);
  const base::MatrixF m = est.means(), v = est.variances();
  for (std::size_t k = 0; k < 3; ++k) {
    // Component order is kept through the updates, and each starting mean lies nearest its true
    // counterpart, so estimates are compared index by index.
    EXPECT_NEAR(est.weights[k], true_w[k], 0.01) << k;
    for (std::size_t d = 0; d < dim; ++d) {
      EXPECT_NEAR(m(k, d), true_m[k][d], 0.05) << k << "," << d;
      EXPECT_NEAR(v(k, d), true_v[k][d], 0.06 * true_v[k][d]) << k << "," << d;
    }
  }
}

}  // namespace
}  // namespace lumra::test
