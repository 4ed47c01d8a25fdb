// The whole default training schedule on a generated corpus: seconds of
// training per hour of audio, in total and per stage, peak resident memory,
// and the phone-boundary accuracy of every stage's model against espeak-ng's
// own phoneme boundaries.
//
//   build/bench/bench_train [--benchmark_...]
//
// Environment: LUMRA_BENCH_MINUTES (default 60) sizes the corpus (built once
// under the build folder by tests/fixtures/make_corpus.py --minutes);
// LUMRA_BENCH_ACCURACY=0 skips the accuracy part; LUMRA_BENCH_SCHEDULE=small
// trains a reduced schedule (fewer iterations and Gaussians, every stage kind)
// and =mono the monophone stage alone, for quick comparisons;
// LUMRA_BENCH_ALIGN_MODEL=path aligns with that model (with and without
// refinement, TextGrids beside it) instead of training;
// LUMRA_BENCH_WORK names the folder for the stage models and TextGrids
// (default: beside the corpus); LUMRA_BENCH_THREADS limits the
// worker threads (default: all cores), e.g. to compare the model files of a
// one-thread run with those of a run on every core; LUMRA_BENCH_SEED sets the
// training's seed (default 0); LUMRA_BENCH_EVENTS=path writes the training's
// log events (iterations, mixing up, warnings) there, one per line. Accuracy is measured with
// bench/accuracy.py on TextGrids of a full alignment pass with each
// intermediate model ("{stage}.lumra"), plus the final model with boundary
// refinement, and printed per stage: the summary line and a table per voice
// group (within 10 and 20 ms, mean error, vowels under silence, inserted
// silences).
//
// The run's time estimate is measured as well: the predicted end (elapsed plus
// the estimated time left) of every progress update is compared with the real
// end of the run, and the mean absolute error, each update weighed by the time
// until the next one, is printed as a share of the run's length, over the
// whole run and over its second half (counters eta_error_pct and
// eta_late_error_pct). LUMRA_BENCH_PROGRESS_LOG=path writes the run's progress
// log there (its "pass" timing lines can be replayed by bench_progress).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../tests/fixtures/corpus_fixture.h"
#include "align/full_pass.h"
#include "base/log.h"
#include "base/parallel.h"
#include "console/log_file.h"
#include "io/corpus.h"
#include "io/textgrid.h"
#include "model/model_file/model_file.h"
#include "train/bodies.h"
#include "train/run.h"

namespace {

using namespace lumra;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uint64_t env_u64(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 10);
}

std::string run_command(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    status = -1;
    return out;
  }
  char buf[4096];
  while (const std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  status = ::pclose(pipe);
  return out;
}

struct BenchCorpus {
  fs::path root;
  io::Corpus corpus;
  double hours = 0.0;
};

// The generated corpus of at least `minutes` minutes, or an error text.
std::optional<BenchCorpus> bench_corpus(std::uint64_t minutes, std::string& error) {
  // Beside the tests' corpus folder, never inside it: the generator replaces
  // that whole folder when its version changes.
  const fs::path out =
      fs::path(lumra::test::generated_dir()).parent_path() / ("train_bench_" + std::to_string(minutes));
  int status = 0;
  const std::string log = run_command(
      "python3 " + lumra::test::detail::shell_quoted(lumra::test::fixtures_dir() + "/make_corpus.py") + " " +
          lumra::test::detail::shell_quoted(out.string()) + " --minutes " + std::to_string(minutes) + " 2>&1",
      status);
  if (status != 0) {
    error = "make_corpus.py failed: " + log;
    return std::nullopt;
  }
  BenchCorpus c;
  c.root = out;
  c.corpus = io::Corpus::scan(out / "corpus", io::CorpusOptions{.dict = out / "dictionary.txt"});
  return c;
}

double peak_rss_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Wraps every stage body with a timer keyed by the stage's key.
struct StageClock {
  std::vector<std::pair<std::string, double>> seconds;  // in running order
  std::vector<double> peak_mb;                          // peak resident memory after each stage
  std::map<std::string, int> seen;

