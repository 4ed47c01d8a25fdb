// MFCC speed on one core, as a multiple of real time (seconds of 16 kHz audio
// per second of computation): the "x_realtime" counter.
//
//   ./build/bench/bench_mfcc
#include "kaldi/feat/mfcc.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "base/rng.h"

namespace {

using lumra::kaldi::Mfcc;
using lumra::kaldi::MfccOptions;

// 10 s of a speech-like signal: a wandering tone with harmonics and noise.
std::vector<float> test_signal() {
  auto rng = lumra::base::Xoshiro256pp::from_seed(1);
  std::vector<float> s(160000);
  double phase = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double f = 120 + 60 * std::sin(i * 2e-4);
    phase += 2 * M_PI * f / 16000;
    s[i] = static_cast<float>(0.2 * std::sin(phase) + 0.1 * std::sin(3 * phase) + 0.01 * rng.normal());
    s[i] = std::round(s[i] * 32768) / 32768;
  }
  return s;
}

void run(benchmark::State& state, const MfccOptions& options) {
  const auto signal = test_signal();
  const Mfcc mfcc(options);
  for (auto _ : state) benchmark::DoNotOptimize(mfcc.compute(signal));
  const double seconds = static_cast<double>(signal.size()) / 16000.0;
  state.counters["x_realtime"] =
      benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_MfccDefault(benchmark::State& state) { run(state, MfccOptions{}); }
void BM_MfccSnipEdgesEnergy(benchmark::State& state) {
  MfccOptions o;
  o.snip_edges = true;
  o.use_energy = true;
  run(state, o);
}
void BM_MfccDither(benchmark::State& state) {
  MfccOptions o;
  o.dither = 1.0f;
  run(state, o);
}

BENCHMARK(BM_MfccDefault)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MfccSnipEdgesEnergy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MfccDither)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
