// Frame scoring on the CPU against an independent reference in the same run:
// numpy's single-precision matrix product of the same shapes on one thread
// (numpy carries its own BLAS and picks its kernel for this processor).
//
// A model of 2,000 pdfs x 8 Gaussians of dimension 40; a batch of 64 utterances
// of 500 frames, each scored against 100 pdfs (800 Gaussians), as batch
// alignment does. The rate counts 2 x dim multiply-adds (4 x dim floating-point
// operations) per Gaussian and frame, for scoring, the kernel and numpy alike:
//   - BM_ScoreOneCore: score_utterances on one worker thread (gathering,
//     packing, dot products and the per-pdf reduction);
//   - BM_DotOneCore: the dot-product kernel alone, [800, 81] by [500, 81] per
//     utterance;
//   - BM_ScoreAllCores: score_utterances on every core.
// The reference: `python3` (or $PYTHON) times numpy.matmul of [800, 81] by
// [81, 500] per utterance over the same batch, with OPENBLAS_NUM_THREADS=1 and
// threadpoolctl's limit of one thread; OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE
// are removed from that child's environment only, so numpy picks its own
// kernel, which it reports (through threadpoolctl, when installed).
// After the runs the program prints, from the fastest batch of each, scoring /
// numpy and kernel / numpy on one core (target >= 0.60) and all cores / one
// core (target >= 6 on 8 idle cores), with the machine's load.
//
//   ./build/bench/bench_scoring
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/cpu.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "bench_support.h"
#include "kaldi/device/cpu.h"
#include "kaldi/device/dot.h"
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
      gmms.push_back(lumra::bench::equal_weight_gmm(means, vars));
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
  lumra::bench::rates()[name] = fx.flops / best * 1e-9;
}

void BM_ScoreOneCore(benchmark::State& state) {
  const lumra::base::ThreadLimit limit(1);
  run_timed(state, "score_1", [](const Fixture& fx) {
    benchmark::DoNotOptimize(lumra::kaldi::score_utterances(nullptr, fx.features, fx.am, fx.pdfs));
  });
}

void BM_DotOneCore(benchmark::State& state) {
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
  run_timed(state, "dot_1", [&](const Fixture&) {
    for (std::size_t u = 0; u < kUtts; ++u) {
      lumra::kaldi::dot_products(gathered[u], packed[u], out);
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
BENCHMARK(BM_DotOneCore)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ScoreAllCores)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The reference's script: the fastest of at least 2 s of batches, in GFLOP/s
// counted as above, then the BLAS numpy ran.
constexpr const char* kNumpyScript = R"py(
import sys, time
import numpy as np
utts, gauss, frames, width = (int(a) for a in sys.argv[1:5])
flops = float(sys.argv[5])
try:
    from threadpoolctl import threadpool_info, threadpool_limits
    limits = threadpool_limits(1)
except ImportError:
    threadpool_info = None
rng = np.random.default_rng(7)
q = [rng.standard_normal((gauss, width)).astype(np.float32) for _ in range(utts)]
x = [rng.standard_normal((frames, width)).astype(np.float32) for _ in range(utts)]
out = np.empty((gauss, frames), np.float32)
best, spent = 1e30, 0.0
while spent < 2.0 or best == 1e30:
    t0 = time.perf_counter()
    for u in range(utts):
        np.matmul(q[u], x[u].T, out=out)
    s = time.perf_counter() - t0
    best, spent = min(best, s), spent + s
print("gflops", flops / best * 1e-9)
if threadpool_info is None:
    print("kernel unknown (threadpoolctl not installed)")
else:
    for i in threadpool_info():
        print("kernel", i.get("internal_api"), i.get("version"), i.get("architecture"), "threads", i.get("num_threads"))
)py";

struct Reference {
  double gflops = 0.0;
  std::string kernel;
};

// Runs the numpy reference in a child process; gflops 0 when it fails.
Reference numpy_reference() {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const char* python = std::getenv("PYTHON") ? std::getenv("PYTHON") : "python3";
  const std::string args[] = {std::to_string(kUtts), std::to_string(kGauss * kListPdfs), std::to_string(kFrames),
                              std::to_string(2 * kDim + 1), std::to_string(fixture().flops)};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    unsetenv("OPENBLAS_CORETYPE");
    unsetenv("OPENBLAS_L2_SIZE");
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    setenv("OMP_NUM_THREADS", "1", 1);
    setenv("MKL_NUM_THREADS", "1", 1);
    execlp(python, python, "-c", kNumpyScript, args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str(),
           args[4].c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  Reference r;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("gflops ", 0) == 0) r.gflops = std::atof(line.c_str() + 7);
    if (line.rfind("kernel ", 0) == 0) r.kernel += (r.kernel.empty() ? "" : "; ") + line.substr(7);
  }
  if (pid <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) r.gflops = 0.0;
  return r;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  if (!lumra::bench::run_benchmarks(argc, argv)) return 1;
  auto& r = lumra::bench::rates();
  std::printf("vector unit: %s (LUMRA_SIMD caps it)\n",
              std::string(lumra::base::simd_level_name(lumra::base::simd_level())).c_str());
  std::printf("load average before the reference: %s\n", load_average().c_str());
  const Reference ref = numpy_reference();
  if (ref.gflops > 0.0) {
    std::printf("numpy reference, one thread: %.1f GFLOP/s (%s)\n", ref.gflops, ref.kernel.c_str());
    if (r.count("score_1"))
      std::printf("one core: scoring %.1f GFLOP/s, %.2f x numpy (target >= 0.60)\n", r["score_1"],
                  r["score_1"] / ref.gflops);
    if (r.count("dot_1"))
      std::printf("one core: dot-product kernel %.1f GFLOP/s, %.2f x numpy\n", r["dot_1"], r["dot_1"] / ref.gflops);
  } else {
    std::printf("numpy reference failed (is numpy installed for python3 or $PYTHON?)\n");
  }
  if (r.count("score_1") && r.count("score_all"))
    std::printf("all %u cores: scoring %.1f GFLOP/s, %.2fx one core (target >= 6 on 8 idle cores)\n",
                std::thread::hardware_concurrency(), r["score_all"], r["score_all"] / r["score_1"]);
  std::printf("load average after: %s\n", load_average().c_str());
  return 0;
}
