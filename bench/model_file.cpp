// Writing and reading a model file of a large model: 150,000 Gaussians of
// dimension 40 over 2,000 pdfs, LDA features, a triphone-shaped tree.
// Target: under 0.5 s for each of write and read.
//
//   ./build/bench/bench_model_file
//
// Write includes encoding, the temporary file, fsync and the rename; read
// includes reading the file, decoding and the consistency checks. The Encode and
// Decode benchmarks are the in-memory parts alone.
#include "model/model_file/model_file.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "model/model_file/model_file_fixture.h"

namespace {

using namespace lumra::kaldi;
using namespace lumra::model;

const ModelBundle& large_bundle() {
  static const ModelBundle bundle = lumra::test::make_sample_bundle({.num_base_phones = 40,
                                                                     .num_pdfs = 2000,
                                                                     .total_gauss = 150000,
                                                                     .pipeline = lumra::test::Pipeline::Lda,
                                                                     .lda_dim = 40});
  return bundle;
}

std::filesystem::path bench_path() {
  return std::filesystem::temp_directory_path() / ("lumra_bench_model_" + std::to_string(::getpid()) + ".lumra");
}

void BM_Write(benchmark::State& state) {
  const ModelBundle& b = large_bundle();
  const auto path = bench_path();
  for (auto _ : state) ModelFile::write(path, b);
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
  state.counters["gaussians"] = static_cast<double>(b.am.num_gauss());
  std::filesystem::remove(path);
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Read(benchmark::State& state) {
  const ModelBundle& b = large_bundle();
  const auto path = bench_path();
  ModelFile::write(path, b);
  for (auto _ : state) {
    ModelBundle back = ModelFile::read(path);
    benchmark::DoNotOptimize(back.am.num_pdfs());
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Encode(benchmark::State& state) {
  const ModelBundle& b = large_bundle();
  for (auto _ : state) {
    std::string bytes = ModelFile::to_bytes(b);
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Decode(benchmark::State& state) {
  const std::string bytes = ModelFile::to_bytes(large_bundle());
  for (auto _ : state) {
    ModelBundle back = ModelFile::from_bytes(bytes, "bench");
    benchmark::DoNotOptimize(back.am.num_pdfs());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
