// The GPU paths against the CPU paths, side by side: frame scoring, GMM
// statistics accumulation and fMLLR statistics of one speaker.
//
// A model of 500 pdfs x 8 Gaussians of dimension 39; a batch of 16 utterances of
// 400 frames, each scored against 100 pdfs, and the same frames aligned in runs
// of one pdf for the statistics. Rates are frames per second.
//
// The GPU is the one select_scoring_device would choose. On a machine whose only
// adapter is a software one (Mesa's lavapipe), that is none: the program says
// so, benchmarks the CPU only and still reports how far the software adapter's
// results are from the CPU's (the figures the tests bound). With
// LUMRA_ALLOW_CPU_ADAPTER=1 the software adapter is benchmarked as the GPU.
//
//   ./build/bench/bench_gpu
//   LUMRA_ALLOW_CPU_ADAPTER=1 ./build/bench/bench_gpu
#include "kaldi/device/gpu.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/rng.h"
#include "bench_support.h"
#include "kaldi/device/accum.h"
#include "kaldi/device/cpu.h"
#include "kaldi/device/fmllr.h"
#include "kaldi/device/gpu_context.h"
#include "kaldi/gmm/accum.h"
#include "kaldi/gmm/am.h"
#include "kaldi/gmm/diag.h"
#include "kaldi/transform/fmllr.h"

namespace {

using lumra::base::MatrixF;
using namespace lumra::kaldi;

constexpr std::size_t kDim = 39;
constexpr std::size_t kPdfs = 500;
constexpr std::size_t kGauss = 8;
constexpr std::size_t kUtts = 16;
constexpr std::size_t kFrames = 400;
// Each utterance is scored against a window of this many consecutive pdfs, not against all 500.
constexpr std::size_t kListPdfs = 100;

// Benchmark data: 16 utterances of 400 frames, with a pdf list per utterance for scoring, a pdf
// per frame for the statistics and a weight per frame for fMLLR.
struct Fixture {
  AmDiagGmm am;
  std::vector<MatrixF> features;
  std::vector<std::vector<std::uint32_t>> lists;       // scoring
  std::vector<std::vector<std::uint32_t>> frame_pdfs;  // statistics
  std::vector<std::vector<float>> weights;             // fMLLR
  // Total frames over all utterances (16 x 400 = 6400), the numerator of every rate this program
  // reports.
  std::size_t frames = 0;
};

// Built once, on first use, from a fixed seed, so every benchmark and both the CPU and GPU paths
// see the same model and frames.
const Fixture& fixture() {
  static const Fixture fx = [] {
    Fixture f;
    auto rng = lumra::base::Xoshiro256pp::from_seed(11);
    for (std::size_t p = 0; p < kPdfs; ++p) {
      MatrixF means(kGauss, kDim), vars(kGauss, kDim);
      for (float& m : means.vec()) m = static_cast<float>(rng.normal());
      for (float& v : vars.vec()) v = static_cast<float>(0.5 + rng.uniform());
      f.am.add_pdf(lumra::bench::equal_weight_gmm(means, vars));
    }
    for (std::size_t u = 0; u < kUtts; ++u) {
      MatrixF x(kFrames, kDim);
      for (float& v : x.vec()) v = static_cast<float>(1.2 * rng.normal());
      f.features.push_back(std::move(x));
      auto& list = f.lists.emplace_back();
      // Start of the scoring window; for example, u = 11 gives 407 % 400 = 7, so pdfs 7 to 106.
      // Since first is at most 399, the window never passes pdf 498.
      const std::size_t first = (u * 37) % (kPdfs - kListPdfs);
      for (std::size_t j = 0; j < kListPdfs; ++j) list.push_back(static_cast<std::uint32_t>(first + j));
      auto& pdfs = f.frame_pdfs.emplace_back();
      auto& w = f.weights.emplace_back();
      // Fills the frame pdfs with runs of one random pdf, 3 plus a draw scaled by 8 frames long,
      // cutting the last run at 400 frames.
      while (pdfs.size() < kFrames) {
        const auto p = static_cast<std::uint32_t>(rng.uniform() * kPdfs);
        for (std::size_t run = 3 + static_cast<std::size_t>(rng.uniform() * 8); run > 0 && pdfs.size() < kFrames;
             --run) {
          pdfs.push_back(p);
          // Frames of pdfs below 20 get weight zero, so the fMLLR statistics include frames that
          // must add nothing.
          w.push_back(p < 20 ? 0.0f : 1.0f);
        }
      }
      f.frames += kFrames;
    }
    (void)f.am.packed_model();
    return f;
  }();
  return fx;
}

// The GPU that select_scoring_device would choose (null on a machine with only
// a software adapter), and a software adapter for the correctness figures.
struct Devices {
  // real is null when no GPU would be chosen; any is whatever adapter exists, the software one
  // included, and is used only for the correctness report.
  SharedGpuContext real, any;
};

const Devices& devices() {
  static const Devices d = [] {
    Devices out;
    out.real = select_scoring_device();
    // When a real GPU exists, the correctness report uses that same device.
    out.any = out.real ? out.real : detail::select_scoring_device_with({.allow_cpu_adapter = true});
    return out;
  }();
  return d;
}

// A null device selects the CPU path, which is how main runs the "/cpu" benchmarks.
std::vector<MatrixF> score(const SharedGpuContext& device) {
  const Fixture& f = fixture();
  return score_utterances(device, f.features, f.am, f.lists);
}

AccumAmDiagGmm accumulate(const SharedGpuContext& device) {
  const Fixture& f = fixture();
  AccumAmDiagGmm acc(f.am, kGmmAll);
  accumulate_on_device(device, f.features, f.frame_pdfs, f.am, acc);
  return acc;
}

FmllrAccs fmllr(const SharedGpuContext& device) {
  const Fixture& f = fixture();
  std::vector<const MatrixF*> feats;
  std::vector<const std::vector<std::uint32_t>*> pdfs;
  std::vector<const std::vector<float>*> weights;
  std::vector<std::size_t> chunks;
  for (std::size_t u = 0; u < kUtts; ++u) {
    feats.push_back(&f.features[u]);
    pdfs.push_back(&f.frame_pdfs[u]);
    weights.push_back(&f.weights[u]);
    // Chunk index of each utterance; if fmllr_chunk_positions returned 4, utterances 0 to 3 would
    // form chunk 0, 4 to 7 chunk 1, and so on.
    chunks.push_back(u / fmllr_chunk_positions(kUtts));
  }
  // When the GPU call gives nothing back, control falls through to the CPU path below, so that
  // batch is timed as CPU work.
  if (device)
    if (auto acc = accumulate_speaker_fmllr_on_gpu(*device, f.am, feats, pdfs, weights, chunks, kDim))
      return std::move(*acc);
  std::vector<std::optional<FrameWeights>> frames;
  // All 16 utterances form one speaker group, group 0, with positions 0 to 15; the first entry of
  // the result is that group's accumulator.
  SpeakerGroup group{0, {}};
  for (std::size_t u = 0; u < kUtts; ++u) {
    frames.push_back(FrameWeights{f.frame_pdfs[u], f.weights[u]});
    group.positions.push_back(u);
  }
  auto acc = std::move(accumulate_fmllr_groups_on_cpu(std::span(&group, 1), frames, f.features, f.am, kDim)[0].second);
  // Called only on the CPU result, before the statistics are read or returned.
  acc.commit_single_frame_stats();
  return acc;
}

// Best single-batch rate under keys such as "score/cpu"; written by measure during the runs and
// read by report_rates afterwards.
std::map<std::string, double> g_best_rate;  // frames per second, per benchmark

template <class Run>
void measure(benchmark::State& state, const std::string& name, Run&& run) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(run());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_best_rate[name] = std::max(g_best_rate[name], static_cast<double>(fixture().frames) / s);
  }
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(fixture().frames * state.iterations()), benchmark::Counter::kIsRate);
}

