// Cost of one progress tick, the call every per-utterance task makes: a tick on
// a planned pass with a callback installed (the throttled estimate, redraw and
// callback included), from one thread and from several at once.
//
// With LUMRA_BENCH_TIMELINE=path[:path...] also the time estimate replayed on
// recorded runs: progress logs of bench_train (LUMRA_BENCH_PROGRESS_LOG), whose
// "pass" timing lines and "# utterances / # align_at_end / # frames" lines give
// the passes, the plan and the Gaussian counts the run reported. The replay
// feeds the same passes, ticks and Gaussian counts to a reporter on a manual
// clock and prints how far the predicted end (elapsed plus time left) was from
// the real end, as a share of the run, averaged over the run and over its
// second half: the live figure bench_train prints, without training again.
// Reading and replaying are tests/support/timeline_replay.h, shared with the
// estimate's test.
// LUMRA_BENCH_TRACE=1 also prints, at every stage start, the predicted end and
// (for the first stages) each stage's predicted and real time.
//
//   ./build/bench/bench_progress
//   LUMRA_BENCH_TIMELINE=build/run/progress_45.log ./build/bench/bench_progress --benchmark_filter=Replay
#include "align/progress.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/timeline_replay.h"
#include "train/config/train_config.h"
#include "train/pipeline/plan.h"
#include "train/pipeline/progress/support.h"

namespace {

using namespace lumra::align;
using namespace lumra::train;

struct Run {
  ProgressReporter reporter{ProgressOptions{.quiet = true, .no_terminal = true}};
  std::atomic<std::uint64_t> calls{0};
  bool ready = prepare();
  PassGuard guard = reporter.begin_pass("mfcc", 200000, 0);

  bool prepare() {
    // The default plan of a large corpus: a few hundred steps for the estimate.
    reporter.set_callback(make_progress_callback([this](const ProgressUpdate&) { ++calls; }));
    reporter.set_plan(build_progress_plan(TrainConfig{}, 200000, true));
    reporter.start_stage("features", "");
    return true;
  }
};

Run& shared_run() {
  static Run run;
  return run;
}

void BM_Tick(benchmark::State& state) {
  Run& run = shared_run();
  for (auto _ : state) run.guard.tick(1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Tick)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

struct ReplayError {
  double mean = 0, late = 0;  // shares of the run
  std::uint64_t mismatches = 0;
};

// LUMRA_BENCH_TRACE: at a stage start, the predicted end; for the first stages
// also each stage's predicted and real time.
void trace_stage(const lumra::test::Timeline& t, const lumra::test::ReplayStage& s) {
  const double end = t.passes.back().end;
  const double now_s = s.clock.seconds();
  if (const auto eta = s.state.snapshot().eta)
    std::printf("  %-9s at %6.1f s: predicted end %+6.1f%%\n", s.stage.c_str(), now_s,
                100 * (now_s + std::chrono::duration<double>(*eta).count() - end) / end);
  if (s.stage != "tri" && s.stage != "lda" && s.stage != "mono") return;
  const auto steps = s.state.plan_steps();
  const auto now = s.clock.source()();
  const auto start = now - std::chrono::nanoseconds(static_cast<std::int64_t>(now_s * 1e9));
  std::map<std::string, double> actual;
  for (std::size_t k = s.first_pass; k < t.passes.size(); ++k) {
    const double next = k + 1 < t.passes.size() ? t.passes[k + 1].start : t.passes[k].end;
    actual[t.passes[k].stage] += next - t.passes[k].start;
  }
  std::vector<std::string> keys;
  for (const auto& st : steps)
    if (std::find(keys.begin(), keys.end(), st.stage) == keys.end()) keys.push_back(st.stage);
  for (const auto& key : keys) {
    auto copy = steps;
    for (auto& st : copy)
      if (st.stage != key && !st.ended) st.done = st.units;
    const auto r = estimate_remaining(copy, start, now, kEtaPriors);
    if (r && *r > 0.01) std::printf("      %-9s predicted %6.1f s, actual %6.1f s\n", key.c_str(), *r, actual[key]);
  }
}

// The replay feeds the run's Gaussian counts, pdfs and frame cap too.
ReplayError replay(const lumra::test::Timeline& t) {
  lumra::test::ReplayOptions options;
  options.model_sizes = true;
  if (std::getenv("LUMRA_BENCH_TRACE"))
    options.on_stage = [&](const lumra::test::ReplayStage& s) { trace_stage(t, s); };
  const lumra::test::ReplayRun run = lumra::test::replay_timeline(t, options);
  const auto mean = lumra::test::time_weighted_abs_mean(run.errors, run.total_seconds / 2);
  return ReplayError{mean.all / run.total_seconds, mean.late / run.total_seconds, run.mismatches};
}

void BM_EtaReplay(benchmark::State& state) {
  const char* paths = std::getenv("LUMRA_BENCH_TIMELINE");
  if (!paths || !*paths) {
    state.SkipWithError("LUMRA_BENCH_TIMELINE not set");
    return;
  }
  std::vector<std::string> files;
  std::stringstream ss(paths);
  for (std::string p; std::getline(ss, p, ':');)
    if (!p.empty()) files.push_back(p);
  for (auto _ : state) {
    for (const std::string& f : files) {
      const lumra::test::Timeline t = lumra::test::read_timeline(f);
      const ReplayError e = replay(t);
      std::printf(
          "%s: %zu passes, %.1f s: predicted end off by %.1f%% of the run on average (second half %.1f%%), "
          "%llu plan mismatches\n",
          f.c_str(), t.passes.size(), t.passes.back().end, 100 * e.mean, 100 * e.late,
          static_cast<unsigned long long>(e.mismatches));
    }
  }
}
BENCHMARK(BM_EtaReplay)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
