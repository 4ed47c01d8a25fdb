// Accumulation speed of the MLLT and fMLLR statistics at the model dimension 40,
// in frames per second on one thread, with soft posteriors over a 16-component
// mixture per frame.
#include <benchmark/benchmark.h>

#include <vector>

#include "base/matrix.h"
#include "base/rng.h"
#include "kaldi/gmm/diag.h"
#include "kaldi/transform/fmllr.h"
#include "kaldi/transform/mllt.h"

namespace {

using namespace lumra;

// kFrames is the number of frames fed per benchmark iteration, and the frames_per_second counters
// advance by exactly this much each pass.
constexpr std::size_t kDim = 40, kComponents = 16, kFrames = 512;

struct Workload {
  kaldi::DiagGmm gmm;
  std::vector<std::vector<float>> frames, posteriors;

  // The fixed seed gives every run the same mixture, frames and posteriors, and both benchmarks
  // read this one instance.
  Workload() {
    auto rng = base::Xoshiro256pp::from_seed(42);
    base::MatrixF means(kComponents, kDim), vars(kComponents, kDim);
    for (std::size_t c = 0; c < kComponents; ++c)
      for (std::size_t k = 0; k < kDim; ++k) {
        means(c, k) = static_cast<float>(rng.normal());
        vars(c, k) = static_cast<float>(0.5 + rng.uniform());
      }
    gmm.weights.assign(kComponents, 1.0f / kComponents);
    gmm.means_invvars = base::MatrixF(kComponents, kDim);
    gmm.inv_vars = base::MatrixF(kComponents, kDim);
    gmm.set_means_vars(means, vars);
    for (std::size_t t = 0; t < kFrames; ++t) {
      std::vector<float> x(kDim), p(kComponents, 0.0f);
      for (auto& v : x) v = static_cast<float>(rng.normal());
      // A dominant component and a few weaker ones, summing to 1.
      const auto top = static_cast<std::size_t>(rng.uniform() * kComponents);
      p[top] = 0.7f;
      // With 16 components the offsets 1, 6 and 11 never land on top or on each other, so the
      // posteriors sum to 0.7 + 0.3 = 1. For example, top = 14 adds 0.1 at 15, 4 and 9.
      for (int i = 0; i < 3; ++i) p[(top + 1 + static_cast<std::size_t>(i) * 5) % kComponents] += 0.1f;
      frames.push_back(std::move(x));
      posteriors.push_back(std::move(p));
    }
  }
};

const Workload& workload() {
  // Built once, on the first call, before either timed loop starts, so the setup cost never enters
  // a measurement.
  static const Workload w;
  return w;
}

void BM_MlltAccumulate(benchmark::State& state) {
  const Workload& w = workload();
  const double rand_prune = static_cast<double>(state.range(0));
  kaldi::MlltAccs accs(kDim, rand_prune);
  // This generator is passed to every accumulate call, and its state carries over from one
  // iteration to the next.
  auto rng = base::Xoshiro256pp::from_seed(1);
  std::size_t frames = 0;
  for (auto _ : state) {
    for (std::size_t t = 0; t < kFrames; ++t) accs.accumulate_from_posteriors(w.gmm, w.frames[t], w.posteriors[t], rng);
    frames += kFrames;
  }
  // Reading beta after the loop keeps the accumulated statistics observable.
  benchmark::DoNotOptimize(accs.beta());
  state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MlltAccumulate)->Arg(4)->Arg(0)->ArgName("rand_prune")->Unit(benchmark::kMillisecond);

void BM_FmllrAccumulate(benchmark::State& state) {
  const Workload& w = workload();
  kaldi::FmllrAccs accs(kDim);
  std::size_t frames = 0;
  for (auto _ : state) {
    for (std::size_t t = 0; t < kFrames; ++t) accs.accumulate_from_posteriors(w.gmm, w.frames[t], w.posteriors[t]);
    // Committing once per 512 frames happens inside the timed loop, so its cost is part of the
    // reported rate.
    accs.commit_single_frame_stats();
    frames += kFrames;
  }
  benchmark::DoNotOptimize(accs.beta());
  state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FmllrAccumulate)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
