#include "console/eta.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <tuple>

#include "../../../support/paths.h"
#include "../../../support/temp_dir.h"
#include "../../../support/timeline_replay.h"
#include "align/progress.h"
#include "base/rng.h"
#include "train/pipeline/plan.h"
#include "train/pipeline/progress/support.h"

namespace lumra::test {
namespace {

using namespace lumra::align;
using namespace lumra::train;
using namespace lumra::console;

using TimePoint = RunStep::TimePoint;
const TimePoint kT0 = TimePoint{} + std::chrono::hours(1);

TimePoint at(double seconds) {
  return kT0 + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

RunStep step(std::string stage, std::string name, std::uint64_t units, std::uint64_t done = 0,
             std::optional<double> started = {}, std::optional<double> ended = {}, std::uint64_t gaussians = 0,
             bool variant = false) {
  RunStep s{std::move(stage), std::move(name), units, gaussians, variant, done, std::nullopt, std::nullopt};
  if (started) s.started = at(*started);
  if (ended) s.ended = at(*ended);
  return s;
}

TEST(ProgressEta, PriorTables) {
  EXPECT_EQ(kEtaPriors.size(), 50u);
  EXPECT_EQ(kEtaPriorsGpu.size(), 49u);
  const struct {
    EtaPriorTable table;
    const char* key;
    const char* step;
    std::optional<double> cost;
  } cases[] = {
      {kEtaPriors, "mono", "accumulate", 1.0},
      {kEtaPriors, "sat_4", "align", 91.439},               // sat_4 uses the sat_3 rows
      {kEtaPriors, "pronprob_2", "align", 85.382},          // pronprob_2 the pronprob rows
      {kEtaPriorsGpu, "sat_3", "two-feats stats", 19.466},  // no sat_3 row on GPU: the sat row
      {kEtaPriors, "sat_3", "two-feats stats", 42.903},
      {kEtaPriorsGpu, "features", "mfcc", 20.841},
      {kEtaPriors, "sat_x", "align", std::nullopt},  // "_x" is no round number
      {kEtaPriors, "mono", "build tree", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(eta_prior(c.table, c.key, c.step), c.cost) << c.key << " " << c.step;
}

TEST(ProgressEta, HistoryRateLeavesOutTheSlowestSample) {
  EXPECT_DOUBLE_EQ(history_rate({{100, 10.0}, {100, 10.0}, {100, 50.0}}), 0.1);
  EXPECT_DOUBLE_EQ(history_rate({{100, 20.0}}), 0.2);
  EXPECT_DOUBLE_EQ(history_rate({{100, 30.0}, {200, 60.0}}), 0.3);  // equal rates: the last goes
}

TEST(ProgressEta, SourcesOfTheRate) {
  // Nothing finished: no estimate.
  EXPECT_FALSE(estimate_remaining({step("features", "mfcc", 100, 50, 0.0)}, kT0, at(10), kEtaPriors));

  // Right after "features": priors calibrated by its speed. 100 utterances of
  // mfcc in 257.54 s give 0.1 s per prior unit; 50 monophone accumulations cost 5 s.
  std::vector<RunStep> steps = {step("features", "mfcc", 100, 100, 0.0, 257.54),
                                step("mono", "accumulate", 50, 0, std::nullopt, std::nullopt, 135, true)};
  EXPECT_NEAR(*estimate_remaining(steps, kT0, at(257.54), kEtaPriors), 5.0, 1e-9);
  // On the GPU edition the ratio is 257.54 / (20.841 * 100).
  EXPECT_NEAR(*estimate_remaining(steps, kT0, at(257.54), kEtaPriorsGpu), 50 * 257.54 / 2084.1, 1e-9);

  // Own speed once a tenth of the units is done: 10 of 100 in 5 s.
  steps[1] = step("mono", "accumulate", 100, 10, 260.0, std::nullopt, 135, true);
  EXPECT_NEAR(*estimate_remaining(steps, kT0, at(265), kEtaPriors), 90 * 0.5, 1e-9);
  steps[1].done = 9;  // below a tenth: back to the prior
  EXPECT_NEAR(*estimate_remaining(steps, kT0, at(265), kEtaPriors), 91 * (265 / 2575.4), 1e-9);

  // Own history is kept apart by the variant: the marked first accumulation
  // does not predict the unmarked ones; the first unmarked one does.
  steps = {step("features", "mfcc", 100, 100, 0.0, 100.0),
           step("mono", "accumulate", 100, 100, 100.0, 300.0, 135, true),
           step("mono", "accumulate", 100, 0, std::nullopt, std::nullopt, 163, false),
           step("mono", "accumulate", 100, 0, std::nullopt, std::nullopt, 191, false)};
  const double ratio = 300.0 / (2575.4 + 100.0);
  EXPECT_NEAR(*estimate_remaining(steps, kT0, at(300), kEtaPriors), 200 * ratio, 1e-9);
  steps[2] = step("mono", "accumulate", 100, 100, 300.0, 350.0, 163, false);
  EXPECT_NEAR(*estimate_remaining(steps, kT0, at(350), kEtaPriors), 100 * 0.5, 1e-9);
}

// The SAT rounds' rows hold the costs at their default budgets; a round
// planned below its budget is priced at its size.
TEST(ProgressEta, PriorsAtTheGaussiansARoundReaches) {
  const double sat = 22.114, sat_2 = 62.197, sat_3 = 91.439;
  const struct {
    const char* key;
    const char* step;
    std::uint64_t gaussians;
    double cost;
  } cases[] = {
      {"sat_2", "align", 0, sat_2},                                          // size unknown: the row
      {"sat_2", "align", 40000, sat_2},                                      // at its budget
      {"sat_2", "align", 27500, (sat + sat_2) / 2},                          // halfway from sat's
      {"sat_2", "align", 9000, sat},                                         // below sat's budget
      {"sat_3", "align", 17685, sat + (sat_2 - sat) * 2685 / 25000},         // on sat_2's line
      {"sat_3", "align", 70000, (sat_2 + sat_3) / 2},                        // halfway from sat_2's
      {"sat_4", "align", 9000, sat},                                         // sat_4 uses the sat_3 rows
      {"pronprob", "align", 27500, 85.382 * ((sat + sat_2) / 2) / sat_2},    // sat_2's model
      {"pronprob_2", "align", 27500, 85.382 * ((sat + sat_2) / 2) / sat_3},  // after sat_3
      {"final", "final align", 9000, 115.318 * sat / sat_3},                 // the last round's model
      {"lda", "accumulate", 1000, 15.958},                                   // not a round: the row
      {"sat_2", "two-feats stats", 9000, 27.694},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(*eta_prior_at(kEtaPriors, c.key, c.step, c.gaussians), c.cost, 1e-9) << c.key << " " << c.gaussians;
}

TEST(ProgressEta, OtherStagesScaleAndFollowTheGaussianCount) {
  // The first "align" of sat_2 uses the last earlier stage's rate, scaled by the
  // priors of the two stages at their sizes: at its budget, sat_2's row...
  std::vector<RunStep> steps = {step("features", "mfcc", 100, 100, 0.0, 10.0),
                                step("sat", "align", 100, 100, 10.0, 30.0, 15000),
                                step("sat_2", "align", 100, 0, std::nullopt, std::nullopt, 40000)};
  EXPECT_NEAR(*estimate_remaining(steps, kT0, at(30), kEtaPriors), 100 * 0.2 * 62.197 / 22.114, 1e-9);
  // ... and a round that stays below the first round's budget costs what sat did.
  steps[1].gaussians = 2000;
  steps[2].gaussians = 4000;
  EXPECT_NEAR(*estimate_remaining(steps, kT0, at(30), kEtaPriors), 100 * 0.2, 1e-9);

  // Histories at 1,000 and 10,000 Gaussians: the fitted line at 40,000 Gaussians
  // is steeper than the scaled last rate, so it wins.
  steps = {step("features", "mfcc", 100, 100, 0.0, 10.0), step("tri", "align", 100, 100, 10.0, 20.0, 1000),
           step("sat", "align", 100, 100, 20.0, 120.0, 10000),
           step("sat_2", "align", 100, 0, std::nullopt, std::nullopt, 40000)};
  // Rates 0.1 and 1.0 per unit: slope 1e-4 per Gaussian, line 0.1 + (g - 1000) * 1e-4.
  const double fitted = 0.1 + (40000 - 1000) * 1e-4;
  EXPECT_GT(fitted, 1.0 * 62.197 / 22.114);
  EXPECT_NEAR(*estimate_remaining(steps, kT0, at(120), kEtaPriors), 100 * fitted, 1e-9);
}

// A stage not run yet is priced by how the run's own costs grew with the
// Gaussians per pdf, when that is below the priors' growth from stage to stage:
// on a small corpus the later stages' trees and mixtures stop where the data
// does, far from the budgets the priors were measured with.
TEST(ProgressEta, OtherStagesFollowTheMeasuredCostPerPdf) {
  const auto finished = [](std::string stage, std::uint64_t gaussians, std::uint64_t pdfs, double from, double to,
                           std::uint64_t leaves = 0) {
    RunStep s = step(std::move(stage), "accumulate", 100, 100, from, to, 1);
    s.model_gaussians = gaussians;
    s.pdfs = pdfs;
    s.leaves = leaves;
    return s;
  };
  RunStep tri = step("tri", "accumulate", 100, 0, std::nullopt, std::nullopt, 7000);
  tri.leaves = 1000;
  // Monophone accumulations at 1 and 8 Gaussians per pdf: 0.1 and 0.2 s per
  // utterance, the line 0.1 + (x - 1) / 70.
  std::vector<RunStep> steps = {step("features", "mfcc", 100, 100, 0.0, 10.0), finished("mono", 100, 100, 10, 20),
                                finished("mono", 800, 100, 20, 40), tri};
  // No tree built yet: the triphones' 1,000 leaves hold 7 Gaussians each. The
  // priors would scale the monophone rate by 10.788.
  EXPECT_NEAR(*estimate_remaining(steps, kT0, at(40), kEtaPriors), 100 * (0.1 + 6.0 / 70), 1e-9);
  // A tree stage that got half its leaf budget: the triphones expect 500
  // pdfs, 14 Gaussians each.
  tri.stage = "sat";
  steps = {step("features", "mfcc", 100, 100, 0.0, 10.0), finished("mono", 100, 100, 10, 20),
           finished("mono", 800, 100, 20, 40), finished("lda", 2000, 1000, 40, 60, 2000), tri};
  // Per pdf: (1, 0.1), (8, 0.2), (2, 0.2): slope 0.1 / 1.0... fitted by least squares.
  const std::vector<std::pair<double, double>> points = {{1, 0.1}, {8, 0.2}, {2, 0.2}};
  double mx = 0, my = 0;
  for (const auto& [x, y] : points) mx += x / 3, my += y / 3;
  double sxx = 0, sxy = 0;
  for (const auto& [x, y] : points) sxx += (x - mx) * (x - mx), sxy += (x - mx) * (y - my);
  EXPECT_NEAR(*estimate_remaining(steps, kT0, at(60), kEtaPriors), 100 * (my + (14 - mx) * sxy / sxx), 1e-9);
}

// ---- Replaying a recorded run ----
//
// The timeline (support/timeline_replay.h) is a progress log with three header
// lines naming the corpus size, whether the run aligned at the end, and the
// prior edition of the run:
//   # utterances 6000
//   # align_at_end 1
//   # priors cpu
// A real run's progress log with these lines added can replace the fixture.

struct ReplayResult {
  double total_seconds = 0;
  double mean_abs_error = 0;           // seconds, over samples evenly spaced in time
  double late_mean_abs_error = 0;      // the same over the second half of the run
  double baseline_mean_abs_error = 0;  // of "remaining units at the average speed so far"
  std::map<int, double> error_at;      // percent of the run -> signed error (predicted - actual), seconds
  std::uint64_t mismatches = 0;
  bool fraction_monotone = true;
  std::optional<std::chrono::nanoseconds> eta_at_end;
};

ReplayResult replay(const Timeline& t) {
  ReplayResult r;
  std::vector<std::pair<double, double>> baseline;  // (time, error) of the units-proportional estimate
  std::uint64_t last_fraction = 0;
  const double end = t.passes.back().end;
  const auto on_tick = [&](const ReplayTick& tick) {
    if (tick.state.fraction_millionths() < last_fraction) r.fraction_monotone = false;
    last_fraction = tick.state.fraction_millionths();
    const ProgressUpdate& u = tick.update;
    if (!u.eta) return;
    const double actual = end - tick.seconds;
    baseline.emplace_back(tick.seconds,
                          tick.seconds * static_cast<double>(u.total - u.done) / static_cast<double>(u.done) - actual);
  };
  ReplayOptions options;
  options.on_tick = on_tick;
  const ReplayRun run = replay_timeline(t, options);
  r.total_seconds = run.total_seconds;
  r.eta_at_end = run.eta_at_end;
  r.mismatches = run.mismatches;
  const auto error = time_weighted_abs_mean(run.errors, end / 2);
  r.mean_abs_error = error.all;
  r.late_mean_abs_error = error.late;
  r.baseline_mean_abs_error = time_weighted_abs_mean(baseline, end / 2).all;
  for (const int pct : {5, 10, 25, 50, 75, 90}) {
    const double when = end * pct / 100.0;
    for (const auto& [time, err] : run.errors)
      if (time >= when) {
        r.error_at[pct] = err;
        break;
      }
  }
  return r;
}

TEST(ProgressEta, ReplayOfARecordedRun) {
  const Timeline timeline = read_timeline(fixtures_dir() + "/progress_timeline.txt");
  ASSERT_GT(timeline.passes.size(), 100u);
  const ReplayResult r = replay(timeline);

  EXPECT_EQ(r.mismatches, 0u);
  EXPECT_TRUE(r.fraction_monotone);
  ASSERT_TRUE(r.eta_at_end);
  EXPECT_EQ(*r.eta_at_end, std::chrono::nanoseconds(0));

  // The report: how far the remaining-time estimate was off during the run.
  std::string report = fmt::format(
      "estimate error over a {} run: mean {:.1f}% of the run (second half {:.1f}%; remaining units at the "
      "average speed so far: {:.1f}%)",
      format_duration(r.total_seconds), 100 * r.mean_abs_error / r.total_seconds,
      100 * r.late_mean_abs_error / r.total_seconds, 100 * r.baseline_mean_abs_error / r.total_seconds);
  for (const auto& [pct, err] : r.error_at)
    report += fmt::format("; at {}%: {:+.1f}% ({}{})", pct, 100 * err / r.total_seconds, err < 0 ? "-" : "+",
                          format_duration(std::abs(err)));
  std::cout << report << "\n";
  RecordProperty("eta_error", report);
  // Bounds loose enough for real runs, tight enough to catch an estimator that
  // has stopped learning from the run: early on it extrapolates the speed of
  // small models to large ones, later it must know.
  EXPECT_LT(r.mean_abs_error / r.total_seconds, 0.75) << report;
  EXPECT_LT(r.late_mean_abs_error / r.total_seconds, 0.10) << report;
}

// The reader takes the test's and bench_train's header lines and holds every
// pass line to its seven named fields.
TEST(ProgressEta, ReadTimeline) {
  const TempDir dir;
  const auto read = [&](const std::string& text) {
    std::ofstream(dir / "t.log") << text;
    return read_timeline((dir / "t.log").string());
  };
  const Timeline t = read(
      "# utterances 76\n# frames 24862\n# align_at_end 1\n# priors gpu\n# pdfs mono 127\n# pdfs tri 176\n"
      "stage mono: 3 iterations\n" +
      pass_timing_line("mono", "iter 1/40 · align", 40, 1.25, 135, 3.5) + "\n");
  EXPECT_EQ(t.utterances, 76u);
  EXPECT_EQ(t.frames, 24862u);
  EXPECT_TRUE(t.align_at_end);
  EXPECT_FALSE(t.cpu);
  EXPECT_EQ(t.pdfs, (std::map<std::string, std::uint64_t>{{"mono", 127}, {"tri", 176}}));
  ASSERT_EQ(t.passes.size(), 1u);
  const RecordedPass& p = t.passes[0];
  EXPECT_EQ(std::tie(p.stage, p.text, p.units, p.gaussians), std::make_tuple("mono", "iter 1/40 · align", 40u, 135u));
  EXPECT_DOUBLE_EQ(p.start, 2.25);
  EXPECT_DOUBLE_EQ(p.end, 3.5);
  EXPECT_TRUE(read("# utterances 6000\n").cpu);

  for (const char* bad :
       {"pass\tmono\talign\tunits=4\tsecs=1\tat=2",                // no gauss field
        "pass\tmono\talign\tunits=4\tsecs=1\tgauss=0\tat=2\tx=1",  // an eighth field
        "pass\tmono\talign\tn=4\tsecs=1\tgauss=0\tat=2", "pass\tmono\talign\tunits=4\tsecs=1\tgaussians=0\tat=2",
        "pass\tmono\talign\tunits=4\tsecs=1\tgauss=0\tend=2"})
    EXPECT_THROW(read(std::string(bad) + "\n"), std::runtime_error) << bad;
  EXPECT_THROW(read_timeline((dir / "missing.log").string()), std::runtime_error);
}

// Writes a synthetic timeline: the default plan on a 6,000-utterance corpus
// with per-utterance costs that depart from the priors (a fixed factor per
// step, slower first iterations, costs growing with the Gaussian count, noise
// per pass), chunks of at most 4,000 utterances and time outside the plan
// between passes (tree building, fMLLR estimation, model updates). Run with
// LUMRA_WRITE_TIMELINE=tests/fixtures/progress_timeline.txt set and
// test_train --gtest_also_run_disabled_tests --gtest_filter='*WriteSyntheticTimeline'
TEST(ProgressEta, DISABLED_WriteSyntheticTimeline) {
  const char* out_path = std::getenv("LUMRA_WRITE_TIMELINE");
  if (!out_path) GTEST_SKIP() << "LUMRA_WRITE_TIMELINE not set";
  constexpr std::uint64_t kUtterances = 6000;
  constexpr std::uint64_t kChunk = 4000;
  const ProgressPlan plan = build_progress_plan(TrainConfig{}, kUtterances, true);
  auto rng = base::Xoshiro256pp::from_seed(2026);
  std::map<std::pair<std::string, std::string>, double> factor;
  std::map<std::string, std::uint64_t> first_gauss;

  std::ofstream out(out_path);
  out << "# Synthesised progress timeline, not a recording: the default plan on a corpus of 6,000\n"
         "# utterances, with per-step speeds that depart from the built-in priors. Replace it with the\n"
         "# progress log of a real run (keeping the three header lines below) to measure the estimate.\n"
         "# utterances 6000\n# align_at_end 1\n# priors cpu\n";
  double t = 0.4;
  std::string stage;
  for (const auto& pass : simulated_passes(plan)) {
    const PlanStep& s = *pass.step;
    if (s.stage != stage) {
      stage = s.stage;
      t += 0.2;
    }
    if (s.gaussians > 0) first_gauss.try_emplace(stage, s.gaussians);
    auto [it, fresh] = factor.try_emplace({s.stage, s.step}, 0.0);
    if (fresh) it->second = 0.6 + rng.uniform() * 1.0;
    // About 10 ms of "mfcc" per utterance.
    double cost = 0.0004 * eta_prior(kEtaPriors, s.stage, s.step).value_or(1.0) * it->second;
    if (pass.iteration == 1) cost *= 1.3;
    if (s.step == "accumulate" || s.step == "align")
      cost *= std::pow(static_cast<double>(std::max<std::uint64_t>(s.gaussians, 1)) /
                           static_cast<double>(first_gauss.try_emplace(stage, 1).first->second),
                       0.4);
    cost *= std::exp(0.12 * rng.normal());
    std::uint64_t done = 0;
    while (done < s.units) {
      const std::uint64_t n = std::min(kChunk, s.units - done);
      const double secs = cost * static_cast<double>(n);
      t += secs;
      out << pass_timing_line(s.stage, pass.text, n, secs, s.gaussians, t) << "\n";
      done += n;
      t += 0.05;  // between chunks
    }
    if (s.step == "tree stats") t += 20 + 40 * rng.uniform();  // building the tree and the first model
    if (s.step == "accumulate" && pass.iteration > 0) t += 0.3 + 0.4 * rng.uniform();                     // the update
    if (s.step == "accumulate" && s.variant && s.stage.rfind("sat", 0) == 0) t += 3 + 4 * rng.uniform();  // fMLLR
  }
  ASSERT_TRUE(out.good());
}

}  // namespace
}  // namespace lumra::test
