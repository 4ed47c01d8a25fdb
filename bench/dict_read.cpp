// Reading a full pronunciation dictionary: Debian's CMU dictionary from
// pocketsphinx-en-us (134,723 lines) when installed, else a generated one of
// the same size. Target: under 0.3 s per read. Also one word with many
// pronunciations (each new one is checked against those already read), beside
// plain hash-set insertion of the same lines as the reference: the two should
// grow alike, linearly.
//
//   ./build/bench/bench_dict_read
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/rng.h"
#include "io/dict.h"
#include "io/lexicon.h"

namespace {

namespace fs = std::filesystem;

fs::path dictionary_path() {
  const fs::path cmu = "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict";
  if (fs::exists(cmu)) return cmu;
  // Removed again when the program ends.
  struct Generated {
    fs::path path;
    ~Generated() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  };
  static const Generated generated{[] {
    const fs::path p = fs::temp_directory_path() / ("lumra_bench_dict_" + std::to_string(::getpid()) + ".dict");
    const char* phones[] = {"AA", "AE", "AH", "AO", "AW", "AY", "B",  "CH", "D", "DH", "EH", "ER", "EY",
                            "F",  "G",  "HH", "IH", "IY", "JH", "K",  "L",  "M", "N",  "NG", "OW", "OY",
                            "P",  "R",  "S",  "SH", "T",  "TH", "UH", "UW", "V", "W",  "Y",  "Z",  "ZH"};
    auto rng = lumra::base::Xoshiro256pp::from_seed(1);
    std::ofstream f(p);
    for (int i = 0; i < 134723; ++i) {
      std::string word;
      const int len = 3 + static_cast<int>(rng.next() % 8);
      for (int k = 0; k < len; ++k) word += static_cast<char>('a' + rng.next() % 26);
      f << word;
      if (i % 16 == 0) f << "(2)";
      for (int k = 0; k < len - 1; ++k) f << ' ' << phones[rng.next() % 39];
      f << '\n';
    }
    return p;
  }()};
  return generated.path;
}

void BM_DictionaryRead(benchmark::State& state) {
  const fs::path path = dictionary_path();
  std::size_t words = 0;
  for (auto _ : state) {
    const auto dict = lumra::io::Dictionary::read(path);
    words = dict.size();
    benchmark::DoNotOptimize(words);
  }
  state.counters["words"] = static_cast<double>(words);
  state.SetLabel(path.string());
}
BENCHMARK(BM_DictionaryRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_LexiconBuild(benchmark::State& state) {
  const auto dict = lumra::io::Dictionary::read(dictionary_path());
  const lumra::io::CorpusOptions options;
  std::size_t phones = 0;
  for (auto _ : state) {
    auto builder = lumra::io::Lexicon::build(options, &dict);
    phones = builder.phones().size();
    benchmark::DoNotOptimize(phones);
  }
  state.counters["phones"] = static_cast<double>(phones);
}
BENCHMARK(BM_LexiconBuild)->Unit(benchmark::kMillisecond);

std::string one_word_text(std::int64_t n) {
  std::string text;
  for (std::int64_t i = 0; i < n; ++i) text += "w P" + std::to_string(i) + " Q\n";
  return text;
}

void BM_OneWordManyPronunciations(benchmark::State& state) {
  const std::string text = one_word_text(state.range(0));
  for (auto _ : state) {
    const auto dict = lumra::io::Dictionary::parse(text, "bench");
    benchmark::DoNotOptimize(dict.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OneWordManyPronunciations)->Arg(25000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The reference: every line into a standard hash set of strings.
void BM_HashSetOfLines(benchmark::State& state) {
  const std::string text = one_word_text(state.range(0));
  for (auto _ : state) {
    std::unordered_set<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      lines.insert(std::string_view(text).substr(start, end - start));
      start = end + 1;
    }
    benchmark::DoNotOptimize(lines.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashSetOfLines)->Arg(25000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
