// GMM statistics of a batch through accumulate_on_device (the CPU path): models
// of 16,000 Gaussians of dimension 40: 2,000 pdfs x 8 Gaussians, 80 pdfs x 200
// Gaussians or 8 pdfs x 2,000 Gaussians (the sizes of the busiest pdfs late in
// training, silence above all), 256
// utterances of 300 frames whose frames sit in runs of one pdf as in an
// alignment. Counter "frames_per_s" on one core and on every core; the
// statistics are the same bits in both.
//
//   ./build/bench/bench_accum_batch
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <thread>
#include <vector>

#include "base/parallel.h"
#include "base/rng.h"
#include "bench_support.h"
#include "kaldi/device/accum.h"
#include "kaldi/gmm/diag.h"

namespace {

using namespace lumra;

constexpr std::size_t kTotalGauss = 16000, kDim = 40, kUtterances = 256, kFrames = 300;

struct Setup {
  kaldi::AmDiagGmm am;
  std::vector<base::MatrixF> features;
  std::vector<std::vector<std::uint32_t>> pdfs;

  explicit Setup(std::size_t kGauss) {
    const std::size_t kPdfs = kTotalGauss / kGauss;
    auto rng = base::Xoshiro256pp::from_seed(31);
    std::vector<base::MatrixF> means;
    for (std::size_t p = 0; p < kPdfs; ++p) {
      base::MatrixF m(kGauss, kDim), v(kGauss, kDim);
      for (float& x : m.vec()) x = static_cast<float>(2.0 * rng.normal());
      for (float& x : v.vec()) x = static_cast<float>(0.5 + rng.uniform());
      am.add_pdf(bench::equal_weight_gmm(m, v));
      means.push_back(std::move(m));
    }
    for (std::size_t u = 0; u < kUtterances; ++u) {
      base::MatrixF x(kFrames, kDim);
      std::vector<std::uint32_t> ids;
      while (ids.size() < kFrames) {
        const auto p = static_cast<std::uint32_t>(rng.next() % kPdfs);
        for (std::size_t run = 3 + rng.next() % 6; run > 0 && ids.size() < kFrames; --run) ids.push_back(p);
      }
      for (std::size_t t = 0; t < kFrames; ++t)
        for (std::size_t d = 0; d < kDim; ++d)
          x(t, d) = static_cast<float>(means[ids[t]](rng.next() % kGauss, d) + rng.normal());
      features.push_back(std::move(x));
      pdfs.push_back(std::move(ids));
    }
  }
};

const Setup& setup(std::size_t gauss) {
  static std::map<std::size_t, Setup> setups;
  auto it = setups.find(gauss);
  if (it == setups.end()) it = setups.emplace(gauss, Setup(gauss)).first;
  return it->second;
}

void run(benchmark::State& state, std::size_t threads) {
  const Setup& s = setup(static_cast<std::size_t>(state.range(0)));
  const base::ThreadLimit limit(threads);
  for (auto _ : state) {
    kaldi::AccumAmDiagGmm acc(s.am, kaldi::kGmmAll);
    kaldi::accumulate_on_device(nullptr, s.features, s.pdfs, s.am, acc);
    benchmark::DoNotOptimize(acc.total_log_like);
  }
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(kUtterances * kFrames * state.iterations()), benchmark::Counter::kIsRate);
}

void BM_AccumulateOneCore(benchmark::State& state) { run(state, 1); }
void BM_AccumulateAllCores(benchmark::State& state) { run(state, std::thread::hardware_concurrency()); }

BENCHMARK(BM_AccumulateOneCore)
    ->ArgName("gauss")
    ->Arg(8)
    ->Arg(200)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_AccumulateAllCores)
    ->ArgName("gauss")
    ->Arg(8)
    ->Arg(200)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
