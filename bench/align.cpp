// The full alignment pass end to end, as a multiple of real time on all cores:
// audio decoding and features, graphs, the alignment, for a speaker-adapted
// model fMLLR and the second alignment, intervals and boundary refinement.
//
// Corpus: the generated 20-minute espeak-ng benchmark corpus (14 voices, built
// on first use under the build folder). Models: monophones trained by hand on
// it (tests/fixtures/hand_model.h; 32 rounds, 2,000 Gaussians over about 440
// pdfs, deltas, 39 dimensions), speaker-independent ("si") and speaker-adapted ("sa", with
// the speaker-independent alignment model and per-speaker fMLLR). Audio is
// decoded from the files in every run, as the align command does.
//
//   - BM_FullPass/{si,sa}_{plain,refine}: counters "x_realtime" (seconds of audio
//     per second of wall time), "x_realtime_per_core" (per second of CPU time of
//     all threads: times 8 it is what 8 idle cores would reach), the share of the wall time of each step
//     ("features", "graphs", "stage_feats", "align", "fmllr_stats", "fmllr", "align2",
//     "intervals", "refine"), "failed" utterances and "peak_rss_mb" (the
//     process's peak so far).
//   - BM_FullPassHours: only when LUMRA_BENCH_HOURS=H is set: the benchmark
//     corpus repeated to H hours of audio (files decoded again for every
//     repetition), aligned with "sa" and refinement; run it alone to read the
//     pass's memory bound from "peak_rss_mb":
//       LUMRA_BENCH_HOURS=10 ./build/bench/bench_align --benchmark_filter=Hours
//
// Targets: 500x real time on 8 cores with refinement, 1,000x without.
//
//   ./build/bench/bench_align
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "align/full_pass.h"
#include "base/log.h"
#include "base/parallel.h"
#include "full_pass_fixture.h"

namespace {

using namespace lumra;
using Duration = align::FullPassTimings::Duration;

double seconds_of(Duration d) { return std::chrono::duration<double>(d).count(); }

void report(benchmark::State& state, const align::FullPassTimings& t, double wall, double cpu, double audio_seconds) {
  state.counters["x_realtime"] = audio_seconds / wall;
  // Seconds of audio per second of CPU time over all threads: what one fully
  // available core does, whatever else loads the machine.
  state.counters["x_realtime_per_core"] = audio_seconds / cpu;
  const auto share = [&](const char* name, Duration d) { state.counters[name] = seconds_of(d) / wall; };
  share("features", t.features);
  share("graphs", t.graphs);
  share("stage_feats", t.stage_feats);
  share("align", t.first_align);
  share("fmllr_stats", t.fmllr_stats);
  share("fmllr", t.fmllr);
  share("align2", t.second_align);
  share("intervals", t.intervals);
  share("refine", t.refine);
  state.counters["failed"] = static_cast<double>(t.failed);
  state.counters["peak_rss_mb"] = bench::peak_rss_mb();
  state.counters["audio_s"] = audio_seconds;
}

void BM_FullPass(benchmark::State& state, bool adapted, bool refine) {
  const bench::BenchModels* models = bench::bench_models();
  if (!models) {
    state.SkipWithError(test::generated_corpus_skip_reason().c_str());
    return;
  }
  const model::ModelBundle& bundle = adapted ? *models->sa : *models->si;
  align::FullPassOptions options;
  if (refine) options.refine = align::RefineOptions{.max_shift_ms = 30};
  const base::log::CaptureLog quiet(base::log::Filter::parse("error"));
  for (auto _ : state) {
    align::FullPassTimings timings;
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = bench::process_cpu_seconds();
    const auto out = align::run_full_pass(models->corpus, bundle, nullptr, std::nullopt, options,
                                          align::load_utterance_audio, &timings);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(out.data());
    report(state, timings, wall, bench::process_cpu_seconds() - cpu_start, models->generated->seconds);
  }
}

void BM_FullPassHours(benchmark::State& state) {
  const char* hours_text = std::getenv("LUMRA_BENCH_HOURS");
  if (!hours_text) {
    state.SkipWithError("set LUMRA_BENCH_HOURS=H to align H hours (run alone for the memory figure)");
    return;
  }
  const double hours = std::strtod(hours_text, nullptr);
  const bench::BenchModels* models = bench::bench_models();
  if (!models) {
    state.SkipWithError(test::generated_corpus_skip_reason().c_str());
    return;
  }
  if (!(hours > 0.0) || hours > 100.0) {
    state.SkipWithError("LUMRA_BENCH_HOURS must be a number of hours above 0 and at most 100");
    return;
  }
  const std::size_t copies = static_cast<std::size_t>(std::ceil(hours * 3600.0 / models->generated->seconds));
  io::Corpus corpus = models->corpus;
  corpus.utterances.clear();
  for (std::size_t c = 0; c < copies; ++c)
    for (io::Utterance u : models->corpus.utterances) {
      u.id += "#" + std::to_string(c);
      corpus.utterances.push_back(std::move(u));
    }
  align::FullPassOptions options;
  options.refine = align::RefineOptions{.max_shift_ms = 30};
  const base::log::CaptureLog quiet(base::log::Filter::parse("error"));
  for (auto _ : state) {
    align::FullPassTimings timings;
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = bench::process_cpu_seconds();
    const auto out = align::run_full_pass(corpus, *models->sa, nullptr, std::nullopt, options,
                                          align::load_utterance_audio, &timings);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(out.data());
    report(state, timings, wall, bench::process_cpu_seconds() - cpu_start,
           models->generated->seconds * static_cast<double>(copies));
  }
}

BENCHMARK_CAPTURE(BM_FullPass, si_plain, false, false)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(BM_FullPass, si_refine, false, true)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(BM_FullPass, sa_plain, true, false)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(BM_FullPass, sa_refine, true, true)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_FullPassHours)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
