// Reading a full pronunciation dictionary: Debian's CMU dictionary from
// pocketsphinx-en-us (134,723 lines) when installed, else a generated one of
// the same size. Target: under 0.3 s per read.
//
//   ./build/bench/bench_dict_read
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace

BENCHMARK_MAIN();
