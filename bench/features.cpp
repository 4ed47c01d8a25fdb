// Corpus feature extraction on all cores, decoding and resampling included, on
// the generated espeak-ng corpus (tests/fixtures/make_corpus.py). Counters:
// "x_realtime" (seconds of audio per second of wall time) and "utt_per_s".
// The argument is the thread count (0: all cores).
//
//   ./build/bench/bench_features
#include "align/features.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>

#include "audio/audio.h"
#include "base/parallel.h"
#include "fixtures/corpus_fixture.h"

namespace {

using namespace lumra;

void BM_ExtractFeatures(benchmark::State& state) {
  const auto& generated = test::generated_corpus();
  if (!generated) {
    state.SkipWithError(test::generated_corpus_skip_reason().c_str());
    return;
  }
  io::Corpus corpus;
  corpus.speakers = generated->speakers;
  double seconds = 0;
  for (const auto& u : generated->utterances) {
    io::Utterance utt;
    utt.id = u.id;
    utt.speaker = u.speaker;
    utt.audio_path = u.audio;
    corpus.utterances.push_back(std::move(utt));
    const auto audio = audio::load_audio(u.audio);
    seconds += static_cast<double>(audio.samples.size()) / audio.sample_rate;
  }
  const console::ProgressReporter progress(console::ProgressOptions{.quiet = true, .no_terminal = true});
  std::optional<base::ThreadLimit> limit;
  if (state.range(0) > 0) limit.emplace(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto features = align::extract_features(corpus, kaldi::MfccOptions{}, kaldi::DeltaOptions{}, 3, 3, progress,
                                            align::load_utterance_audio);
    benchmark::DoNotOptimize(features);
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["x_realtime"] = benchmark::Counter(seconds * iterations, benchmark::Counter::kIsRate);
  state.counters["utt_per_s"] =
      benchmark::Counter(static_cast<double>(corpus.utterances.size()) * iterations, benchmark::Counter::kIsRate);
  state.counters["audio_s"] = seconds;
}

BENCHMARK(BM_ExtractFeatures)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