  std::string key(const std::string& base) {
    const int n = ++seen[base];
    return n == 1 ? base : base + "_" + std::to_string(n);
  }
  template <class F>
  auto time(const std::string& name, F&& f) {
    const auto start = Clock::now();
    struct Stop {
      StageClock& clock;
      std::string name;
      Clock::time_point start;
      ~Stop() {
        clock.seconds.emplace_back(name, std::chrono::duration<double>(Clock::now() - start).count());
        clock.peak_mb.push_back(peak_rss_mb());
      }
    } stop{*this, name, start};
    return f();
  }
};

// The run's progress updates: (seconds since the plan, estimated seconds left).
struct EtaRecord {
  std::mutex mutex;
  std::vector<std::pair<double, double>> samples;
  double end = 0.0;  // seconds since the plan at the final update

  std::shared_ptr<console::ProgressCallback> callback() {
    return console::make_progress_callback([this](const console::ProgressUpdate& u) {
      const double elapsed = std::chrono::duration<double>(u.elapsed).count();
      std::lock_guard lock(mutex);
      if (u.finished) {
        end = elapsed;
        return;
      }
      if (u.eta) samples.emplace_back(elapsed, std::chrono::duration<double>(*u.eta).count());
    });
  }

  struct Error {
    double mean = 0.0;                       // share of the run
    double late = 0.0;                       // the same over the second half
    std::vector<std::pair<int, double>> at;  // percent of the run -> signed error, share of the run
  };
  // |elapsed + left - end| averaged over time: each update holds until the next.
  Error error() const {
    Error e;
    if (samples.empty() || end <= 0) return e;
    double sum = 0, span = 0, late = 0, late_span = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const double next = i + 1 < samples.size() ? samples[i + 1].first : end;
      const double dt = std::max(next - samples[i].first, 0.0);
      const double err = std::abs(samples[i].first + samples[i].second - end);
      sum += err * dt;
      span += dt;
      if (samples[i].first >= end / 2) {
        late += err * dt;
        late_span += dt;
      }
    }
    e.mean = span > 0 ? sum / span / end : 0.0;
    e.late = late_span > 0 ? late / late_span / end : 0.0;
    for (const int pct : {5, 10, 25, 50, 75, 90})
      for (const auto& [t, left] : samples)
        if (t >= end * pct / 100.0) {
          e.at.emplace_back(pct, (t + left - end) / end);
          break;
        }
    return e;
  }
};

train::StageBodies timed_bodies(StageClock& clock) {
  const train::StageBodies inner = train::available_stage_bodies();
  train::StageBodies b = inner;
  b.mono = [&clock, inner](train::TrainState& s, const train::MonoConfig& c) {
    return clock.time(clock.key("mono"), [&] { return inner.mono(s, c); });
  };
  b.tri = [&clock, inner](train::TrainState& s, const train::TriConfig& c) {
    return clock.time(clock.key("tri"), [&] { return inner.tri(s, c); });
  };
  b.lda = [&clock, inner](train::TrainState& s, const train::LdaConfig& c) {
    return clock.time(clock.key("lda"), [&] { return inner.lda(s, c); });
  };
  b.sat = [&clock, inner](train::TrainState& s, const train::SatConfig& c, std::string_view key) {
    return clock.time(std::string(key), [&] { return inner.sat(s, c, key); });
  };
  b.pron_probs = [&clock, inner](train::TrainState& s, std::string_view key) {
    clock.time(std::string(key), [&] {
      inner.pron_probs(s, key);
      return 0;
    });
  };
  return b;
}

