// Viterbi alignment of one utterance on one core: the graph of a 20-word
// sentence (3 to 5 phones a word, every fourth word with a second pronunciation,
// optional silences, 3-state phones and a 5-state silence as training builds
// them, a monophone tree), 1,000 frames, default AlignOptions (beam 10, retry
// beam 40, acoustic scale 0.1, min_active 20).
//
// The score matrix follows an equal alignment of the graph: at each frame the pdf
// of that alignment scores -60 and every other pdf lower by a uniform 5 to 60
// (Separated), 0 to 20 (Moderate) or 0 to 5 (Flat, a near worst case in which
// almost every reachable token stays inside the beam). Reported as frames aligned per
// second; graph flattening and the traceback are included, scoring is not.
//
//   ./build/bench/bench_viterbi
#include "kaldi/align/viterbi.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "base/matrix.h"
#include "base/rng.h"
#include "kaldi/align/equal.h"
#include "kaldi/hmm/context.h"
#include "kaldi/hmm/graph.h"
#include "kaldi/hmm/topology.h"
#include "kaldi/hmm/transition.h"

namespace {

using namespace lumra;
using kaldi::GraphPronunciation;

constexpr std::uint32_t kPhones = 40;  // non-silence phones 2 .. 41
constexpr std::size_t kWords = 20, kFrames = 1000;

struct Setup {
  kaldi::Topology topo;
  kaldi::ContextDependency tree;
  kaldi::TransitionModel model;
  std::vector<std::vector<std::uint32_t>> phone_lists;
  std::vector<std::vector<GraphPronunciation>> words;
  kaldi::TrainingGraph graph;
  std::vector<std::uint32_t> pdfs;
  std::vector<std::size_t> columns;
  std::vector<std::uint32_t> reference;  // equal alignment the scores follow

  static kaldi::Topology topology() {
    std::vector<std::uint32_t> other(kPhones);
    std::iota(other.begin(), other.end(), 2u);
    const std::vector<std::uint32_t> sil = {1};
    return kaldi::build_topology(sil, other, 5, 3);
  }
  static kaldi::ContextDependency monophone_tree(const kaldi::Topology& topo) {
    std::vector<std::vector<std::uint32_t>> sets;
    for (std::uint32_t p = 1; p <= kPhones + 1; ++p) sets.push_back({p});
    std::int32_t counter = 0;
    auto map = kaldi::stub_map_for_phone_sets(sets, topo, std::vector<bool>(sets.size(), false), counter);
    return kaldi::ContextDependency(1, 0, std::move(map));
  }

  Setup() : topo(topology()), tree(monophone_tree(topo)), model(tree, topo) {
    auto rng = base::Xoshiro256pp::from_seed(11);
    const auto draw = [&](std::uint64_t n) { return rng.next() % n; };
    words.resize(kWords);
    phone_lists.reserve(kWords * 2);
    for (std::size_t w = 0; w < kWords; ++w) {
      const std::size_t prons = w % 4 == 3 ? 2 : 1;
      for (std::size_t k = 0; k < prons; ++k) {
        auto& phones = phone_lists.emplace_back();
        const std::size_t n = 3 + draw(3);
        for (std::size_t i = 0; i < n; ++i) phones.push_back(2 + static_cast<std::uint32_t>(draw(kPhones)));
      }
    }
    std::size_t next = 0;
    for (std::size_t w = 0; w < kWords; ++w) {
      const std::size_t prons = w % 4 == 3 ? 2 : 1;
      for (std::size_t k = 0; k < prons; ++k)
        words[w].push_back(GraphPronunciation{phone_lists[next++], {}, {}, {}, {}});
    }
    graph = kaldi::compile_training_graph(std::span<const std::vector<GraphPronunciation>>(words), model, tree,
                                          kaldi::GraphOptions{});
    pdfs = graph.pdfs(model.id_to_pdf());
    columns = kaldi::build_column_map(pdfs);
    const auto equal = kaldi::equal_align(graph, kFrames, model, 5, 0);
    if (!equal) throw std::runtime_error("equal alignment of the benchmark graph failed");
    reference = equal->alignment;
  }

  base::MatrixF scores(float gap_lo, float gap_hi) const {
    auto rng = base::Xoshiro256pp::from_seed(12);
    base::MatrixF ll(kFrames, pdfs.size());
    for (std::size_t t = 0; t < kFrames; ++t) {
      const std::size_t truth = columns[model.id_to_pdf()[reference[t]]];
      for (std::size_t c = 0; c < pdfs.size(); ++c)
        ll(t, c) = c == truth ? -60.0f : -60.0f - (gap_lo + (gap_hi - gap_lo) * static_cast<float>(rng.uniform()));
    }
    return ll;
  }
};

const Setup& setup() {
  static const Setup s;
  return s;
}

void run(benchmark::State& state, float gap_lo, float gap_hi) {
  const Setup& s = setup();
  const base::MatrixF ll = s.scores(gap_lo, gap_hi);
  const kaldi::AlignOptions options;
  for (auto _ : state) {
    auto r = kaldi::viterbi_align(s.graph, s.model.id_to_pdf(), ll.view(), s.columns, options);
    if (!r) state.SkipWithError("alignment failed");
    benchmark::DoNotOptimize(r);
  }
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(kFrames * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["graph_states"] = static_cast<double>(s.graph.num_states());
  state.counters["pdfs"] = static_cast<double>(s.pdfs.size());
}

// Compiling the graph (with self-loops and transition weights), per utterance.
void BM_CompileGraph(benchmark::State& state) {
  const Setup& s = setup();
  for (auto _ : state) {
    auto g = kaldi::compile_training_graph(std::span<const std::vector<GraphPronunciation>>(s.words), s.model, s.tree,
                                           kaldi::GraphOptions{});
    benchmark::DoNotOptimize(g);
  }
  state.counters["graphs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ViterbiSeparated(benchmark::State& state) { run(state, 5.0f, 60.0f); }
void BM_ViterbiModerate(benchmark::State& state) { run(state, 0.0f, 20.0f); }
void BM_ViterbiFlat(benchmark::State& state) { run(state, 0.0f, 5.0f); }

}  // namespace

BENCHMARK(BM_CompileGraph)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ViterbiSeparated)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ViterbiModerate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ViterbiFlat)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
