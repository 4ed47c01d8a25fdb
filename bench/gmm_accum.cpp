// Throughput of GMM statistics accumulation on the CPU: frames scored under their
// pdf's mixture and added to double-precision statistics, for a 39-dimensional
// model, on one core and on all cores (fixed chunks summed in order).
//
// The rate "gauss_per_s" counts frames x Gaussians of the frame's pdf per second.
//
//   ./build/bench/bench_gmm_accum
#include <benchmark/benchmark.h>

#include <cmath>
#include <thread>
#include <vector>

#include "base/parallel.h"
#include "base/rng.h"
#include "bench_support.h"
#include "kaldi/gmm/accum.h"
#include "kaldi/gmm/am.h"
#include "kaldi/gmm/diag.h"

namespace {

using lumra::base::MatrixF;
using lumra::kaldi::AccumAmDiagGmm;
using lumra::kaldi::AmDiagGmm;
using lumra::kaldi::DiagGmm;

constexpr std::size_t kDim = 39;
constexpr std::size_t kPdfs = 100;
constexpr std::size_t kFrames = 50000;
constexpr std::size_t kChunkFrames = 5000;

struct Fixture {
  AmDiagGmm am;
  MatrixF frames;
  std::vector<std::uint32_t> pdfs;
};

// A model of kPdfs mixtures with `gauss` components each, and frames drawn from
// the mixture of their pdf (so posteriors are as peaked as in training).
const Fixture& fixture(std::size_t gauss) {
  static std::vector<std::unique_ptr<Fixture>> cache(257);
  auto& slot = cache.at(gauss);
  if (slot) return *slot;
  auto fx = std::make_unique<Fixture>();
  auto rng = lumra::base::Xoshiro256pp::from_seed(1);
  std::vector<DiagGmm> gmms;
  std::vector<MatrixF> means_of, vars_of;
  for (std::size_t p = 0; p < kPdfs; ++p) {
    MatrixF means(gauss, kDim), vars(gauss, kDim);
    for (float& m : means.vec()) m = static_cast<float>(2.0 * rng.normal());
    for (float& v : vars.vec()) v = static_cast<float>(0.5 + rng.uniform());
    gmms.push_back(lumra::bench::equal_weight_gmm(means, vars));
    means_of.push_back(std::move(means));
    vars_of.push_back(std::move(vars));
  }
  fx->am = AmDiagGmm::from_gmms(gmms);
  fx->frames = MatrixF(kFrames, kDim);
  for (std::size_t f = 0; f < kFrames; ++f) {
    const auto pdf = static_cast<std::uint32_t>(f % kPdfs);
    const std::size_t k = static_cast<std::size_t>(rng.uniform() * static_cast<double>(gauss));
    for (std::size_t d = 0; d < kDim; ++d)
      fx->frames(f, d) = static_cast<float>(means_of[pdf](k, d) + std::sqrt(vars_of[pdf](k, d)) * rng.normal());
    fx->pdfs.push_back(pdf);
  }
  slot = std::move(fx);
  return *slot;
}

AccumAmDiagGmm accumulate(const Fixture& fx) {
  return *lumra::base::map_reduce_chunks<AccumAmDiagGmm>(
      kFrames, kChunkFrames,
      [&](std::size_t b, std::size_t e) {
        AccumAmDiagGmm acc(fx.am, lumra::kaldi::kGmmAll);
        for (std::size_t f = b; f < e; ++f) acc.accumulate_for_gmm(fx.am, fx.frames.row(f), fx.pdfs[f], 1.0f);
        return acc;
      },
      [](AccumAmDiagGmm& acc, AccumAmDiagGmm&& next) { acc.add(next); });
}

// range(0): Gaussians per pdf; range(1): threads (0 = all cores).
void BM_Accumulate(benchmark::State& state) {
  const auto gauss = static_cast<std::size_t>(state.range(0));
  std::size_t threads = static_cast<std::size_t>(state.range(1));
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  const Fixture& fx = fixture(gauss);
  lumra::base::ThreadLimit limit(threads);
  for (auto _ : state) {
    AccumAmDiagGmm acc = accumulate(fx);
    benchmark::DoNotOptimize(acc.total_log_like);
  }
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["gauss_per_s"] = benchmark::Counter(
      static_cast<double>(kFrames * gauss) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["frames_per_s"] = benchmark::Counter(
      static_cast<double>(kFrames) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Accumulate)
    ->ArgNames({"gauss", "threads"})
    ->ArgsProduct({{8, 32, 128}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
