// Decision-tree building on a realistic triphone set, and bottom-up clustering.
//
// The statistics: 100,000 events of dimension 39 over 40 base phones with four
// word-position variants each, plus silence and noise phones (five-state,
// context-independent). Means depend strongly on the central phone and pdf
// class and moderately on six phonetic features of the left and right phones;
// frame counts are spread over 1..400 as in real alignments.
//
//   ./build/bench/bench_tree_build
//   ./build/bench/bench_tree_build --benchmark_filter=BottomUp
//
// Bottom-up clustering must stay quadratic in memory (one triangular table, a
// heap rebuilt at n² entries) and allocate nothing per merge step: the counters
// report the allocations of one call against the n - 1 merges it performs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <new>
#include <set>
#include <tuple>

#include "base/rng.h"
#include "kaldi/hmm/topology.h"
#include "kaldi/tree/build.h"
#include "kaldi/tree/cluster.h"
#include "kaldi/tree/heap.h"
#include "kaldi/tree/questions.h"

// Allocation counting for the calling thread.
namespace {
thread_local std::size_t g_allocs = 0;
thread_local std::size_t g_bytes = 0;
void* counted_new(std::size_t size) {
  ++g_allocs;
  g_bytes += size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace
void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace lumra;
using kaldi::Event;
using kaldi::GaussStats;

constexpr std::size_t kDim = 39;
constexpr std::uint32_t kBases = 40;
constexpr std::uint32_t kSil = 1, kSpn = 2;
constexpr std::uint32_t kNumPhones = 2 + 4 * kBases;  // ids 1..162
constexpr std::size_t kEvents = 100000;

std::uint32_t base_of(std::uint32_t phone) { return phone <= kSpn ? kBases + phone - 1 : (phone - 3) / 4; }

struct Setup {
  kaldi::Topology topo;
  kaldi::PhoneSets phone_sets;
  std::vector<std::size_t> num_pdf_classes;
  kaldi::TreeStats stats;
  kaldi::Questions questions;
  std::vector<std::vector<std::uint32_t>> question_sets;
};

GaussStats synth(base::Xoshiro256pp& rng, double n, const std::vector<double>& mu) {
  GaussStats g(kDim, 0.01);
  g.count = n;
  for (std::size_t d = 0; d < kDim; ++d) {
    const double m = mu[d] + rng.normal() / std::sqrt(n);
    const double v = std::max(0.05, 1.0 + 0.3 * rng.normal());
    g.stats(0, d) = n * m;
    g.stats(1, d) = n * (v + m * m);
  }
  return g;
}

const Setup& setup() {
  static const Setup s = [] {
    Setup out;
    std::vector<std::uint32_t> sil = {kSil, kSpn}, other;
    for (std::uint32_t p = 3; p <= kNumPhones; ++p) other.push_back(p);
    out.topo = kaldi::build_topology(sil, other, 5, 3);
    out.num_pdf_classes = out.topo.phone_to_num_pdf_classes();
    out.phone_sets = {{kSil}, {kSpn}};
    for (std::uint32_t b = 0; b < kBases; ++b) out.phone_sets.push_back({3 + 4 * b, 4 + 4 * b, 5 + 4 * b, 6 + 4 * b});

    auto rng = base::Xoshiro256pp::from_seed(2024);
    // Per base phone (and silence, noise): a mean per pdf class and six features.
    std::vector<std::vector<std::vector<double>>> central(kBases + 2);
    std::vector<std::vector<double>> context(kBases + 3, std::vector<double>(kDim, 0.0));
    std::vector<std::vector<double>> w(6, std::vector<double>(kDim));
    for (auto& row : w)
      for (auto& v : row) v = 0.8 * rng.normal();
    for (std::uint32_t b = 0; b < kBases + 2; ++b) {
      for (int c = 0; c < 5; ++c) {
        std::vector<double> m(kDim);
        for (auto& v : m) v = 3.0 * rng.normal();
        central[b].push_back(m);
      }
      for (int f = 0; f < 6; ++f)
        if (rng.next() & 1)
          for (std::size_t d = 0; d < kDim; ++d) context[b][d] += w[f][d];
    }
    // context[kBases + 2]: utterance edge (phone 0).
    auto ctx_of = [&](std::uint32_t phone) -> const std::vector<double>& {
      return phone == 0 ? context[kBases + 2] : context[base_of(phone)];
    };
    auto frames = [&] { return std::floor(std::exp(rng.uniform() * std::log(400.0))); };

    std::map<Event, GaussStats> events;
    for (std::uint32_t p : {kSil, kSpn})
      for (int c = 0; c < 5; ++c)
        events.emplace(Event{{-1, c}, {1, static_cast<std::int32_t>(p)}},
                       synth(rng, 5000.0 + 1000.0 * c, central[base_of(p)][static_cast<std::size_t>(c)]));
    auto pick_phone = [&] {
      // Skewed like real phone frequencies: low base phones more frequent.
      const double u = rng.uniform();
      const std::uint32_t b = static_cast<std::uint32_t>(kBases * u * u);
      return 3 + 4 * b + static_cast<std::uint32_t>(rng.next() % 4);
    };
    auto pick_context = [&]() -> std::uint32_t {
      const std::uint64_t r = rng.next() % 20;
      if (r == 0) return 0;
      if (r == 1) return kSil;
      return pick_phone();
    };
    while (events.size() < kEvents) {
      const std::uint32_t l = pick_context(), p = pick_phone(), r = pick_context();
      for (int c = 0; c < 3 && events.size() < kEvents; ++c) {
        Event e = {{-1, c},
                   {0, static_cast<std::int32_t>(l)},
                   {1, static_cast<std::int32_t>(p)},
                   {2, static_cast<std::int32_t>(r)}};
        if (events.count(e)) continue;
        std::vector<double> mu = central[base_of(p)][static_cast<std::size_t>(c)];
        const auto& cl = ctx_of(l);
        const auto& cr = ctx_of(r);
        for (std::size_t d = 0; d < kDim; ++d) mu[d] += (c == 0 ? 1.0 : 0.4) * cl[d] + (c == 2 ? 1.0 : 0.4) * cr[d];
        events.emplace(std::move(e), synth(rng, frames(), mu));
      }
    }
    for (auto& [e, g] : events) out.stats.emplace_back(e, std::move(g));
    out.question_sets = kaldi::obtain_questions(out.stats, out.phone_sets);
    out.questions = kaldi::Questions::for_tree(out.question_sets, out.topo);
    return out;
  }();
  return s;
}

void BM_ObtainQuestions(benchmark::State& state) {
  const Setup& s = setup();
  std::size_t n = 0;
  for (auto _ : state) {
    auto q = kaldi::obtain_questions(s.stats, s.phone_sets);
    n = q.size();
    benchmark::DoNotOptimize(q);
  }
  state.counters["question_sets"] = static_cast<double>(n);
  state.counters["events"] = static_cast<double>(s.stats.size());
}
BENCHMARK(BM_ObtainQuestions)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BuildTree(benchmark::State& state) {
  const Setup& s = setup();
  const std::vector<bool> yes(s.phone_sets.size(), true);
  std::uint32_t leaves = 0;
  for (auto _ : state) {
    const auto r = kaldi::build_tree(s.questions, s.phone_sets, s.num_pdf_classes, yes, yes, s.stats, 300.0,
                                     static_cast<std::int32_t>(state.range(0)), static_cast<double>(state.range(1)));
    leaves = r.num_leaves;
    benchmark::DoNotOptimize(leaves);
  }
  state.counters["leaves"] = leaves;
  state.counters["events"] = static_cast<double>(s.stats.size());
  state.counters["dim"] = kDim;
}
// Second argument: the cluster threshold; -1 clusters leaves with the smallest
// split gain (the training default), 0 keeps every split leaf.
BENCHMARK(BM_BuildTree)->Args({2000, -1})->Args({2000, 0})->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ClusterBottomUp(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  auto rng = base::Xoshiro256pp::from_seed(n);
  std::vector<GaussStats> points;
  for (std::size_t k = 0; k < n; ++k) {
    std::vector<double> mu(kDim);
    for (auto& v : mu) v = 2.0 * rng.normal();
    points.push_back(synth(rng, 20.0 + static_cast<double>(k % 50), mu));
  }
  std::size_t allocs = 0, bytes = 0, clusters = 0, runs = 0;
  std::int64_t elapsed_ns = 0;
  for (auto _ : state) {
    const std::size_t a0 = g_allocs, b0 = g_bytes;
    const auto t0 = std::chrono::steady_clock::now();
    // An infinite threshold merges everything: n - 1 merge steps.
    const auto r = kaldi::cluster_bottom_up(points, std::numeric_limits<double>::infinity());
    elapsed_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    ++runs;
    allocs = g_allocs - a0;
    bytes = g_bytes - b0;
    clusters = r.num_clusters;
    benchmark::DoNotOptimize(r);
  }
  state.counters["merges"] = static_cast<double>(n - clusters);
  state.counters["allocs"] = static_cast<double>(allocs);
  state.counters["allocs_beyond_copies"] = static_cast<double>(allocs - n);
  state.counters["alloc_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["n2_pair_MB"] = static_cast<double>(n * n * sizeof(kaldi::PairDistance)) / 1e6;
  state.counters["ns_per_n2"] =
      static_cast<double>(elapsed_ns) / static_cast<double>(runs) / static_cast<double>(n * n);
}
BENCHMARK(BM_ClusterBottomUp)->Arg(250)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
