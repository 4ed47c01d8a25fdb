// The output side of `lumra align`: 10,000 short utterances (0.5 s each) whose
// alignment results are given, written as TextGrids plus the CTM pair by the
// align runner's output step. Reported per utterance, with the parts: decoding
// the audio again for the duration, building the TextGrid, and writing it whole
// (temporary file and rename, one file-system sync at the end), and what a
// per-file fsync would cost instead.
//
// BM_FullAlignRun puts the output step against a whole align run over real
// speech: the generated test corpus (32 utterances of about 2.5 s) linked into
// 10,000 utterances under 50 speakers (LUMRA_BENCH_UTTERANCES changes the
// count), aligned with a hand-trained monophone model by the align runner's
// steps in its order (scan and phone check, audio durations, the full pass with
// boundary refinement, the output step with the CTM pair). Counters: seconds of
// each step and "output_share", the output step's share of the run.
//
// Run: ./build/bench/bench_cli_outputs
//      ./build/bench/bench_cli_outputs --benchmark_filter=FullAlignRun
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "align/full_pass.h"
#include "app/corpus.h"
#include "base/files.h"
#include "cli/align_setup.h"
#include "cli/finish.h"
#include "cli/output.h"
#include "cli/run_common.h"
#include "fixtures/corpus_fixture.h"
#include "fixtures/hand_model.h"
#include "io/textgrid.h"
#include "io/transcript.h"
#include "model/model_file/model_file_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace lumra;

constexpr int kUtterances = 10000;

struct Fixture {
  fs::path root;
  model::ModelBundle bundle = test::make_sample_bundle();
  io::Corpus corpus;
  std::vector<std::optional<io::UtteranceIntervals>> results;

  Fixture() {
    root = fs::temp_directory_path() / ("lumra_bench_outputs_" + std::to_string(::getpid()));
    fs::remove_all(root);
    std::string wav = "RIFF";
    const std::uint32_t samples = 8000;
    const auto u32 = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) wav += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    u32(36 + samples * 2);
    wav += "WAVEfmt ";
    u32(16);
    wav += std::string("\x01\x00\x01\x00", 4);
    u32(16000);
    u32(32000);
    wav += std::string("\x02\x00\x10\x00", 4);
    wav += "data";
    u32(samples * 2);
    wav.append(samples * 2, '\0');
    for (int i = 0; i < kUtterances; ++i) {
      const fs::path dir = root / "corpus" / ("spk" + std::to_string(i % 50));
      fs::create_directories(dir);
      const std::string stem = "utt" + std::to_string(i);
      std::ofstream(dir / (stem + ".wav"), std::ios::binary) << wav;
      std::ofstream(dir / (stem + ".lab")) << "P0 P1 P0 P1 P0";
    }
    corpus = io::Corpus::scan(root / "corpus", io::ScanOptions{});
    io::check_model_phones(corpus, bundle.phones);
    for (const auto& u : corpus.utterances) {
      io::UtteranceIntervals iv;
      iv.id = u.id;
      iv.frame_shift = 0.01f;
      std::uint32_t t = 0;
      for (std::uint32_t w = 0; w < u.words.size(); ++w, t += 10) {
        iv.phones.push_back({u.prons[w][0].phones[0], t, t + 10});
        iv.words.push_back({w, 0, t, t + 10});
      }
      results.emplace_back(std::move(iv));
    }
  }
  ~Fixture() { fs::remove_all(root); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The whole output step: per utterance decode, build, write; then the CTM pair.
void BM_AlignOutputs(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    cli::AlignArgs args;
    args.out = f.root / "out";
    args.ctm = true;
    cli::CaptureOutput quiet;
    cli::finish_align(args, f.corpus, f.bundle, f.results, 5000.0, cli::Clock::now());
    state.PauseTiming();
    fs::remove_all(args.out);
    state.ResumeTiming();
  }
  state.counters["us_per_utt"] =
      benchmark::Counter(kUtterances, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AlignOutputs)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The parts, each over all utterances.
void BM_DecodeForDuration(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state)
    for (const auto& u : f.corpus.utterances) benchmark::DoNotOptimize(app::audio_seconds(u.audio_path));
}
BENCHMARK(BM_DecodeForDuration)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_BuildTextGrids(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state)
    for (std::size_t i = 0; i < f.results.size(); ++i)
      benchmark::DoNotOptimize(io::write_textgrid_text(
          io::TextGrid::from_alignment(*f.results[i], f.bundle.phones.symbols(), f.corpus.utterances[i].words, 0.5)));
}
BENCHMARK(BM_BuildTextGrids)->Unit(benchmark::kMillisecond)->Iterations(2);

