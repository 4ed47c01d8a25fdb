// Frame scoring on the CPU against a plain single-precision product of the same
// shapes, in one run.
//
// A model of 2,000 pdfs x 8 Gaussians of dimension 40; a batch of 64 utterances
// of 500 frames, each scored against 100 pdfs (800 Gaussians), as batch
// alignment does. The rate counts 2 x dim multiply-adds (4 x dim floating-point
// operations) per Gaussian and frame, for scoring and for the product alike:
//   - BM_ScoreOneCore: score_utterances on one worker thread;
//   - BM_SgemmOneCore: one OpenBLAS sgemm [800, 81] x [81, 500] per utterance;
//   - BM_ScoreAllCores: score_utterances on every core.
// After the runs the program prints, from the fastest batch of each, scoring /
// sgemm on one core (target >= 0.6) and all cores / one core (target >= 6 on 8
// cores).
//
//   ./build/bench/bench_scoring
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/parallel.h"
#include "base/rng.h"
#include "kaldi/device/cpu.h"
#include "kaldi/gmm/am.h"
#include "kaldi/gmm/diag.h"

namespace {

using lumra::base::MatrixF;
using lumra::kaldi::AmDiagGmm;
using lumra::kaldi::DiagGmm;

constexpr std::size_t kDim = 40;
constexpr std::size_t kPdfs = 2000;
constexpr std::size_t kGauss = 8;
constexpr std::size_t kUtts = 64;
constexpr std::size_t kFrames = 500;
constexpr std::size_t kListPdfs = 100;

struct Fixture {
  AmDiagGmm am;
  std::vector<MatrixF> features;
  std::vector<std::vector<std::uint32_t>> pdfs;
  double flops = 0.0;  // per batch
};

const Fixture& fixture() {
  static const Fixture fx = [] {
    Fixture f;
    auto rng = lumra::base::Xoshiro256pp::from_seed(7);
    std::vector<DiagGmm> gmms;
    for (std::size_t p = 0; p < kPdfs; ++p) {
      MatrixF means(kGauss, kDim), vars(kGauss, kDim);
      for (float& m : means.vec()) m = static_cast<float>(rng.normal());
      for (float& v : vars.vec()) v = static_cast<float>(0.5 + rng.uniform());
      DiagGmm g;
      g.weights.assign(kGauss, 1.0f / kGauss);
      g.means_invvars = MatrixF(kGauss, kDim);
      g.inv_vars = MatrixF(kGauss, kDim, 1.0f);
      g.set_means_vars(means, vars);
      gmms.push_back(std::move(g));
    }
    f.am = AmDiagGmm::from_gmms(gmms);
    for (std::size_t u = 0; u < kUtts; ++u) {
      MatrixF x(kFrames, kDim);
      for (float& v : x.vec()) v = static_cast<float>(rng.normal());
      f.features.push_back(std::move(x));
      std::vector<std::uint32_t> list;
      const std::size_t first = (u * 37) % (kPdfs - kListPdfs);
      for (std::size_t j = 0; j < kListPdfs; ++j) list.push_back(static_cast<std::uint32_t>(first + j));
      f.pdfs.push_back(std::move(list));
    }
    f.flops = 4.0 * kDim * kGauss * kListPdfs * kFrames * kUtts;
    (void)f.am.packed_model();
    return f;
  }();
  return fx;
}

std::map<std::string, double>& rates() {
  static std::map<std::string, double> r;
  return r;
}

// Times every batch; the rate printed at the end uses the fastest batch, which
// is the least disturbed by other work on a shared machine.
template <class F>
void run_timed(benchmark::State& state, const std::string& name, F&& body) {
  const Fixture& fx = fixture();
  double seconds = 0.0, best = 1e30;
  std::size_t batches = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    body(fx);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    seconds += s;
    best = std::min(best, s);
    ++batches;
  }
  state.counters["GFLOP/s"] = fx.flops * static_cast<double>(batches) / seconds * 1e-9;
  state.counters["best_GFLOP/s"] = fx.flops / best * 1e-9;
  rates()[name] = fx.flops / best * 1e-9;
}

void BM_ScoreOneCore(benchmark::State& state) {
  const lumra::base::ThreadLimit limit(1);
  run_timed(state, "score_1", [](const Fixture& fx) {
    benchmark::DoNotOptimize(lumra::kaldi::score_utterances(nullptr, fx.features, fx.am, fx.pdfs));
  });
}

void BM_SgemmOneCore(benchmark::State& state) {
  const Fixture& fx = fixture();
  const auto pack = fx.am.packed_model();
  const std::size_t width = 2 * kDim + 1, gauss = kGauss * kListPdfs;
  // The same operands as scoring: gathered Gaussian rows and packed frames.
  std::vector<MatrixF> gathered, packed;
  for (std::size_t u = 0; u < kUtts; ++u) {
    MatrixF q(gauss, width);
    for (std::size_t j = 0; j < kListPdfs; ++j)
      for (std::size_t g = 0; g < kGauss; ++g) {
        const auto src = pack->rows.row(pack->offsets[fx.pdfs[u][j]] + g);
        std::copy(src.begin(), src.end(), q.row(j * kGauss + g).begin());
      }
    gathered.push_back(std::move(q));
    packed.push_back(lumra::kaldi::pack_feature_rows(fx.features[u]));
  }
  MatrixF out(gauss, kFrames);
  openblas_set_num_threads(1);
  run_timed(state, "sgemm_1", [&](const Fixture&) {
    for (std::size_t u = 0; u < kUtts; ++u) {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(gauss), static_cast<int>(kFrames),
                  static_cast<int>(width), 1.0f, gathered[u].data(), static_cast<int>(width), packed[u].data(),
                  static_cast<int>(width), 0.0f, out.data(), static_cast<int>(kFrames));
      benchmark::DoNotOptimize(out.data());
    }
  });
}

void BM_ScoreAllCores(benchmark::State& state) {
  const lumra::base::ThreadLimit limit(std::thread::hardware_concurrency());
  run_timed(state, "score_all", [](const Fixture& fx) {
    benchmark::DoNotOptimize(lumra::kaldi::score_utterances(nullptr, fx.features, fx.am, fx.pdfs));
  });
}

BENCHMARK(BM_ScoreOneCore)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SgemmOneCore)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ScoreAllCores)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& r = rates();
  if (r.count("score_1") && r.count("sgemm_1"))
    std::printf("one core: scoring %.1f GFLOP/s, sgemm %.1f GFLOP/s, ratio %.2f (target >= 0.60)\n", r["score_1"],
                r["sgemm_1"], r["score_1"] / r["sgemm_1"]);
  if (r.count("score_1") && r.count("score_all"))
    std::printf("all %u cores: scoring %.1f GFLOP/s, %.2fx one core (target >= 6 on 8 cores)\n",
                std::thread::hardware_concurrency(), r["score_all"], r["score_all"] / r["score_1"]);
  return 0;
}
