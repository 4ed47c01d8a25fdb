/*
 * Tests the progress reporter's counting, plan following, callback throttling and text log without
 * any display. Each test builds a `ProgressReporter`, usually sets a plan, opens passes with
 * `begin_pass` and ticks the returned `PassGuard`, then reads the results back through `state()`.
 * A `ManualClock` makes the interval and duration checks exact. `Updates` records every callback
 * snapshot. `set_progress_log` sends the text log to a temporary file, which `close_progress_log`
 * ends.
 */
#include "align/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/log.h"
#include "console/log_file.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "train/pipeline/progress/support.h"

namespace lumra::test {
namespace {

using namespace lumra::align;
using namespace lumra::train;
using namespace lumra::console;

// Quiet and without a terminal, so nothing is drawn and the tests see only counters, callbacks and
// the log file.
const ProgressOptions kQuiet{.quiet = true, .no_terminal = true};

// Five steps of 10 units each, so the plan's total is 50. The two "accumulate" steps differ only
// in their Gaussian count (third argument, read back as `gaussians`).
ProgressPlan small_plan() {
  ProgressPlan plan;
  plan.add_stage("features");
  plan.add_step("mfcc", 10, 0, false);
  plan.add_stage("mono");
  plan.add_step("graphs", 10, 0, false);
  plan.add_step("align", 10, 0, true);
  plan.add_step("accumulate", 10, 135, false);
  plan.add_step("accumulate", 10, 163, false);
  return plan;
}

// Collects every callback update.
struct Updates {
  // Callbacks can come from worker threads that tick, so the list is appended to under this lock.
  std::mutex mutex;
  std::vector<ProgressUpdate> list;
  std::shared_ptr<ProgressCallback> callback() {
    return make_progress_callback([this](const ProgressUpdate& u) {
      std::lock_guard lock(mutex);
      list.push_back(u);
    });
  }
};

TEST(Progress, TicksCountPassAndRun) {
  const ProgressReporter reporter(kQuiet);
  {
    const PassGuard guard = reporter.begin_pass("mfcc", 10, 0);
    EXPECT_TRUE(guard.active());
    // A tick of zero changes nothing: after ticks of 0 and 3 the guard has counted 3.
    guard.tick(0);
    guard.tick(3);
    EXPECT_EQ(guard.ticks(), 3u);
    EXPECT_EQ(reporter.state()->done(), 3u);
    const auto view = reporter.state()->pass_view();
    EXPECT_EQ(view.pass, "mfcc");
    EXPECT_EQ(view.pass_units, 10u);
    EXPECT_EQ(view.pass_done, 3u);
  }
  // A later chunk of the same pass starts from the units already counted.
  const PassGuard chunk = reporter.begin_pass("mfcc", 10, 3);
  chunk.tick(2);
  EXPECT_EQ(reporter.state()->pass_view().pass_done, 5u);
  EXPECT_EQ(reporter.state()->done(), 5u);

  // A pass outside the plan (0 units) moves only its own counter.
  const PassGuard outside = reporter.begin_pass("build tree", 0, 0);
  EXPECT_FALSE(outside.active());
  outside.tick(4);
  EXPECT_EQ(outside.ticks(), 0u);
  EXPECT_EQ(reporter.state()->done(), 5u);
  EXPECT_EQ(reporter.state()->pass_view().pass_done, 4u);
}

// 8 threads tick 10,000 times each; every tick must count exactly once, giving 80,000.
TEST(Progress, ConcurrentTicksAndSaturation) {
  const ProgressReporter reporter(ProgressOptions{.no_terminal = true});
  const PassGuard guard = reporter.begin_pass("mfcc", 80000, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) guard.tick(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(guard.ticks(), 80000u);
  EXPECT_EQ(reporter.state()->done(), 80000u);
  EXPECT_EQ(reporter.state()->pass_view().pass_done, 80000u);

  // Adding the maximum to 80,000 would wrap to 79,999; the counters saturate at the maximum
  // instead.
  guard.tick(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(reporter.state()->done(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(reporter.state()->pass_view().pass_done, std::numeric_limits<std::uint64_t>::max());
}

TEST(Progress, PlanFollowingAndMismatches) {
  const TempDir dir;
  set_progress_log(dir / "progress.log");
  base::log::CaptureLog log;
  const ProgressReporter reporter(kQuiet);
  reporter.set_plan(small_plan());
  const auto& state = *reporter.state();
  EXPECT_EQ(state.total(), 50u);

  // These two passes match plan steps 0 and 1 exactly, so no mismatch is counted.
  reporter.begin_pass("mfcc", 10, 0).tick(10);
  reporter.begin_pass("graphs", 10, 0).tick(10);
  EXPECT_EQ(state.mismatches(), 0u);

  // The plan expects "align"; the run accumulates: one mismatch, and the cursor
  // jumps to the first unfinished "accumulate".
  reporter.begin_pass("iter 1/2 · accumulate", 10, 0).tick(10);
  EXPECT_EQ(state.mismatches(), 1u);
  const auto warnings = log.find("progress plan mismatch", base::log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("expected"), "align");
  EXPECT_EQ(warnings[0].field("got"), "accumulate");
  // Step indices here are 0 mfcc, 1 graphs, 2 align, 3 accumulate, 4 accumulate.
  auto steps = state.plan_steps();
  EXPECT_FALSE(steps[2].started);  // the skipped "align" never runs
  EXPECT_TRUE(steps[3].ended);
  EXPECT_EQ(steps[3].done, 10u);

  // An iteration text without the separator is compared whole.
  reporter.begin_pass("iter 2/2 accumulate", 10, 0).tick(10);
  EXPECT_EQ(state.mismatches(), 2u);
  // A mismatch with no later step of that name marks the expected step started.
  EXPECT_TRUE(state.plan_steps()[4].started);
  EXPECT_EQ(state.plan_steps()[4].done, 10u);

  // Passes outside the plan and passes after the plan is used up are not compared.
  { const PassGuard g = reporter.begin_pass("build tree", 0, 0); }
  // By now all 40 planned units of steps 0, 1, 3 and 4 are done and the plan is used up.
  reporter.begin_pass("mfcc", 5, 0).tick(5);
  EXPECT_EQ(state.mismatches(), 2u);
  EXPECT_EQ(state.done(), 45u);  // 40 in the plan and 5 past it

  // The first mismatch logs only the step name after "·". The second logs the whole text, because
  // it has no separator.
  const std::string text = read_bytes(dir / "progress.log");
  EXPECT_NE(text.find("progress plan mismatch: expected pass align, got accumulate\n"), std::string::npos);
  EXPECT_NE(text.find("progress plan mismatch: expected pass accumulate, got iter 2/2 accumulate\n"),
            std::string::npos);
  close_progress_log();
}

TEST(Progress, AdvanceCarriesIntoLaterSteps) {
  const ProgressReporter reporter(kQuiet);
  ProgressPlan plan;
  plan.add_stage("mono");
  plan.add_step("graphs", 5, 0, false);
  plan.add_step("equal align", 0, 0, false);
  plan.add_step("accumulate", 5, 0, false);
  reporter.set_plan(plan);
  // Trace: graphs takes 5 and ends, the zero-unit "equal align" ends on the way, and accumulate
  // gets the remaining 2.
  reporter.state()->advance(7);
  const auto steps = reporter.state()->plan_steps();
  EXPECT_EQ(steps[0].done, 5u);
  EXPECT_TRUE(steps[0].ended);
  EXPECT_TRUE(steps[1].ended);  // zero-unit steps finish on the way
  EXPECT_EQ(steps[2].done, 2u);
  EXPECT_FALSE(steps[2].ended);
  // Accumulate takes 3 more to reach its 5 units; the other 7 count only in `done()`, which
  // becomes 7 + 10 = 17.
  reporter.state()->advance(10);  // more than the plan holds: counted, not attributed
  EXPECT_EQ(reporter.state()->done(), 17u);
  EXPECT_EQ(reporter.state()->plan_steps()[2].done, 5u);
}

// A finished step keeps the Gaussians and pdfs its model really had (for the
// estimate of later stages); the plan's expectation of it stays.
TEST(Progress, FinishedStepsKeepTheModelTheyRanWith) {
  ProgressPlan plan;
  // The stage's second argument shows up as each step's `leaves` (2000).
  plan.add_stage("tri", 2000);
  plan.add_step("accumulate", 100, 10000, false);
  plan.add_step("accumulate", 100, 12000, false);
  const ProgressReporter reporter(kQuiet);
  reporter.set_plan(plan);
  reporter.start_stage("tri", "");
  // The model's real counts, reported before the first accumulate ends, are kept on that step.
  // Step 1 never ran, so its counts stay 0.
  reporter.iteration_complete(IterationReport{.stage = "tri", .gaussians = 7000, .pdfs = 900});
  {
    const PassGuard guard = reporter.begin_pass("accumulate", 100, 0);
    guard.tick(100);
  }
  const auto steps = reporter.state()->plan_steps();
  EXPECT_EQ(steps[0].gaussians, 10000u);
  EXPECT_EQ(steps[0].model_gaussians, 7000u);
  EXPECT_EQ(steps[0].pdfs, 900u);
  EXPECT_EQ(steps[0].leaves, 2000u);
  EXPECT_EQ(steps[1].model_gaussians, 0u);
  EXPECT_EQ(steps[1].pdfs, 0u);
}

TEST(Progress, CallbackThrottleAndFinalCall) {
  ManualClock clock;
  const ProgressReporter reporter(ProgressOptions{.quiet = true, .no_terminal = true, .clock = clock.source()});
  Updates updates;
  reporter.set_callback(updates.callback());
  reporter.set_plan(small_plan());
  reporter.start_stage("features", "extracting");
  // The stage-start call happens at once, before any time has passed.
  ASSERT_EQ(updates.list.size(), 1u);  // stage start calls at once
  EXPECT_EQ(updates.list[0].stage, "Features");
  EXPECT_FALSE(updates.list[0].eta);  // no step finished yet

  // One tick every 10 ms for a second: at most one call per 100 ms.
  {
    const PassGuard g = reporter.begin_pass("mfcc", 10, 0);
    for (int i = 0; i < 100; ++i) {
      clock.advance(0.01);
      // Ticks land at i = 9, 19, …, 99, which is 100 ms apart. The other iterations ask for an ETA
      // update that must not get past the throttle.
      if (i % 10 == 9)
        g.tick(1);
      else
        reporter.state()->update_eta(false);
    }
  }
  // The bounds are the stage-start call plus at most one call per 100 ms over the simulated
  // second.
  EXPECT_LE(updates.list.size(), 11u);
  EXPECT_GE(updates.list.size(), 8u);
  // The first pair is skipped because the stage-start call at index 0 is not throttled.
  for (std::size_t i = 2; i < updates.list.size(); ++i)
    EXPECT_GE(updates.list[i].elapsed - updates.list[i - 1].elapsed, std::chrono::milliseconds(100));
  EXPECT_EQ(updates.list.back().step, "mfcc 10/10");
  EXPECT_TRUE(updates.list.back().eta);  // "mfcc" finished: an estimate exists

  reporter.finish_stage("features", "");
  reporter.start_stage("mono", "monophone");
  // The remaining mono steps in plan order, so the run ends exactly on plan.
  for (const char* step : {"graphs", "align", "accumulate", "accumulate"}) reporter.begin_pass(step, 10, 0).tick(10);
  reporter.finish_stage("mono", "done");
  reporter.finish();
  const ProgressUpdate& last = updates.list.back();
  EXPECT_TRUE(last.finished);
  EXPECT_FALSE(last.failed);
  EXPECT_EQ(last.done, last.total);
  EXPECT_EQ(last.fraction, 1.0);
  EXPECT_EQ(last.eta, std::chrono::nanoseconds(0));
  EXPECT_EQ(last.stage, "Monophone");
  EXPECT_EQ(last.mismatches, 0u);
  // The reported fraction never goes backwards across all calls.
  for (std::size_t i = 1; i < updates.list.size(); ++i)
    EXPECT_GE(updates.list[i].fraction, updates.list[i - 1].fraction);
  // The stage finish after the last unit leaves done == total to the final call.
  EXPECT_EQ(std::count_if(updates.list.begin(), updates.list.end(),
                          [](const ProgressUpdate& u) { return u.done == u.total; }),
            1);
}

TEST(Progress, FailedRunReportsTheFractionReached) {
  ManualClock clock;
  const ProgressReporter reporter(ProgressOptions{.quiet = true, .no_terminal = true, .clock = clock.source()});
  Updates updates;
  reporter.set_callback(updates.callback());
  reporter.set_plan(small_plan());
  base::log::CaptureLog log;
  reporter.start_stage("features", "");
  {
    const PassGuard g = reporter.begin_pass("mfcc", 10, 0);
    // mfcc finishes all 10 units, then graphs gets 4 of 10, so done is 14 of 50.
    clock.advance(10);
    g.tick(10);
  }
  reporter.start_stage("mono", "");
  {
    const PassGuard g = reporter.begin_pass("graphs", 10, 0);
    clock.advance(1);
    g.tick(4);
  }
  // Read before `finish`, so the final call can be checked to keep the fraction reached rather
  // than jumping to 1.
  const double reached = reporter.state()->fraction_millionths() / 1e6;
  reporter.finish(RunOutcome::Failed);
  reporter.finish();  // a second finish changes nothing

  const ProgressUpdate& last = updates.list.back();
  EXPECT_TRUE(last.finished);
  EXPECT_TRUE(last.failed);
  EXPECT_GT(last.fraction, 0.0);
  EXPECT_LT(last.fraction, 1.0);
  EXPECT_EQ(last.fraction, reached);
  EXPECT_FALSE(last.eta);
  EXPECT_EQ(last.done, 14u);
  EXPECT_NE(last.done, last.total);
  // A failure is not a plan mismatch.
  EXPECT_FALSE(log.contains("progress plan mismatch"));
  // Counting the calls also shows that the second `finish` added none.
  EXPECT_EQ(updates.list.size(), 5u);  // two stage starts, two throttled ticks, the final call
}

TEST(Progress, SuccessfulRunOffPlanWarnsAtFinish) {
  base::log::CaptureLog log;
  const ProgressReporter reporter(kQuiet);
  reporter.set_plan(small_plan());
  // A successful finish with only 10 of 50 units done logs one mismatch, carrying `done` and
  // `total` as fields.
  reporter.begin_pass("mfcc", 10, 0).tick(10);
  reporter.finish();
  const auto w = log.find("progress plan mismatch");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].field("done"), "10");
  EXPECT_EQ(w[0].field("total"), "50");
}

TEST(Progress, CallbackErrorsNeverReachTheRun) {
  base::log::CaptureLog log;
  const ProgressReporter reporter(kQuiet);
  // Every call throws. Each throw must be caught and logged once: one for `start_stage` and one
  // for `finish`, so 2 in all.
  reporter.set_callback(make_progress_callback([](const ProgressUpdate&) { throw std::runtime_error("boom"); }));
  EXPECT_NO_THROW(reporter.start_stage("mono", ""));
  EXPECT_NO_THROW(reporter.finish());
  EXPECT_EQ(log.find("progress callback failed").size(), 2u);
  // Without a callback no snapshot is taken and nothing is called.
  reporter.set_callback(nullptr);
  EXPECT_NO_THROW(reporter.start_stage("tri", ""));
}

TEST(Progress, PassTimingLines) {
  const TempDir dir;
  set_progress_log(dir / "progress.log");
  ManualClock clock;
  const ProgressReporter reporter(ProgressOptions{.quiet = true, .no_terminal = true, .clock = clock.source()});
  reporter.set_plan(small_plan());
  // The stage starts 1 s after the clock's base, so its line shows 1.0s elapsed.
  clock.advance(1);
  reporter.start_stage("features", "extracting features");
  {
    const PassGuard g = reporter.begin_pass("mfcc", 1000, 0);
    // 812 ticks after 2.5 s give `units=812`, `secs=2.500` and `at=3.500` (1 + 2.5).
    clock.advance(2.5);
    g.tick(812);
  }
  {
    // A pass outside the plan writes no timing line; the check below finds no "build tree".
    const PassGuard outside = reporter.begin_pass("build tree", 0, 0);
    outside.tick(3);
  }
  reporter.iteration_complete(IterationReport{.stage = "mono", .iteration = 1, .num_iterations = 40, .gaussians = 163});
  // Escape sequences are stripped before the warning reaches the log file.
  reporter.warn("\x1b[31mred\x1b[0m alert");
  close_progress_log();

  const std::string text = read_bytes(dir / "progress.log");
  EXPECT_NE(text.find("    1/2 Features extracting features · 0/50 · 0% · 1.0s elapsed · ? left\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("pass\tfeatures\tmfcc\tunits=812\tsecs=2.500\tgauss=0\tat=3.500\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("build tree"), std::string::npos);
  EXPECT_NE(text.find("                 mono   1/40  loglike/frame    0.0000  gauss    163  failed    0  0.0s · "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("         warning red alert\n"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

// A run driven the way the pipeline drives it: every planned pass opened with
// its unit count (cut into chunks), iteration texts, passes outside the plan,
// ticks from several threads. It follows the default plan without a mismatch.
TEST(Progress, SimulatedRunFollowsTheDefaultPlan) {
  const TrainConfig config;
  const std::uint64_t utterances = 240;
  // A default configuration with 240 utterances gives the plan this run follows step by step.
  const ProgressPlan plan = build_progress_plan(config, utterances, true);
  base::log::CaptureLog log;
  const ProgressReporter reporter(kQuiet);
  Updates updates;
  reporter.set_callback(updates.callback());
  reporter.set_plan(plan);
  reporter.set_eta_priors(kEtaPriors);

  // Loop steps carry "iter i/n · step" texts. The other steps carry their bare step name.
  const auto passes = simulated_passes(plan);
  std::string stage;
  for (const auto& pass : passes) {
    if (pass.step->stage != stage) {
      if (!stage.empty()) reporter.finish_stage(stage, "");
      stage = pass.step->stage;
      reporter.start_stage(stage, "");
    }
    const std::uint64_t units = pass.step->units;
    std::uint64_t done = 0;
    for (int chunk = 0; chunk < 3; ++chunk) {
      // Each pass is opened three times: two chunks of units/3 and the remainder. For example, 100
      // units gives 33, 33 and 34, each chunk opened with the units already done.
      const std::uint64_t n = chunk < 2 ? units / 3 : units - done;
      const PassGuard guard = reporter.begin_pass(pass.text, units, done);
      std::vector<std::thread> workers;
      for (int w = 0; w < 4; ++w)
        workers.emplace_back([&, w] {
          // Worker w ticks items w, w+4, w+8, …, so the four workers together tick each of the n
          // items once.
          for (std::uint64_t i = static_cast<std::uint64_t>(w); i < n; i += 4) guard.tick(1);
        });
      for (auto& t : workers) t.join();
      done += n;
    }
    // Passes outside the plan (0 units) run after tree stats, as in the pipeline. They must
    // neither count nor cause a mismatch.
    if (pass.step->step == "tree stats")
      for (const char* outside : {"tree questions", "build tree", "init model"})
        reporter.begin_pass(outside, 0, 0).tick(1);
    // Only loop steps (iteration > 0) report an iteration, and they do so after each accumulate.
    if (pass.step->step == "accumulate" && pass.iteration > 0)
      reporter.iteration_complete(IterationReport{.stage = pass.step->stage,
                                                  .iteration = pass.iteration,
                                                  .num_iterations = pass.num_iterations,
                                                  .gaussians = pass.step->gaussians});
  }
  reporter.finish_stage(stage, "");
  reporter.finish();

  EXPECT_EQ(reporter.state()->mismatches(), 0u);
  EXPECT_FALSE(log.contains("progress plan mismatch"));
  EXPECT_EQ(reporter.state()->done(), plan.total());
  // Every planned step, zero-unit ones included, must end by the time the run finishes.
  for (const auto& s : reporter.state()->plan_steps()) EXPECT_TRUE(s.ended) << s.stage << " " << s.step;
  const ProgressUpdate& last = updates.list.back();
  EXPECT_EQ(last.done, last.total);
  EXPECT_EQ(last.fraction, 1.0);
  EXPECT_EQ(last.stage, "Aligning");
}

}  // namespace
}  // namespace lumra::test
