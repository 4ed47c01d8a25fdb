// Adding utterances to a corpus under construction, as a scan of a large
// corpus does: 100,000 phone transcriptions, with few speakers and with one
// speaker per utterance (a flat corpus split by whole-stem prefixes). The cost
// per utterance should not grow with the number of speakers.
//
//   ./build/bench/bench_corpus_build
#include <benchmark/benchmark.h>

#include <string>

#include "io/lexicon.h"

namespace {

void BM_AddUtterances(benchmark::State& state) {
  const auto speakers = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kUtterances = 100000;
  const lumra::io::CorpusOptions options;
  std::size_t kept = 0;
  for (auto _ : state) {
    auto builder = lumra::io::Lexicon::build(options, nullptr);
    for (std::size_t i = 0; i < kUtterances; ++i) {
      const std::string id = "utt" + std::to_string(i);
      builder.add_utterance(id, "spk" + std::to_string(i % speakers), id + ".wav", "sil h e l o | w o r l d sil");
    }
    kept = builder.speakers().size();
    benchmark::DoNotOptimize(kept);
  }
  state.counters["speakers"] = static_cast<double>(kept);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kUtterances));
}
BENCHMARK(BM_AddUtterances)->Arg(100)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