// max |a - b| / max |b| over a list of values (normalised maximum error).
double normalised_error(const std::vector<double>& got, const std::vector<double>& want) {
  // Example: got {1.1, 2}, want {1, 4} gives err 0.1 and scale 4, so 0.025; when every wanted
  // value is zero the raw absolute error is returned.
  double err = 0.0, scale = 0.0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    err = std::max(err, std::fabs(got[i] - want[i]));
    scale = std::max(scale, std::fabs(want[i]));
  }
  return scale > 0.0 ? err / scale : err;
}

// Runs each operation once on the CPU and once on the given device, outside the benchmark timing,
// and prints how far apart the results are.
void report_correctness(const SharedGpuContext& gpu) {
  // Scores: the largest relative difference (absolute below magnitude 1).
  const auto cpu_scores = score(nullptr), gpu_scores = score(gpu);
  double score_err = 0.0;
  for (std::size_t u = 0; u < cpu_scores.size(); ++u)
    for (std::size_t i = 0; i < cpu_scores[u].vec().size(); ++i) {
      const double c = cpu_scores[u].vec()[i], g = gpu_scores[u].vec()[i];
      // Dividing by at least 1 makes the difference relative for scores above magnitude 1 and
      // absolute below; c = 0.5, g = 0.5001 gives 1e-4.
      score_err = std::max(score_err, std::fabs(g - c) / std::max(1.0, std::fabs(c)));
    }
  const AccumAmDiagGmm ca = accumulate(nullptr), ga = accumulate(gpu);
  std::vector<double> c_stats, g_stats;
  double occ_err = 0.0, mean_err = 0.0, var_err = 0.0;
  std::size_t values = 0, differ = 0;
  auto count = [&](const std::vector<double>& g, const std::vector<double>& c) {
    values += c.size();
    // Counts values that are not bit-for-bit equal, a stricter figure than the normalised errors.
    for (std::size_t i = 0; i < c.size(); ++i) differ += g[i] != c[i];
  };
  for (std::size_t p = 0; p < ca.num_pdfs(); ++p) {
    count(ga.accums[p].occupancy, ca.accums[p].occupancy);
    count(ga.accums[p].mean_accumulator.vec(), ca.accums[p].mean_accumulator.vec());
    count(ga.accums[p].variance_accumulator.vec(), ca.accums[p].variance_accumulator.vec());
    occ_err = std::max(occ_err, normalised_error(ga.accums[p].occupancy, ca.accums[p].occupancy));
    mean_err =
        std::max(mean_err, normalised_error(ga.accums[p].mean_accumulator.vec(), ca.accums[p].mean_accumulator.vec()));
    var_err = std::max(
        var_err, normalised_error(ga.accums[p].variance_accumulator.vec(), ca.accums[p].variance_accumulator.vec()));
  }
  const FmllrAccs cf = fmllr(nullptr), gf = fmllr(gpu);
  double g_err = 0.0;
  for (std::size_t i = 0; i < kDim; ++i) g_err = std::max(g_err, normalised_error(gf.g(i).vec(), cf.g(i).vec()));
  std::printf("\ncorrectness on %s (GPU against CPU):\n", gpu_adapter_name(*gpu).c_str());
  std::printf("  scores: max relative difference %.3g (bound 1e-4)\n", score_err);
  std::printf("  GMM statistics, per pdf: occupancy %.3g, first order %.3g, second order %.3g (normalised max error)\n",
              occ_err, mean_err, var_err);
  std::printf("  GMM statistics: %zu of %zu values differ from the CPU's in any bit\n", differ, values);
  std::printf("  fMLLR statistics: beta %.3g, K %.3g, G %.3g (normalised max error)\n",
              std::fabs(gf.beta() - cf.beta()) / cf.beta(), normalised_error(gf.k().vec(), cf.k().vec()), g_err);
  // Counts one value for beta, then every entry of K and of each of the 39 G matrices; the same
  // loops count exact mismatches.
  std::size_t f_values = 1 + cf.k().vec().size(), f_differ = gf.beta() != cf.beta();
  for (std::size_t e = 0; e < cf.k().vec().size(); ++e) f_differ += gf.k().vec()[e] != cf.k().vec()[e];
  for (std::size_t i = 0; i < kDim; ++i) {
    f_values += cf.g(i).vec().size();
    for (std::size_t e = 0; e < cf.g(i).vec().size(); ++e) f_differ += gf.g(i).vec()[e] != cf.g(i).vec()[e];
  }
  std::printf("  fMLLR statistics: %zu of %zu values differ from the CPU's in any bit\n", f_differ, f_values);
}

