// Monophone training speed: seconds of wall time per hour of audio with every
// core, and the peak resident memory of the process.
//
// The corpus is the generated espeak-ng corpus (tests/fixtures/make_corpus.py)
// repeated until it holds LUMRA_BENCH_MINUTES minutes of audio (default 60);
// every copy gets its own speakers, so speaker normalisation and chunking see a
// corpus of that size. The run is the whole training entry with a schedule of
// one monophone stage at the default settings (40 iterations, mixing up to 1,000
// Gaussians): feature extraction from the audio files, then the stage.
//   - BM_TrainMono: counters "s_per_hour" (target under 20 on 8 cores),
//     "features_s_per_hour" (the part spent extracting features), "hours" and
//     "peak_rss_mb".
//
//   ./build/bench/bench_train_mono
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../tests/fixtures/corpus_fixture.h"
#include "base/log.h"
#include "base/parallel.h"
#include "console/log_file.h"
#include "io/corpus.h"
#include "train/run.h"

namespace {

using namespace lumra;
using Clock = std::chrono::steady_clock;

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

std::uint64_t minutes_wanted() {
  const char* text = std::getenv("LUMRA_BENCH_MINUTES");
  if (!text) return 60;
  const long long v = std::atoll(text);
  return v > 0 ? static_cast<std::uint64_t>(v) : 60;
}

struct LargeCorpus {
  io::Corpus corpus;
  double hours = 0;  // of audio
};

// The generated corpus repeated to about `minutes` of audio.
std::optional<LargeCorpus> large_corpus(std::uint64_t minutes) {
  const auto& generated = test::generated_corpus();
  if (!generated) return std::nullopt;
  const io::Corpus base = io::Corpus::scan(generated->corpus, io::CorpusOptions{.dict = generated->dictionary});
  double seconds = 0;
  for (const auto& u : base.utterances) {
    const audio::Audio audio = audio::load_audio(u.audio_path);
    seconds += static_cast<double>(audio.samples.size()) / audio.sample_rate;
  }
  const auto copies = static_cast<std::size_t>(std::max(1.0, static_cast<double>(minutes) * 60.0 / seconds + 0.5));
  io::Corpus out = base;
  out.utterances.clear();
  out.speakers.clear();
  for (std::size_t k = 0; k < copies; ++k) {
    for (const auto& s : base.speakers) out.speakers.push_back(s + "_" + std::to_string(k));
    for (io::Utterance u : base.utterances) {
      u.id += "_" + std::to_string(k);
      u.speaker += "_" + std::to_string(k);
      out.utterances.push_back(std::move(u));
    }
  }
  return LargeCorpus{std::move(out), static_cast<double>(copies) * seconds / 3600.0};
}

void BM_TrainMono(benchmark::State& state) {
  const auto large = large_corpus(minutes_wanted());
  if (!large) {
    state.SkipWithError(test::generated_corpus_skip_reason().c_str());
    return;
  }
  // LUMRA_BENCH_PROGRESS_LOG: where to keep the per-pass timing lines.
  if (const char* log = std::getenv("LUMRA_BENCH_PROGRESS_LOG")) console::set_progress_log(log);
  train::TrainConfig config;
  config.schedule = {train::StageSpec::Mono{}};
  train::TrainOptions options;
  options.progress = console::ProgressOptions{.quiet = true, .no_terminal = true};
  std::atomic<std::int64_t> features_ns{0};
  const auto start = std::make_shared<Clock::time_point>();
  options.callback = console::make_progress_callback([&, start](const console::ProgressUpdate& u) {
    // The first update of the monophone stage ends feature extraction.
    if (u.stage == "Monophone" && features_ns.load() == 0)
      features_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - *start).count();
  });

  const io::Corpus& corpus = large->corpus;
  double seconds = 0;
  for (auto _ : state) {
    features_ns = 0;
    *start = Clock::now();
    const train::TrainOutput out = train::run_training(corpus, config, nullptr, std::nullopt, options);
    seconds = std::chrono::duration<double>(Clock::now() - *start).count();
    benchmark::DoNotOptimize(out.bundle.am.num_gauss());
  }
  const double hours = large->hours;
  state.counters["hours"] = hours;
  state.counters["s_per_hour"] = seconds / hours;
  state.counters["features_s_per_hour"] = static_cast<double>(features_ns.load()) / 1e9 / hours;
  state.counters["peak_rss_mb"] = peak_rss_mb();
  state.counters["threads"] = static_cast<double>(base::thread_count());
}
BENCHMARK(BM_TrainMono)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
