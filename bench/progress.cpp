// Cost of one progress tick, the call every per-utterance task makes: a tick on
// a planned pass with a callback installed (the throttled estimate, redraw and
// callback included), from one thread and from several at once.
//
//   ./build/bench/bench_progress
#include "align/progress.h"

#include <benchmark/benchmark.h>

#include <atomic>

#include "train/config/train_config.h"
#include "train/pipeline/plan.h"

namespace {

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

}  // namespace

BENCHMARK_MAIN();