// A missing GPU entry prints dashes; a CPU rate read with operator[] shows 0 when that benchmark
// did not run, for instance when filtered out.
void report_rates() {
  std::printf("\nrates in frames per second (best batch; lower bounds on a loaded machine):\n");
  std::printf("  %-22s %14s %14s %8s\n", "operation", "CPU", "GPU", "GPU/CPU");
  for (const char* op : {"score", "accumulate", "fmllr"}) {
    const double cpu = g_best_rate[std::string(op) + "/cpu"];
    const auto it = g_best_rate.find(std::string(op) + "/gpu");
    if (it == g_best_rate.end())
      std::printf("  %-22s %14.0f %14s %8s\n", op, cpu, "-", "-");
    else
      std::printf("  %-22s %14.0f %14.0f %8.2f\n", op, cpu, it->second, it->second / cpu);
  }
}

}  // namespace

// Registers benchmarks at run time, since whether the "/gpu" variants exist depends on the device
// found; with no real GPU only the three CPU ones are registered.
int main(int argc, char** argv) {
  const Devices& d = devices();
  for (const char* op : {"score", "accumulate", "fmllr"}) {
    for (const bool on_gpu : {false, true}) {
      if (on_gpu && !d.real) continue;
      const std::string name = std::string(op) + (on_gpu ? "/gpu" : "/cpu");
      const SharedGpuContext device = on_gpu ? d.real : nullptr;
      benchmark::RegisterBenchmark(("BM_" + name).c_str(),
                                   [name, device, op = std::string(op)](benchmark::State& s) {
                                     measure(s, name, [&] {
                                       // Each branch returns a double taken from the result, so
                                       // the work cannot be optimised away and measure gets one
                                       // return type.
                                       if (op == "score") return static_cast<double>(score(device).size());
                                       if (op == "accumulate") return accumulate(device).total_frames;
                                       return fmllr(device).beta();
                                     });
                                   })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The device summary, rates and correctness figures are printed after all benchmarks have
  // finished.
  if (d.real) {
    std::printf("\nGPU: %s%s\n", gpu_adapter_name(*d.real).c_str(),
                d.real->cpu_adapter ? " (a software adapter, allowed by LUMRA_ALLOW_CPU_ADAPTER=1)" : "");
  } else if (d.any) {
    std::printf(
        "\nno GPU on this machine, only the software adapter %s: GPU rates are not reported (it runs on the\n"
        "CPU and is slower than the CPU path); correctness figures only.\n",
        gpu_adapter_name(*d.any).c_str());
  } else {
    std::printf("\nno Vulkan adapter on this machine: CPU rates only.\n");
  }
  report_rates();
  // Correctness is reported whenever any adapter exists, even when only the software adapter is
  // present and no GPU rates were measured.
  if (d.any) report_correctness(d.any);
  return 0;
}
