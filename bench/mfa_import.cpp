// Import of a large MFA acoustic model: 150,000 Gaussians of dimension 40 over
// 2,000 pdfs, LDA features, a triphone-shaped tree, written by the test-only
// Kaldi writer as a deflated ZIP archive and as an unpacked directory. The
// model-file read of the same bundle is the reference.
//
//   ./build/bench/bench_mfa_import
//
// Import includes opening the archive, decompressing and parsing every member,
// rebuilding the transition model and the consistency check.
#include "model/mfa_import.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "model/mfa_fixture.h"
#include "model/model_file/model_file.h"

namespace {

using namespace lumra::kaldi;
using namespace lumra::model;

struct Paths {
  std::filesystem::path zip, dir, lumra;
};

const Paths& paths() {
  static const Paths p = [] {
    const ModelBundle b = lumra::test::mfa_sample({.num_base_phones = 40,
                                                   .num_pdfs = 2000,
                                                   .total_gauss = 150000,
                                                   .pipeline = lumra::test::Pipeline::Lda,
                                                   .lda_dim = 40});
    const auto base = std::filesystem::temp_directory_path() / ("lumra_bench_mfa_" + std::to_string(::getpid()));
    Paths out{base.string() + ".zip", base.string() + "-dir", base.string() + ".lumra"};
    const lumra::test::Members members = lumra::test::mfa_members(b);
    lumra::test::write_zip(out.zip, members);
    lumra::test::write_dir(out.dir, members);
    ModelFile::write(out.lumra, b);
    return out;
  }();
  return p;
}

void BM_ImportZip(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(import_mfa_model(paths().zip));
}
BENCHMARK(BM_ImportZip)->Unit(benchmark::kMillisecond);

void BM_ImportDirectory(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(import_mfa_model(paths().dir));
}
BENCHMARK(BM_ImportDirectory)->Unit(benchmark::kMillisecond);

void BM_ModelFileRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ModelFile::read(paths().lumra));
}
BENCHMARK(BM_ModelFileRead)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  paths();  // the fixture is built before any timing starts
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ec;
  std::filesystem::remove(paths().zip, ec);
  std::filesystem::remove_all(paths().dir, ec);
  std::filesystem::remove(paths().lumra, ec);
  return 0;
}