// Aligns the corpus with `bundle`, writes one TextGrid per utterance under
// `dir` and returns accuracy.py's report with the table of voice groups, or
// with `by_class` the table of phone-class pairs instead.
std::string accuracy(const BenchCorpus& c, const model::ModelBundle& bundle, const fs::path& dir, bool refine,
                     bool by_class = false) {
  align::FullPassOptions options;
  if (refine) options.refine = align::RefineOptions{};
  const auto intervals = align::run_full_pass(c.corpus, bundle, nullptr, std::nullopt, options,
                                              align::AudioSource(align::load_utterance_audio));
  fs::remove_all(dir);
  for (std::size_t i = 0; i < intervals.size(); ++i) {
    if (!intervals[i]) continue;
    const auto& iv = *intervals[i];
    const double unit = refine ? 0.001 : iv.frame_shift;
    const double end = iv.phones.empty() ? 0.0 : iv.phones.back().end * unit;
    io::TextGrid::from_alignment(iv, bundle.phones.symbols(), c.corpus.utterances[i].words, end)
        .write(dir / (c.corpus.utterances[i].id + ".TextGrid"));
  }
  int status = 0;
  std::string out = run_command(
      "python3 " + lumra::test::detail::shell_quoted(lumra::test::source_dir() + "/bench/accuracy.py") + " " +
          lumra::test::detail::shell_quoted((c.root / "reference_boundaries.tsv").string()) + " " +
          lumra::test::detail::shell_quoted(dir.string()) + (by_class ? " --by-class" : " --by-group") + " 2>&1",
      status);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void BM_TrainDefaultSchedule(benchmark::State& state) {
  const std::uint64_t minutes = env_u64("LUMRA_BENCH_MINUTES", 60);
  std::string error;
  const auto corpus = bench_corpus(minutes, error);
  if (!corpus) {
    state.SkipWithError(error.c_str());
    return;
  }
  const char* events_path = std::getenv("LUMRA_BENCH_EVENTS");
  const bool keep_events = events_path && *events_path;
  base::log::CaptureLog quiet(
      base::log::Filter::parse(keep_events ? "warn,lumra_train::sat=info,lumra_train::tri=info,lumra_train::pipeline="
                                             "info,lumra_train::pipeline::progress=debug,lumra_kaldi::gmm::am=info"
                                           : "warn,lumra_train::sat=info,lumra_train::pipeline::progress=debug"));
  // A trained model to align with and without refinement instead of training.
  if (const char* model = std::getenv("LUMRA_BENCH_ALIGN_MODEL"); model && *model) {
    const std::uint64_t align_threads = env_u64("LUMRA_BENCH_THREADS", 0);
    std::optional<base::ThreadLimit> align_limit;
    if (align_threads > 0) align_limit.emplace(align_threads);
    const model::ModelBundle bundle = model::ModelFile::read(model);
    const fs::path dir = fs::path(model).parent_path() / "textgrids";
    for (auto _ : state) {
      std::printf("== %s\n%s\n", model, accuracy(*corpus, bundle, dir / "aligned", false).c_str());
      std::printf("== %s+refine\n%s\n", model, accuracy(*corpus, bundle, dir / "aligned_refined", true).c_str());
    }
    return;
  }
  const char* work_env = std::getenv("LUMRA_BENCH_WORK");
  const fs::path work = work_env && *work_env ? fs::path(work_env) : fs::path(corpus->root.string() + "_work");
  fs::remove_all(work);
  train::TrainConfig config;  // the default schedule
  const char* schedule = std::getenv("LUMRA_BENCH_SCHEDULE");
  if (schedule && std::string(schedule) == "mono") config.schedule = {train::StageSpec::Mono{}};
  if (schedule && std::string(schedule) == "small") {
    config.mono.num_iterations = 20;
    config.mono.max_gaussians = 400;
    config.tri.num_iterations = 15;
    config.lda.num_iterations = 15;
    config.lda.mllt_iterations = {2, 4, 6, 12};
    config.sat.fmllr_iterations = {2, 4, 8};
    config.schedule = {
        train::StageSpec::Mono{},
        train::StageSpec::Tri{.num_leaves = 400, .max_gaussians = 3000},
        train::StageSpec::Lda{.num_leaves = 500, .max_gaussians = 4000},
        train::StageSpec::Sat{.round = 1, .num_leaves = 500, .max_gaussians = 4000, .num_iterations = 15},
    };
  }
  // Another seed trains another model of the same quality: comparing stages
  // across seeds tells real differences from the spread of the training.
  config.seed = env_u64("LUMRA_BENCH_SEED", config.seed);
  const std::uint64_t threads = env_u64("LUMRA_BENCH_THREADS", 0);
  std::optional<base::ThreadLimit> limit;
  if (threads > 0) limit.emplace(threads);
  StageClock clock;
  EtaRecord eta;
  if (const char* log = std::getenv("LUMRA_BENCH_PROGRESS_LOG"); log && *log) {
    fs::remove(log);
    console::set_progress_log(log);
  }
  double total = 0.0, hours = 0.0;
  for (auto _ : state) {
    train::TrainOptions options;
    options.quiet = true;
    options.stages = timed_bodies(clock);
    options.callback = eta.callback();
    const auto start = Clock::now();
    const train::TrainOutput out = train::run_training(corpus->corpus, config, nullptr, work, options);
    total = std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(out.bundle.am.num_gauss());
  }
  // Hours of speech, as the generator measured them.
  // Hours of speech: the length of every audio file of the corpus.
  int status = 0;
  const std::string seconds = run_command(
      "python3 -c 'import glob,sys,wave; print(sum(w.getnframes() / w.getframerate() for w in "
      "(wave.open(p) for p in glob.glob(sys.argv[1] + \"/**/*.wav\", recursive=True))))' " +
          lumra::test::detail::shell_quoted((corpus->root / "corpus").string()),
      status);
  hours = std::strtod(seconds.c_str(), nullptr) / 3600.0;
  // What a replay of the progress log needs besides its pass lines
  // (bench_progress): the corpus, and the pdfs of each GMM stage's model.
  if (console::progress_log_installed()) {
    console::write_progress_line(fmt::format("# utterances {}", corpus->corpus.utterances.size()));
    console::write_progress_line(fmt::format("# frames {:.0f}", hours * 360000.0));
    console::write_progress_line("# align_at_end 0");
    std::vector<std::string> keys;
    for (const auto& [key, s] : clock.seconds)
      if (key.rfind("pronprob", 0) != 0) keys.push_back(key);
    std::map<std::string, std::string> pdfs;
    std::size_t k = 0;
    std::string stage;
    std::uint64_t last = 0;
    for (const auto& e : quiet.find("iteration complete")) {
      const std::uint64_t iteration = std::strtoull(e.field("iteration").value_or("0").c_str(), nullptr, 10);
      const std::string label = e.field("stage").value_or("");
      if (!stage.empty() && (label != stage || iteration < last)) ++k;
      stage = label;
      last = iteration;
      if (k < keys.size()) pdfs[keys[k]] = e.field("pdfs").value_or("0");
    }
    for (const auto& [key, n] : pdfs) console::write_progress_line(fmt::format("# pdfs {} {}", key, n));
    console::close_progress_log();
  }
  double staged = 0.0;
  for (const auto& [key, s] : clock.seconds) {
    state.counters["s_per_h_" + key] = hours > 0 ? s / hours : 0.0;
    staged += s;
  }
  state.counters["s_per_h_total"] = hours > 0 ? total / hours : 0.0;
  state.counters["s_per_h_features"] = hours > 0 ? (total - staged) / hours : 0.0;
  state.counters["audio_h"] = hours;
  state.counters["utterances"] = static_cast<double>(corpus->corpus.utterances.size());
  // Training's peak: the accuracy passes below run after this reading.
  const double training_rss_mb = peak_rss_mb();
  state.counters["peak_rss_mb"] = training_rss_mb;

  std::printf("\n%zu utterances, %.2f h of audio, %.1f s in all (%.1f s per hour of audio), peak RSS %.0f MB\n",
              corpus->corpus.utterances.size(), hours, total, hours > 0 ? total / hours : 0.0, training_rss_mb);
  // The log-likelihood per frame of each GMM stage's last iteration (a SAT
  // stage's with the Jacobian of its speaker transforms added, so that it
  // measures the unadapted features like the stages before it).
  std::vector<std::pair<std::string, double>> loglikes;
  std::uint64_t last_iteration = 0;
  for (const auto& e : quiet.find("iteration complete")) {
    const std::string stage = e.field("stage").value_or("");
    const double ll = std::strtod(e.field("loglike_per_frame").value_or("0").c_str(), nullptr);
    const std::uint64_t iteration = std::strtoull(e.field("iteration").value_or("0").c_str(), nullptr, 10);
    // A new stage: another kind, or the iterations of the same kind restart.
    if (loglikes.empty() || loglikes.back().first != stage || iteration <= last_iteration)
      loglikes.emplace_back(stage, ll);
    else
      loglikes.back().second = ll;
    last_iteration = iteration;
  }
  const auto jacobians = quiet.find("speaker transforms");
  std::size_t next_jacobian = 0;
  for (auto& [stage, ll] : loglikes)
    if (stage == "sat" && next_jacobian < jacobians.size())
      ll += std::strtod(jacobians[next_jacobian++].field("log_det_per_frame").value_or("0").c_str(), nullptr);
  std::size_t next_loglike = 0;
  for (std::size_t k = 0; k < clock.seconds.size(); ++k) {
    const auto& [key, s] = clock.seconds[k];
    std::string ll;
    if (key.rfind("pronprob", 0) != 0 && next_loglike < loglikes.size())
      ll = fmt::format("  loglike/frame {:.3f}", loglikes[next_loglike++].second);
    std::printf("  %-12s %8.1f s  %8.1f s/h  peak %6.0f MB%s\n", key.c_str(), s, hours > 0 ? s / hours : 0.0,
                clock.peak_mb[k], ll.c_str());
  }
  {
    const EtaRecord::Error e = eta.error();
    state.counters["eta_error_pct"] = 100 * e.mean;
    state.counters["eta_late_error_pct"] = 100 * e.late;
    std::string at;
    for (const auto& [pct, err] : e.at) at += fmt::format("; at {}%: {:+.1f}%", pct, 100 * err);
    std::printf(
        "time estimate: predicted end off by %.1f%% of the %.1f s run on average (second half %.1f%%%s), %zu "
        "updates\n",
        100 * e.mean, eta.end, 100 * e.late, at.c_str(), eta.samples.size());
  }
  if (keep_events) {
    std::ofstream events(events_path);
    for (const auto& e : quiet.events()) {
      events << e.target << '\t' << e.message;
      for (const auto& f : e.fields) events << '\t' << f.name << '=' << f.value;
      events << '\n';
    }
  }
  if (env_u64("LUMRA_BENCH_ACCURACY", 1) == 0) return;
  if (!fs::exists(corpus->root / "reference_boundaries.tsv")) {
    std::printf("no reference boundaries (libespeak-ng missing): accuracy not measured\n");
    return;
  }
  std::printf("phone-boundary accuracy per stage (bench/accuracy.py --by-group):\n");
  for (const auto& [key, s] : clock.seconds) {
    if (key.rfind("pronprob", 0) == 0) continue;
    const model::ModelBundle bundle = model::ModelFile::read(work / (key + ".lumra"));
    std::printf("== %s\n%s\n", key.c_str(), accuracy(*corpus, bundle, work / "textgrids" / key, false).c_str());
  }
  const std::string last = clock.seconds.back().first;
  const model::ModelBundle bundle = model::ModelFile::read(work / (last + ".lumra"));
  std::printf("== %s\n%s\n", (last + "+refine").c_str(),
              accuracy(*corpus, bundle, work / "textgrids" / (last + "_refined"), true).c_str());
  std::printf("the refined alignment by phone class:\n%s\n",
              accuracy(*corpus, bundle, work / "textgrids" / (last + "_refined"), true, true).c_str());
}

BENCHMARK(BM_TrainDefaultSchedule)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
