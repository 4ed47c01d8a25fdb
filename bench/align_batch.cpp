// Batch alignment (frame scoring plus Viterbi search) as a multiple of real time.
//
// A model of 2,000 pdfs x 8 Gaussians of dimension 40 behind a left-context tree
// (42 phones, 3-state phones and a 5-state silence, every (phone, state, left
// phone) mapped onto the 2,000 pdfs); 256 utterances of 3 s (300 frames of
// 10 ms) whose transcripts are 8 to 12 words of 3 to 5 phones with optional
// silences; features drawn from the model along an equal alignment of each
// graph, so the search has a clear best path as with a trained model. Graphs are
// built before timing. Sub-batches of 64 utterances (the pipeline's default),
// default AlignOptions, the CPU path.
//   - BM_AlignBatchAllCores / BM_AlignBatchOneCore: counter "x_realtime" =
//     seconds of audio aligned per second of wall time.
// After the runs the program prints both and their ratio (target: 1,000x real
// time on 8 cores).
//
//   ./build/bench/bench_align_batch
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "align/batch.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "bench_support.h"
#include "kaldi/align/equal.h"
#include "kaldi/gmm/diag.h"
#include "kaldi/hmm/context.h"
#include "kaldi/hmm/event_map.h"
#include "kaldi/hmm/graph.h"
#include "kaldi/hmm/topology.h"
#include "kaldi/hmm/transition.h"

namespace {

using namespace lumra;

constexpr std::uint32_t kPhones = 41;  // silence 1, others 2 .. 41
constexpr std::uint32_t kPdfs = 2000;
constexpr std::size_t kGauss = 8, kDim = 40;
constexpr std::size_t kUtterances = 256, kFrames = 300;
constexpr double kFrameSeconds = 0.01;

kaldi::Topology topology() {
  std::vector<std::uint32_t> other(kPhones - 1);
  std::iota(other.begin(), other.end(), 2u);
  const std::vector<std::uint32_t> sil = {1};
  return kaldi::build_topology(sil, other, 5, 3);
}

// Window [left, phone, right]: the pdf of (phone, pdf class, left phone), the
// combinations numbered in order and folded onto kPdfs pdfs.
kaldi::ContextDependency left_context_tree() {
  std::uint32_t next = 0;
  std::vector<std::optional<kaldi::EventMap>> by_phone(kPhones + 1);
  for (std::uint32_t p = 1; p <= kPhones; ++p) {
    const std::uint32_t classes = p == 1 ? 5 : 3;
    std::vector<std::optional<kaldi::EventMap>> by_class(classes);
    for (std::uint32_t c = 0; c < classes; ++c) {
      std::vector<std::optional<kaldi::EventMap>> by_left(kPhones + 1);
      for (std::uint32_t l = 0; l <= kPhones; ++l) by_left[l] = kaldi::EventMap::constant(next++ % kPdfs);
      by_class[c] = kaldi::EventMap::table(0, std::move(by_left));
    }
    by_phone[p] = kaldi::EventMap::table(-1, std::move(by_class));
  }
  return kaldi::ContextDependency(3, 1, kaldi::EventMap::table(1, std::move(by_phone)));
}

struct Setup {
  kaldi::Topology topo = topology();
  kaldi::ContextDependency tree = left_context_tree();
  kaldi::TransitionModel model{tree, topo};
  kaldi::AmDiagGmm am;
  align::GraphBatch graphs;
  std::vector<base::MatrixF> features;

