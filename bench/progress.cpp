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
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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

struct RecordedPass {
  std::string stage, text;
  std::uint64_t units = 0, gaussians = 0;
  double start = 0, end = 0;
};

struct Timeline {
  std::map<std::string, std::uint64_t> pdfs;  // per stage key
  std::uint64_t utterances = 0, frames = 0;
  bool align_at_end = false;
  std::vector<RecordedPass> passes;
};

Timeline read_timeline(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  Timeline t;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# utterances ", 0) == 0) t.utterances = std::stoull(line.substr(13));
    if (line.rfind("# frames ", 0) == 0) t.frames = std::stoull(line.substr(9));
    if (line.rfind("# pdfs ", 0) == 0) {
      std::stringstream ss(line.substr(7));
      std::string key;
      std::uint64_t n = 0;
      ss >> key >> n;
      t.pdfs[key] = n;
    }
    if (line.rfind("# align_at_end ", 0) == 0) t.align_at_end = line.substr(15) == "1";
    if (line.rfind("pass\t", 0) != 0) continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string piece; std::getline(ss, piece, '\t');) f.push_back(piece);
    if (f.size() != 7) throw std::runtime_error("bad pass line: " + line);
    const auto value = [&](std::size_t i) { return f[i].substr(f[i].find('=') + 1); };
    const double secs = std::stod(value(4)), end = std::stod(value(6));
    t.passes.push_back(RecordedPass{f[1], f[2], std::stoull(value(3)), std::stoull(value(5)), end - secs, end});
  }
  return t;
}

struct ReplayError {
  double mean = 0, late = 0;  // shares of the run
  std::uint64_t mismatches = 0;
};

ReplayError replay(const Timeline& t) {
  lumra::test::ManualClock clock;
  const ProgressReporter reporter(ProgressOptions{.quiet = true, .no_terminal = true, .clock = clock.source()});
  reporter.set_plan(build_progress_plan(TrainConfig{}, t.utterances, t.align_at_end));
  reporter.set_eta_priors(kEtaPriors);
  const auto& state = *reporter.state();
  const double end = t.passes.back().end;
  std::vector<std::pair<double, double>> samples;  // (time, predicted end - real end)
  const auto move_to = [&](double s) {
    if (s > clock.seconds()) clock.advance(s - clock.seconds());
  };
  std::string stage;
  std::uint64_t gaussians = 0;
  for (std::size_t i = 0; i < t.passes.size();) {
    std::size_t j = i;
    std::uint64_t units = 0;
    while (j < t.passes.size() && t.passes[j].stage == t.passes[i].stage && t.passes[j].text == t.passes[i].text)
      units += t.passes[j++].units;
    if (t.passes[i].stage != stage) {
      move_to(t.passes[i].start);
      if (!stage.empty()) reporter.finish_stage(stage, "");
      stage = t.passes[i].stage;
      reporter.start_stage(stage, "");
      if (std::getenv("LUMRA_BENCH_TRACE"))
        if (const auto eta = state.snapshot().eta)
          std::printf("  %-9s at %6.1f s: predicted end %+6.1f%%\n", stage.c_str(), clock.seconds(),
                      100 * (clock.seconds() + std::chrono::duration<double>(*eta).count() - end) / end);
      if (std::getenv("LUMRA_BENCH_TRACE") && (stage == "tri" || stage == "lda" || stage == "mono")) {
        const auto steps = state.plan_steps();
        const auto now = clock.source()();
        const auto start = now - std::chrono::nanoseconds(static_cast<std::int64_t>(clock.seconds() * 1e9));
        std::map<std::string, double> actual;
        for (std::size_t k = i; k < t.passes.size(); ++k) {
          const std::string& st = t.passes[k].stage;
          const double next = k + 1 < t.passes.size() ? t.passes[k + 1].start : t.passes[k].end;
          actual[st] += next - t.passes[k].start;
        }
        std::vector<std::string> keys;
        for (const auto& st : steps)
          if (std::find(keys.begin(), keys.end(), st.stage) == keys.end()) keys.push_back(st.stage);
        for (const auto& key : keys) {
          auto copy = steps;
          for (auto& st : copy)
            if (st.stage != key && !st.ended) st.done = st.units;
          const auto r = estimate_remaining(copy, start, now, kEtaPriors);
          if (r && *r > 0.01)
            std::printf("      %-9s predicted %6.1f s, actual %6.1f s\n", key.c_str(), *r, actual[key]);
        }
      }
      if (stage == "mono" && t.frames > 0) reporter.cap_planned_gaussians(t.frames / 20);
    }
    // A pass line carries the Gaussian count of the model the pass ran with:
    // the update that made it reported it before the pass.
    if (t.passes[i].gaussians != gaussians) {
      gaussians = t.passes[i].gaussians;
      reporter.iteration_complete(IterationReport{.stage = stage,
                                                  .iteration = 1,
                                                  .num_iterations = 1,
                                                  .loglike_per_frame = 0,
                                                  .gaussians = gaussians,
                                                  .failed = 0,
                                                  .elapsed = {},
                                                  .pdfs = t.pdfs.count(stage) ? t.pdfs.at(stage) : 0});
    }
    std::uint64_t done = 0;
    for (; i < j; ++i) {
      const RecordedPass& p = t.passes[i];
      move_to(p.start);
      const PassGuard guard = reporter.begin_pass(p.text, units, done);
      constexpr int kTicks = 20;
      std::uint64_t ticked = 0;
      for (int k = 1; k <= kTicks; ++k) {
        move_to(p.start + (p.end - p.start) * k / kTicks);
        const std::uint64_t target = p.units * static_cast<std::uint64_t>(k) / kTicks;
        guard.tick(target - ticked);
        ticked = target;
        if (const auto eta = state.snapshot().eta)
          samples.emplace_back(clock.seconds(), clock.seconds() + std::chrono::duration<double>(*eta).count() - end);
      }
      done += p.units;
    }
  }
  reporter.finish_stage(stage, "");
  ReplayError r;
  r.mismatches = state.mismatches();
  reporter.finish();
  double sum = 0, span = 0, late = 0, late_span = 0;
  for (std::size_t i = 0; i + 1 < samples.size(); ++i) {
    const double dt = samples[i + 1].first - samples[i].first;
    sum += std::abs(samples[i].second) * dt;
    span += dt;
    if (samples[i].first >= end / 2) {
      late += std::abs(samples[i].second) * dt;
      late_span += dt;
    }
  }
  r.mean = span > 0 ? sum / span / end : 0;
  r.late = late_span > 0 ? late / late_span / end : 0;
  return r;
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
      const Timeline t = read_timeline(f);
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
