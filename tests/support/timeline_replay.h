// Replays a recorded training run through a progress reporter on a manual
// clock, so the estimate of the time left can be measured without training
// again: the estimate's test (tests/train/pipeline/progress/eta_test.cpp) runs
// it on the committed timeline, bench/progress.cpp on bench_train's logs.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "align/progress.h"
#include "train/config/train_config.h"
#include "train/pipeline/plan.h"
#include "train/pipeline/progress/support.h"

namespace lumra::test {

// One "pass" timing line of a progress log (console::pass_timing_line):
//   pass<TAB>stage<TAB>text<TAB>units=N<TAB>secs=S<TAB>gauss=G<TAB>at=T
// where `at` is when the pass (or its chunk) ended, in seconds from the plan.
struct RecordedPass {
  std::string stage, text;
  std::uint64_t units = 0;
  std::uint64_t gaussians = 0;  // of the model the pass ran with
  double start = 0, end = 0;    // seconds from the plan
};

// A progress log: its pass lines in order and the header lines a recording
// adds; every other line is ignored.
//   # utterances N      the corpus size the plan is built for
//   # align_at_end 0|1  whether the run aligned at the end
//   # priors cpu|gpu    the prior edition (cpu when absent)
//   # frames N          the corpus's frames (bench_train)
//   # pdfs KEY N        the pdfs of stage KEY's model (bench_train)
struct Timeline {
  std::uint64_t utterances = 0, frames = 0;
  bool align_at_end = false;
  bool cpu = true;
  std::map<std::string, std::uint64_t> pdfs;  // per stage key
  std::vector<RecordedPass> passes;
};

// Throws std::runtime_error for a file it cannot open and for a pass line that
// has not the seven fields above with their names; std::invalid_argument or
// std::out_of_range for a number that does not parse.
inline Timeline read_timeline(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  Timeline t;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# utterances ", 0) == 0) t.utterances = std::stoull(line.substr(13));
    if (line.rfind("# frames ", 0) == 0) t.frames = std::stoull(line.substr(9));
    if (line.rfind("# align_at_end ", 0) == 0) t.align_at_end = line.substr(15) == "1";
    if (line.rfind("# priors ", 0) == 0) t.cpu = line.substr(9) == "cpu";
    if (line.rfind("# pdfs ", 0) == 0) {
      std::stringstream ss(line.substr(7));
      std::string key;
      std::uint64_t n = 0;
      ss >> key >> n;
      t.pdfs[key] = n;
    }
    if (line.rfind("pass\t", 0) != 0) continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string piece; std::getline(ss, piece, '\t');) f.push_back(piece);
    if (f.size() != 7) throw std::runtime_error("bad pass line: " + line);
    const auto value = [&](std::size_t i, const char* name) {
      const std::string prefix = std::string(name) + "=";
      if (f[i].rfind(prefix, 0) != 0) throw std::runtime_error("bad pass line: " + line);
      return f[i].substr(prefix.size());
    };
    const double secs = std::stod(value(4, "secs")), end = std::stod(value(6, "at"));
    t.passes.push_back(
        RecordedPass{f[1], f[2], std::stoull(value(3, "units")), std::stoull(value(5, "gauss")), end - secs, end});
  }
  return t;
}

// A stage the replay has just started (after start_stage).
struct ReplayStage {
  const std::string& stage;
  std::size_t first_pass;  // index in Timeline::passes
  const ManualClock& clock;
  const console::ProgressState& state;
};

// The reporter after one tick of a pass.
struct ReplayTick {
  double seconds;                         // on the manual clock
  const console::ProgressUpdate& update;  // the snapshot taken after the tick
  const console::ProgressState& state;
};

struct ReplayOptions {
  // Also tells the reporter what the run's model updates did: a pass's
  // Gaussian count (and the stage's "# pdfs") before the first pass that ran
  // with it, and the monophone cap from "# frames" as the pipeline sets it.
  bool model_sizes = false;
  std::function<void(const ReplayStage&)> on_stage;
  std::function<void(const ReplayTick&)> on_tick;
};

struct ReplayRun {
  double total_seconds = 0;  // the recorded run's end
  // (seconds, predicted end - real end) after every tick that had an estimate.
  std::vector<std::pair<double, double>> errors;
  std::optional<std::chrono::nanoseconds> eta_at_end;  // once the last stage finished
  std::uint64_t mismatches = 0;
};

// Feeds the timeline to a quiet reporter with the default plan for its corpus:
// consecutive lines of one stage and text are the chunks of one pass, each
// opened at its start and ticked 20 times up to its end. Throws
// std::runtime_error for a timeline without passes.
inline ReplayRun replay_timeline(const Timeline& t, const ReplayOptions& options = {}) {
  using namespace lumra::console;
  if (t.passes.empty()) throw std::runtime_error("a timeline without pass lines");
  ManualClock clock;
  const ProgressReporter reporter(ProgressOptions{.quiet = true, .no_terminal = true, .clock = clock.source()});
  reporter.set_plan(train::build_progress_plan(train::TrainConfig{}, t.utterances, t.align_at_end));
  reporter.set_eta_priors(t.cpu ? kEtaPriors : kEtaPriorsGpu);
  const auto& state = *reporter.state();
  ReplayRun run;
  run.total_seconds = t.passes.back().end;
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
      if (options.on_stage) options.on_stage(ReplayStage{stage, i, clock, state});
      if (options.model_sizes && stage == "mono" && t.frames > 0) reporter.cap_planned_gaussians(t.frames / 20);
    }
    if (options.model_sizes && t.passes[i].gaussians != gaussians) {
      gaussians = t.passes[i].gaussians;
      const auto pdfs = t.pdfs.find(stage);
      reporter.iteration_complete(IterationReport{.stage = stage,
                                                  .iteration = 1,
                                                  .num_iterations = 1,
                                                  .loglike_per_frame = 0,
                                                  .gaussians = gaussians,
                                                  .failed = 0,
                                                  .elapsed = {},
                                                  .pdfs = pdfs == t.pdfs.end() ? 0 : pdfs->second});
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
        const ProgressUpdate u = state.snapshot();
        if (u.eta)
          run.errors.emplace_back(clock.seconds(),
                                  clock.seconds() + std::chrono::duration<double>(*u.eta).count() - run.total_seconds);
        if (options.on_tick) options.on_tick(ReplayTick{clock.seconds(), u, state});
      }
      done += p.units;
    }
  }
  reporter.finish_stage(stage, "");
  run.eta_at_end = state.snapshot().eta;
  run.mismatches = state.mismatches();
  reporter.finish();
  return run;
}

// The mean of |value| over samples (seconds, value), each weighed by the time
// to the next one (ticks are evenly spaced within a pass, not in time), over
// the whole span and over the samples from `late_from` on; 0 without a span.
struct WeightedMean {
  double all = 0, late = 0;
};
inline WeightedMean time_weighted_abs_mean(const std::vector<std::pair<double, double>>& samples, double late_from) {
  double sum = 0, span = 0, late = 0, late_span = 0;
  for (std::size_t i = 0; i + 1 < samples.size(); ++i) {
    const double dt = samples[i + 1].first - samples[i].first;
    sum += std::abs(samples[i].second) * dt;
    span += dt;
    if (samples[i].first >= late_from) {
      late += std::abs(samples[i].second) * dt;
      late_span += dt;
    }
  }
  return {span > 0 ? sum / span : 0.0, late_span > 0 ? late / late_span : 0.0};
}

}  // namespace lumra::test