  Setup() {
    auto rng = base::Xoshiro256pp::from_seed(21);
    std::vector<base::MatrixF> means, sds;
    for (std::uint32_t p = 0; p < model.num_pdfs(); ++p) {
      base::MatrixF m(kGauss, kDim), v(kGauss, kDim), sd(kGauss, kDim);
      for (std::size_t e = 0; e < m.size(); ++e) {
        m.vec()[e] = static_cast<float>(2.0 * rng.normal());
        v.vec()[e] = static_cast<float>(0.5 + rng.uniform());
        sd.vec()[e] = std::sqrt(v.vec()[e]);
      }
      am.add_pdf(bench::equal_weight_gmm(m, v));
      means.push_back(std::move(m));
      sds.push_back(std::move(sd));
    }
    kaldi::GraphOptions options;
    for (std::size_t u = 0; u < kUtterances; ++u) {
      std::vector<std::vector<std::uint32_t>> phones;
      const std::size_t words = 8 + rng.next() % 5;
      for (std::size_t w = 0; w < words; ++w) {
        auto& ph = phones.emplace_back();
        for (std::size_t i = 0, n = 3 + rng.next() % 3; i < n; ++i)
          ph.push_back(2 + static_cast<std::uint32_t>(rng.next() % (kPhones - 1)));
      }
      std::vector<std::vector<kaldi::GraphPronunciation>> prons;
      for (const auto& ph : phones) prons.push_back({kaldi::GraphPronunciation{ph, {}, {}, {}, {}}});
      graphs.graphs.push_back(kaldi::compile_training_graph(
          std::span<const std::vector<kaldi::GraphPronunciation>>(prons), model, tree, options));
      graphs.pdfs.push_back(graphs.graphs.back().pdfs(model.id_to_pdf()));
      const auto path = kaldi::equal_align(graphs.graphs.back(), kFrames, model, 3, u);
      if (!path) throw std::runtime_error("equal alignment of a benchmark graph failed");
      base::MatrixF x(kFrames, kDim);
      for (std::size_t t = 0; t < kFrames; ++t) {
        const std::uint32_t pdf = model.id_to_pdf()[path->alignment[t]];
        const std::size_t k = rng.next() % kGauss;
        for (std::size_t d = 0; d < kDim; ++d)
          x(t, d) = static_cast<float>(means[pdf](k, d) + sds[pdf](k, d) * rng.normal());
      }
      features.push_back(std::move(x));
    }
    (void)am.packed_model();
  }
};

const Setup& setup() {
  static const Setup s;
  return s;
}

void run(benchmark::State& state, std::size_t threads, const std::string& name) {
  const Setup& s = setup();
  const base::ThreadLimit limit(threads);
  const console::ProgressReporter reporter(console::ProgressOptions{.quiet = true, .no_terminal = true});
  double seconds = 0.0;
  std::size_t batches = 0, failed = 0, pdfs = 0;
  for (const auto& p : s.graphs.pdfs) pdfs += p.size();
  for (auto _ : state) {
    const console::PassGuard pass = reporter.begin_pass("align", kUtterances, 0);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = align::align_batch({.transition_model = s.model,
                                 .am = s.am,
                                 .device = nullptr,
                                 .options = kaldi::AlignOptions{},
                                 .batch_utts = 64},
                                s.graphs, s.features, pass);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    failed += r.failed;
    ++batches;
    benchmark::DoNotOptimize(r);
  }
  const double audio = static_cast<double>(kUtterances * kFrames * batches) * kFrameSeconds;
  state.counters["x_realtime"] = audio / seconds;
  state.counters["failed"] = static_cast<double>(failed) / static_cast<double>(batches);
  state.counters["pdfs_per_utt"] = static_cast<double>(pdfs) / kUtterances;
  bench::rates()[name] = audio / seconds;
}

void BM_AlignBatchAllCores(benchmark::State& state) { run(state, std::thread::hardware_concurrency(), "all"); }
void BM_AlignBatchOneCore(benchmark::State& state) { run(state, 1, "one"); }

BENCHMARK(BM_AlignBatchAllCores)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_AlignBatchOneCore)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::run_benchmarks(argc, argv)) return 1;
  auto& r = bench::rates();
  if (r.count("all"))
    std::printf("all %u cores: %.0fx real time (target 1,000x on 8 cores)\n", std::thread::hardware_concurrency(),
                r["all"]);
  if (r.count("one")) std::printf("one core: %.0fx real time\n", r["one"]);
  if (r.count("all") && r.count("one")) std::printf("all cores / one core: %.2f\n", r["all"] / r["one"]);
  return 0;
}
