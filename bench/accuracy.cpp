// Alignment accuracy against espeak-ng's own phone boundaries.
//
// Aligns the generated 20-minute benchmark corpus (tests/fixtures/make_corpus.py
// --minutes 20, whose reference_boundaries.tsv holds the phone boundaries that
// espeak-ng reported while it synthesised the speech, mapped onto the
// dictionary's phones) with the full pass, without and with boundary
// refinement, writes one TextGrid per utterance under
// build/bench/accuracy/<label>/ and scores them with bench/accuracy.py: the
// share of reference boundaries within 10, 20 and 25 ms and the mean error.
// Target: at least 95% within 20 ms and a mean error under 10 ms.
//
// The model: the file given by --model=PATH or LUMRA_ACCURACY_MODEL, which
// should be the default training of this corpus (lumra train). Without one the
// program says so and trains the corpus with the monophone stage alone (the
// later stages are not available yet), saving the model to
// build/bench/accuracy/mono.lumra so that it can be given again.
//
//   ./build/bench/bench_accuracy [--model=PATH]
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "align/full_pass.h"
#include "base/log.h"
#include "full_pass_fixture.h"
#include "io/textgrid.h"
#include "model/model_file/model_file.h"
#include "train/run.h"

namespace {

using namespace lumra;

std::string g_model_path;  // from --model= or LUMRA_ACCURACY_MODEL

std::string shell_quoted(const std::string& s) { return test::detail::shell_quoted(s); }

struct Setup {
  const test::GeneratedCorpus* generated = nullptr;
  std::string label;
  io::Corpus corpus;
  std::optional<model::ModelBundle> bundle;
};

const Setup* setup() {
  static const std::unique_ptr<Setup> s = []() -> std::unique_ptr<Setup> {
    const auto& g = test::generated_corpus_minutes(bench::kBenchMinutes);
    if (!g) return nullptr;
    auto out = std::make_unique<Setup>();
    out->generated = &*g;
    if (!g_model_path.empty()) {
      out->bundle.emplace(model::ModelFile::read(g_model_path));
      out->label = "model " + g_model_path;
    } else {
      // The default model needs the triphone, LDA and SAT stages; until they
      // are there the monophone stage of the training pipeline stands in.
      std::printf(
          "bench_accuracy: no model given (--model=PATH or LUMRA_ACCURACY_MODEL); training this corpus with the "
          "monophone stage alone (tri, lda, sat and pron_probs off: the later stages are not available yet)\n");
      const io::Corpus scanned = io::Corpus::scan(g->corpus, io::CorpusOptions{.dict = g->dictionary});
      train::TrainConfig config;
      config.stages = train::Stages{.tri = false, .lda = false, .sat = false, .pron_probs = false};
      train::TrainOptions options;
      options.quiet = true;
      const auto started = std::chrono::steady_clock::now();
      out->bundle.emplace(train::run_training(scanned, config, nullptr, std::nullopt, options).bundle);
      const std::filesystem::path saved = std::filesystem::path(test::generated_dir()).parent_path().parent_path() /
                                          "bench" / "accuracy" / "mono.lumra";
      model::ModelFile::write(saved, *out->bundle);
      std::printf("bench_accuracy: monophone training took %.1f s; model saved to %s\n",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                  saved.string().c_str());
      out->label = "monophone stage";
    }
    out->corpus = bench::bench_corpus(*g, out->bundle->phones, out->bundle->position_dependent);
    return out;
  }();
  return s.get();
}

// Runs bench/accuracy.py on the TextGrids in `dir`; its JSON result.
nlohmann::json evaluate(const std::filesystem::path& reference, const std::filesystem::path& dir) {
  const std::filesystem::path script = std::filesystem::path(test::source_dir()) / "bench" / "accuracy.py";
  const std::string command = "python3 " + shell_quoted(script.string()) + " " + shell_quoted(reference.string()) +
                              " " + shell_quoted(dir.string()) + " --json";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  const int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("accuracy.py failed: " + output);
  return nlohmann::json::parse(output);
}

void BM_Accuracy(benchmark::State& state, bool refine) {
  const Setup* s = setup();
  if (!s) {
    state.SkipWithError(test::generated_corpus_skip_reason().c_str());
    return;
  }
  if (!s->generated->reference) {
    state.SkipWithError("the benchmark corpus has no reference boundaries (libespeak-ng missing?)");
    return;
  }
  align::FullPassOptions options;
  if (refine) options.refine = align::RefineOptions{.max_shift_ms = 30};
  const base::log::CaptureLog quiet(base::log::Filter::parse("error"));
  const std::filesystem::path dir = std::filesystem::path(test::generated_dir()).parent_path().parent_path() / "bench" /
                                    "accuracy" / (refine ? "refined" : "frames");
  const std::map<std::string, std::string> ids = bench::bench_items(*s->generated).id_of_audio;
  for (auto _ : state) {
    const auto out =
        align::run_full_pass(s->corpus, *s->bundle, nullptr, std::nullopt, options, align::load_utterance_audio);
    std::filesystem::remove_all(dir);
    std::size_t failed = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (!out[i]) {
        ++failed;
        continue;
      }
      const io::Utterance& u = s->corpus.utterances[i];
      const auto& r = *out[i];
      const double duration = r.phones.empty() ? 0.0 : r.phones.back().end * static_cast<double>(r.frame_shift);
      io::TextGrid::from_alignment(r, s->bundle->phones.symbols(), u.words, duration)
          .write(dir / (ids.at(u.audio_path.string()) + ".TextGrid"));
    }
    const nlohmann::json result = evaluate(*s->generated->reference, dir);
    state.counters["within_10ms"] = result["within_10_ms"].get<double>();
    state.counters["within_20ms"] = result["within_20_ms"].get<double>();
    state.counters["within_25ms"] = result["within_25_ms"].get<double>();
    state.counters["mean_error_ms"] = result["mean_error_ms"].is_number() ? result["mean_error_ms"].get<double>() : -1;
    state.counters["matched"] = result["matched"].get<double>();
    state.counters["reference"] = result["reference_boundaries"].get<double>();
    state.counters["failed"] = static_cast<double>(failed);
    std::printf(
        "%s, %s: %zu of %zu utterances aligned; %.0f of %.0f reference boundaries matched; within 10/20/25 ms: "
        "%.1f%% / %.1f%% / %.1f%%; mean error %.2f ms\n",
        s->label.c_str(), refine ? "refined" : "frame grid", out.size() - failed, out.size(),
        result["matched"].get<double>(), result["reference_boundaries"].get<double>(),
        100 * result["within_10_ms"].get<double>(), 100 * result["within_20_ms"].get<double>(),
        100 * result["within_25_ms"].get<double>(), state.counters["mean_error_ms"].value);
  }
}

BENCHMARK_CAPTURE(BM_Accuracy, frames, false)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_Accuracy, refined, true)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--model=", 0) == 0)
      g_model_path = arg.substr(8);
    else
      rest.push_back(argv[i]);
  }
  if (g_model_path.empty())
    if (const char* env = std::getenv("LUMRA_ACCURACY_MODEL")) g_model_path = env;
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