// Writing the same text to 10,000 files: whole-file atomic writes (with fsync)
// versus plain writes, to show what the per-file fsync costs.
void BM_WriteFiles(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string text = io::write_textgrid_text(
      io::TextGrid::from_alignment(*f.results[0], f.bundle.phones.symbols(), f.corpus.utterances[0].words, 0.5));
  const bool atomic = state.range(0) == 1;
  const fs::path dir = f.root / "write";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    fs::create_directories(dir);
    state.ResumeTiming();
    for (int i = 0; i < kUtterances; ++i) {
      const fs::path p = dir / ("u" + std::to_string(i) + ".TextGrid");
      if (atomic)
        base::write_file_atomic(p, text);
      else
        std::ofstream(p, std::ios::binary) << text;
    }
  }
  state.SetLabel(atomic ? "atomic+fsync" : "plain");
}
BENCHMARK(BM_WriteFiles)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

std::size_t full_run_utterances() {
  const char* v = std::getenv("LUMRA_BENCH_UTTERANCES");
  const long n = v ? std::atol(v) : 0;
  return n > 0 ? static_cast<std::size_t>(n) : 10000;
}

void BM_FullAlignRun(benchmark::State& state) {
  const auto& g = test::generated_corpus();
  if (!g) {
    state.SkipWithError(test::generated_corpus_skip_reason().c_str());
    return;
  }
  using Seconds = std::chrono::duration<double>;
  const io::Corpus small = io::Corpus::scan(g->corpus, io::ScanOptions{.dict = g->dictionary});
  const model::ModelBundle bundle =
      test::train_hand_model(small, align::load_utterance_audio,
                             test::HandModelOptions{.iterations = 8, .gaussians = 400, .boost_silence = 0.01f});
  const std::size_t n = full_run_utterances();
  const fs::path root = fs::temp_directory_path() / ("lumra_bench_full_align_" + std::to_string(::getpid()));
  fs::remove_all(root);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& u = g->utterances[i % g->utterances.size()];
    const fs::path dir = root / "corpus" / ("spk" + std::to_string(i % 50));
    fs::create_directories(dir);
    const std::string stem = "utt" + std::to_string(i);
    fs::create_hard_link(u.audio, dir / (stem + ".wav"));
    std::ofstream(dir / (stem + ".lab")) << u.text;
  }
  cli::AlignArgs args;
  args.out = root / "out";
  args.ctm = true;
  double scan = 0, durations = 0, pass = 0, outputs = 0;
  for (auto _ : state) {
    cli::CaptureOutput quiet;
    const auto t0 = cli::Clock::now();
    io::ScanOptions options{.dict = g->dictionary};
    options.position_dependent = bundle.position_dependent;
    io::Corpus corpus = io::Corpus::scan(root / "corpus", options);
    io::check_model_phones(corpus, bundle.phones);
    const auto t1 = cli::Clock::now();
    const double audio = app::total_audio_seconds(corpus.utterances);
    const auto t2 = cli::Clock::now();
    const auto results =
        align::run_full_pass(corpus, bundle, nullptr, std::nullopt, cli::align_settings_from_args(args).pass_options(),
                             &align::load_utterance_audio);
    const auto t3 = cli::Clock::now();
    cli::finish_align(args, corpus, bundle, results, audio, t0);
    const auto t4 = cli::Clock::now();
    scan += Seconds(t1 - t0).count();
    durations += Seconds(t2 - t1).count();
    pass += Seconds(t3 - t2).count();
    outputs += Seconds(t4 - t3).count();
    state.PauseTiming();
    fs::remove_all(args.out);
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["utterances"] = static_cast<double>(n);
  state.counters["scan_s"] = scan / runs;
  state.counters["durations_s"] = durations / runs;
  state.counters["pass_s"] = pass / runs;
  state.counters["outputs_s"] = outputs / runs;
  state.counters["output_share"] = outputs / (scan + durations + pass + outputs);
  fs::remove_all(root);
}
BENCHMARK(BM_FullAlignRun)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
