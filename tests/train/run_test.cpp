#include "train/run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "align/batch.h"
#include "align/closures.h"
#include "align/full_pass.h"
#include "align/intervals.h"
#include "base/files.h"
#include "base/interrupt.h"
#include "base/parallel.h"
#include "kaldi/device/gpu.h"
#include "kaldi/device/gpu_context.h"
#include "model/model_file/model_file.h"
#include "support/vulkan_driver.h"
#include "train/stages/mono.h"
#include "train_fixture.h"

namespace lumra::test {
namespace {

using namespace lumra::align;
using namespace lumra::train;

namespace fs = std::filesystem;

std::vector<std::string> keys(const std::vector<StageSpec>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.key());
  return out;
}

TEST(KeptStages, SwitchesAndOptionalEntries) {
  const TrainConfig defaults;
  // 100000 utterances: the optional second pronunciation entry (subset 150000)
  // ends the list, so the optional last Sat entry goes too.
  EXPECT_EQ(keys(kept_stages(defaults, 100000)),
            (std::vector<std::string>{"mono", "tri", "lda", "sat", "sat_2", "pronprob", "sat_3"}));
  TrainConfig no_pron = defaults;
  no_pron.stages.pron_probs = false;
  EXPECT_EQ(keys(kept_stages(no_pron, 100000)),
            (std::vector<std::string>{"mono", "tri", "lda", "sat", "sat_2", "sat_3", "sat_4"}));
  EXPECT_EQ(
      keys(kept_stages(defaults, 200000)),
      (std::vector<std::string>{"mono", "tri", "lda", "sat", "sat_2", "pronprob", "sat_3", "pronprob_2", "sat_4"}));
  // An optional entry whose subset equals the corpus size stays.
  EXPECT_EQ(keys(kept_stages(defaults, 150000)).size(), 9u);
  TrainConfig mono_only = defaults;
  mono_only.stages = Stages{false, false, false, false};
  EXPECT_EQ(keys(kept_stages(mono_only, 10)), (std::vector<std::string>{"mono"}));
}

// The (num_leaves, max_gaussians) of the kept SAT rounds, in order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> sat_budgets(const std::vector<StageSpec>& entries) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& e : entries)
    if (const auto* sat = e.get_if<StageSpec::Sat>()) out.emplace_back(sat->num_leaves, sat->max_gaussians);
  return out;
}

TEST(KeptStages, SatBudgetsGrowOnlyWithTheUtterancesARoundAdds) {
  using Budgets = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  TrainConfig no_subsets;
  no_subsets.subset = false;
  TrainConfig shrinking;  // a later round with smaller budgets keeps them
  shrinking.schedule = {StageSpec::Mono{}, StageSpec::Sat{.round = 1, .num_leaves = 900, .max_gaussians = 9000},
                        StageSpec::Sat{.round = 2, .subset = 50000, .num_leaves = 500, .max_gaussians = 4000}};
  const struct {
    const char* name;
    const TrainConfig& config;
    std::uint64_t utterances;
    Budgets expected;
  } cases[] = {
      // Every round trains on the same utterances: the later ones keep the first's budgets.
      {"small corpus", TrainConfig{}, 1088, {{2500, 15000}, {2500, 15000}, {2500, 15000}}},
      {"small corpus, no subsets", no_subsets, 1088, {{2500, 15000}, {2500, 15000}, {2500, 15000}}},
      // sat_2 adds 15000 of its planned 30000 extra utterances; sat_3 adds none.
      {"between subsets", TrainConfig{}, 35000, {{2500, 15000}, {3350, 27500}, {3350, 27500}}},
      // sat_3 adds 50000 of 100000; sat_4 (the whole corpus) gets its own budgets.
      {"every subset but the last", TrainConfig{}, 100000, {{2500, 15000}, {4200, 40000}, {4600, 70000}}},
      {"large corpus", TrainConfig{}, 200000, {{2500, 15000}, {4200, 40000}, {5000, 100000}, {7000, 150000}}},
      {"large corpus, no subsets", no_subsets, 200000, {{2500, 15000}, {4200, 40000}, {5000, 100000}, {7000, 150000}}},
      {"budgets that shrink", shrinking, 1000, {{900, 9000}, {500, 4000}}},
  };
  for (const auto& c : cases) EXPECT_EQ(sat_budgets(kept_stages(c.config, c.utterances)), c.expected) << c.name;
}

io::Corpus one_utterance_corpus() {
  io::Corpus c;
  c.speakers = {"s"};
  io::Utterance u;
  u.id = "u";
  u.speaker = "s";
  c.utterances.push_back(u);
  return c;
}

TEST(RunTraining, RefusesBeforeCreatingAnything) {
  TempDir tmp;
  const fs::path work = tmp.path() / "work" / "deeper";
  TrainOptions options;
  options.progress = quiet_progress();
  struct Case {
    io::Corpus corpus;
    TrainConfig config;
    std::string message;
  };
  TrainConfig tri_off = TrainConfig{};
  tri_off.stages.tri = false;
  // Counts beyond what configuration text admits (a record built in code).
  TrainConfig endless = small_mono_config();
  endless.mono.num_iterations = std::uint64_t{1} << 60;
  TrainConfig endless_sat = small_mono_config();
  endless_sat.schedule.push_back(StageSpec::Sat{.num_iterations = 10001});
  const std::vector<Case> cases = {
      {io::Corpus{}, small_mono_config(), "cannot train on an empty corpus"},
      {one_utterance_corpus(), endless,
       "invalid value: integer `1152921504606846976`, expected at most 10000 for `mono.num_iterations`"},
      {one_utterance_corpus(), endless_sat,
       "invalid value: integer `10001`, expected at most 10000 for `schedule.num_iterations`"},
  };
  for (const Case& c : cases) {
    try {
      run_training(c.corpus, c.config, nullptr, work, options);
      ADD_FAILURE() << c.message;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "work")) << c.message;
  }
  // A build with only some stage bodies refuses a schedule that needs others.
  for (const auto& [config, message] : {std::pair{TrainConfig{}, "stage tri is not available yet"},
                                        std::pair{tri_off, "stage lda is not available yet"}}) {
    TrainOptions mono_only = options;
    mono_only.stages.emplace();
    mono_only.stages->mono = train_mono;
    try {
      run_training(one_utterance_corpus(), config, nullptr, work, mono_only);
      ADD_FAILURE() << message;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), message);
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "work")) << message;
  }
}

// Training needs every utterance's features: audio that cannot be read stops
// the run with an error naming the utterance and the file.
TEST(RunTraining, UnreadableAudioStopsTheRunNamingTheFile) {
  TempDir tmp;
  io::Corpus corpus = one_utterance_corpus();
  corpus.utterances[0].audio_path = tmp.path() / "u.wav";
  base::write_file_atomic(corpus.utterances[0].audio_path, "RIFF but no wave");
  TrainOptions options;
  options.progress = quiet_progress();
  try {
    run_training(corpus, small_mono_config(), nullptr, std::nullopt, options);
    ADD_FAILURE();
  } catch (const base::Error& e) {
    const std::string path = corpus.utterances[0].audio_path.string();
    EXPECT_TRUE(e.message().starts_with("reading audio for utterance u: failed to decode audio file " + path + ": "))
        << e.message();
  }
}

// Twelve utterances of six seconds of digital silence with ordinary
// transcripts: the run says the audio is silent right after feature
// extraction, before any stage (the triphone stage used to stop on a broken
// assertion of the tree builder).
TEST(RunTraining, SilentAudioIsRefusedBeforeAnyStage) {
  REQUIRE_GENERATED_CORPUS(generated);
  TempDir tmp;
  io::Corpus corpus = *generated;
  corpus.utterances.resize(12);
  TrainConfig config = small_mono_config();
  config.schedule = {StageSpec::Mono{}, StageSpec::Tri{.num_leaves = 100, .max_gaussians = 400}};
  TrainOptions options;
  options.progress = quiet_progress();
  options.audio = [](std::size_t, const io::Utterance&) {
    return audio::Audio{std::vector<float>(6 * 16000, 0.0f), 16000};
  };
  base::log::CaptureLog log(training_log_filter());
  try {
    run_training(corpus, config, nullptr, tmp.path(), options);
    ADD_FAILURE() << "trained";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(),
              "the audio of all 12 utterances is silent: every frame has the same features (digital silence or a "
              "constant signal), so there is no speech to train on");
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "mono.lumra"));

  // One speaking utterance among silent ones is enough to go on.
  CorpusFeatures features;
  features.features.emplace_back(5, 3, 0.25f);
  features.features.emplace_back(0, 3);
  EXPECT_THROW(check_audio_not_silent(features), base::Error);
  features.features[1] = base::MatrixF(2, 3, {0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.5f});
  EXPECT_NO_THROW(check_audio_not_silent(features));
}

TEST(RunTraining, WorkDirectoryThatCannotBeCreated) {
  TempDir tmp;
  base::write_file_atomic(tmp.path() / "file", "x");
  TrainOptions options;
  options.progress = quiet_progress();
  try {
    run_training(one_utterance_corpus(), small_mono_config(), nullptr, tmp.path() / "file" / "work", options);
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.chain().at(0), "creating output directory " + (tmp.path() / "file" / "work").string());
    EXPECT_EQ(e.chain().size(), 2u);
  }
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The intermediate model is written whole, reads back, and aligns the corpus
// exactly as the run's own final pass did.
TEST(RunTraining, IntermediateModelReadsBackAndAligns) {
  REQUIRE_GENERATED_CORPUS(corpus);
  TempDir tmp;
  const fs::path work = tmp.path() / "work";
  base::log::CaptureLog log(training_log_filter());
  TrainOptions options;
  options.progress = quiet_progress();
  // A clock that moves 200 ms per reading lets every tick through the callback
  // throttle.
  options.progress->clock = [ms = std::make_shared<std::atomic<std::int64_t>>(0)] {
    return ProgressOptions::Clock::time_point(std::chrono::milliseconds(ms->fetch_add(200)));
  };
  options.align_at_end = true;
  std::atomic<bool> finished{false};
  std::atomic<std::uint64_t> done{0}, total{0}, mismatches{99}, complete_updates{0};
  options.callback = make_progress_callback([&](const ProgressUpdate& u) {
    if (u.total != 0 && u.done == u.total) ++complete_updates;
    if (!u.finished || u.failed) return;
    finished = true;
    done = u.done;
    total = u.total;
    mismatches = u.mismatches;
  });
  const TrainConfig config = small_mono_config();
  const TrainOutput out = run_training(*corpus, config, nullptr, work, options);
  EXPECT_TRUE(finished);
  // The run followed its plan pass for pass, and 100% arrived once: with the
  // final call.
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(done, total);
  EXPECT_GT(total, 0u);
  EXPECT_EQ(complete_updates, 1u);

  EXPECT_EQ(listing(work), std::vector<std::string>{"mono.lumra"});
  const auto wrote = log.find("wrote intermediate model");
  ASSERT_EQ(wrote.size(), 1u);
  EXPECT_EQ(wrote[0].field("stage"), "mono");
  EXPECT_EQ(wrote[0].field("path"), (work / "mono.lumra").string());

  const model::ModelBundle model = model::ModelFile::read(work / "mono.lumra");
  // The run ended with the monophone stage: the file holds the final model.
  EXPECT_EQ(model::ModelFile::to_bytes(model), model::ModelFile::to_bytes(out.bundle));
  ASSERT_TRUE(model.deltas.has_value());

  const ProgressReporter reporter(quiet_progress());
  const CorpusFeatures base_features =
      extract_features(*corpus, model.mfcc, *model.deltas, 3, 3, reporter, load_utterance_audio);
  std::vector<std::size_t> all(corpus->utterances.size());
  std::iota(all.begin(), all.end(), std::size_t{0});
  const auto features = derive_stage_features(base_features, all, StageFeatures::deltas());
  GraphBatch graphs;
  for (const auto& u : corpus->utterances) {
    graphs.graphs.push_back(
        kaldi::compile_training_graph(u.prons, model.transition_model, model.context_dependency, model.graph));
    graphs.pdfs.push_back(graphs.graphs.back().pdfs(model.transition_model.id_to_pdf()));
  }
  const auto silence = model.transition_model.pdfs_for_phones(model.silence_phones);
  const PassGuard pass = reporter.begin_pass("align", 0, 0);
  const BatchAlignment aligned = align_batch({.transition_model = model.transition_model,
                                              .am = model.am,
                                              .device = nullptr,
                                              .options = TrainConfig{}.align,
                                              .batch_utts = 64,
                                              .silence_pdfs = silence,
                                              .boost_silence = 1.5f},
                                             graphs, features, pass);
  ASSERT_EQ(aligned.failed, 0u);
  ASSERT_EQ(out.alignments.size(), aligned.results.size());
  for (std::size_t i = 0; i < aligned.results.size(); ++i) {
    EXPECT_EQ(aligned.results[i]->alignment, out.alignments[i].alignment) << corpus->utterances[i].id;
    EXPECT_EQ(aligned.results[i]->score, out.alignments[i].score);
  }
}

// The final pass of training and the align road are one recipe: the full pass
// over the trained bundle (speaker-adapted, with pronunciation probabilities),
// given the run's search options and silence boost, finds the training's final
// alignments (once the full pass's short silences before a closure are given
// to the closure in them too).
TEST(RunTraining, FinalPassAlignsAsTheAlignRoadDoes) {
  REQUIRE_GENERATED_CORPUS(corpus);
  base::log::CaptureLog log(training_log_filter());
  TrainOptions options;
  options.progress = quiet_progress();
  options.align_at_end = true;
  TrainConfig config = small_stage_schedule();
  config.final_boost_silence = 3.0f;
  const TrainOutput out = run_training(*corpus, config, nullptr, std::nullopt, options);
  ASSERT_TRUE(out.bundle.speaker_adapted());
  ASSERT_TRUE(out.bundle.pron_probs.has_value());

  const auto intervals = run_full_pass(
      *corpus, out.bundle, nullptr, config.align,
      FullPassOptions{.boost_silence = config.final_boost_silence, .progress = quiet_progress()}, load_utterance_audio);
  ASSERT_EQ(intervals.size(), corpus->utterances.size());
  const std::vector<PhoneKind> kinds = phone_kinds(out.bundle.phones);
  std::size_t k = 0;
  for (std::size_t i = 0; i < intervals.size(); ++i) {
    ASSERT_TRUE(intervals[i].has_value()) << corpus->utterances[i].id;
    ASSERT_LT(k, out.alignments.size());
    ASSERT_EQ(out.alignments[k].id, corpus->utterances[i].id);
    const std::vector<AlignmentSlot> slot{out.alignments[k++]};
    io::Corpus one = *corpus;
    one.utterances = {corpus->utterances[i]};
    auto trained = alignment_to_intervals(slot, out.bundle.transition_model, one, intervals[i]->frame_shift);
    ASSERT_TRUE(trained[0].has_value());
    absorb_closure_silences(*trained[0], kinds, out.bundle.graph.silence_phone);
    EXPECT_EQ(trained[0]->phones, intervals[i]->phones) << corpus->utterances[i].id;
    EXPECT_EQ(trained[0]->words, intervals[i]->words) << corpus->utterances[i].id;
  }
  EXPECT_EQ(k, out.alignments.size());
}

// The final pass aligns with the configuration's silence boost: a value the
// aligner refuses ends the run there.
TEST(RunTraining, FinalPassTakesTheConfiguredBoost) {
  REQUIRE_GENERATED_CORPUS(corpus);
  base::log::CaptureLog log(training_log_filter());
  TrainOptions options;
  options.progress = quiet_progress();
  options.align_at_end = true;
  TrainConfig config = small_mono_config();
  EXPECT_EQ(config.final_boost_silence, 1.5f);
  config.final_boost_silence = 0.0f;
  try {
    run_training(*corpus, config, nullptr, std::nullopt, options);
    ADD_FAILURE() << "trained";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "boost_silence must be positive and finite");
  }
}

// A whole run with the GPU context (Mesa's lavapipe, or the machine's GPU),
// monophone, triphone, LDA+MLLT and speaker-adapted stages, each mixing up,
// ends with the CPU run's alignments: at most 0.1% of the frames differ.
// Mixing up shares the Gaussians out by occupancy, so GPU statistics a last bit
// off the CPU's (GMM sums, or fMLLR statistics through the transforms) would
// split another Gaussian and the runs would part from then on.
TEST(RunTraining, GpuContextGivesTheCpuAlignments) {
  REQUIRE_GENERATED_CORPUS(scanned);
  // The GPU here is often a software one: half the corpus keeps the test short.
  const io::Corpus half = every_second_utterance(*scanned);
  const io::Corpus* corpus = &half;
  const auto gpu = kaldi::detail::select_scoring_device_with({.allow_cpu_adapter = true});
  if (!gpu) GTEST_SKIP() << "no Vulkan loader or adapter on this machine";
  base::log::CaptureLog log(training_log_filter());
  TrainOptions options;
  options.progress = quiet_progress();
  options.align_at_end = true;
  const TrainConfig config = small_stage_schedule();
  const TrainOutput cpu = run_training(*corpus, config, nullptr, std::nullopt, options);
  const TrainOutput on_gpu = run_training(*corpus, config, gpu, std::nullopt, options);
  EXPECT_GT(gpu->uploads.load(), 0u);                              // the GPU did the work
  EXPECT_GT(cpu.bundle.am.num_gauss(), cpu.bundle.am.num_pdfs());  // and mixed up
  ASSERT_EQ(on_gpu.alignments.size(), cpu.alignments.size());
  std::size_t frames = 0, differ = 0;
  for (std::size_t i = 0; i < cpu.alignments.size(); ++i) {
    const auto &a = cpu.alignments[i].alignment, &b = on_gpu.alignments[i].alignment;
    ASSERT_EQ(a.size(), b.size()) << corpus->utterances[i].id;
    frames += a.size();
    for (std::size_t t = 0; t < a.size(); ++t) differ += a[t] != b[t];
  }
  ASSERT_GT(frames, 0u);
  EXPECT_LE(static_cast<double>(differ), 0.001 * static_cast<double>(frames)) << differ << " of " << frames;
}

// One thread and eight give the same model file, byte for byte.
TEST(RunTraining, SameBytesWhateverTheThreadCount) {
  REQUIRE_GENERATED_CORPUS(corpus);
  TrainConfig config = small_mono_config();
  config.seed = 7;
  config.chunk_frames = 3000;  // several chunks
  base::log::CaptureLog log(training_log_filter());
  TrainOptions options;
  options.progress = quiet_progress();
  auto train_with = [&](std::size_t threads) {
    const base::ThreadLimit limit(threads);
    return model::ModelFile::to_bytes(run_training(*corpus, config, nullptr, std::nullopt, options).bundle);
  };
  const std::string one = train_with(1);
  const std::string eight = train_with(8);
  EXPECT_TRUE(one == eight) << "model files differ";
  // Another seed draws other mix-up perturbations.
  config.seed = 8;
  EXPECT_FALSE(train_with(8) == eight);
}

// The generated corpus with its speakers taking turns (a, b, c, d, a, b, ...),
// as a scan of a folder per session rather than per speaker lists them.
io::Corpus interleaved_speakers(const io::Corpus& corpus) {
  std::map<std::string, std::vector<io::Utterance>> by_speaker;
  for (const auto& u : corpus.utterances) by_speaker[u.speaker].push_back(u);
  io::Corpus out = corpus;
  out.utterances.clear();
  for (std::size_t k = 0; out.utterances.size() < corpus.utterances.size(); ++k)
    for (const auto& name : corpus.speakers)
      if (k < by_speaker[name].size()) out.utterances.push_back(by_speaker[name][k]);
  return out;
}

// Every stage, speaker-adapted ones included, gives the same model file whatever
// the chunk size, also when the speakers' utterances are interleaved (chunks
// then cut a speaker's utterances at other places than the corpus order does).
// A second speaker-adapted round starts from the first round's transforms.
TEST(RunTraining, SameBytesWhateverTheChunkSize) {
  REQUIRE_GENERATED_CORPUS(scanned);
  const io::Corpus corpus = interleaved_speakers(every_second_utterance(*scanned));
  ASSERT_NE(corpus.utterances[0].speaker, corpus.utterances[1].speaker);
  TrainConfig config = small_stage_schedule();
  config.schedule.push_back(StageSpec::Sat{.round = 2, .num_leaves = 120, .max_gaussians = 500, .num_iterations = 6});
  base::log::CaptureLog log(training_log_filter());
  TrainOptions options;
  options.progress = quiet_progress();
  auto train_with = [&](std::uint64_t chunk_frames) {
    config.chunk_frames = chunk_frames;
    return model::ModelFile::to_bytes(run_training(corpus, config, nullptr, std::nullopt, options).bundle);
  };
  // About 5,000 frames over four speakers: one chunk, or chunks that end
  // inside speakers.
  const std::string whole = train_with(1'000'000);
  EXPECT_TRUE(train_with(1700) == whole) << "model files differ";
}

// A stage's realignment warns with the name of the utterance that failed, also
// when chunks follow speaker order rather than the corpus order (the failing
// utterance then sits elsewhere in the chunk layout than in the stage's list).
TEST(RunTraining, RealignmentFailuresNameTheUtterance) {
  REQUIRE_GENERATED_CORPUS(scanned);
  io::Corpus corpus = interleaved_speakers(*scanned);
  // The second speaker's first utterance says its transcript 40 times: no
  // reading fits its audio.
  io::Utterance& u = corpus.utterances[1];
  const auto words = u.words;
  const auto prons = u.prons;
  for (int k = 0; k < 40; ++k) {
    u.words.insert(u.words.end(), words.begin(), words.end());
    u.prons.insert(u.prons.end(), prons.begin(), prons.end());
  }
  base::log::CaptureLog log(training_log_filter());
  TrainOptions options;
  options.progress = quiet_progress();
  TrainConfig config = small_mono_config();
  config.chunk_frames = 1700;  // several chunks
  run_training(corpus, config, nullptr, std::nullopt, options);
  // Other utterances may fail a realignment or two; this one fails them all,
  // for want of frames, and is named with that reason.
  std::size_t reports = 0;
  for (const auto& e : log.events()) {
    if (e.level != base::log::Level::Warn || e.message.rfind("mono: ", 0) != 0 ||
        e.message.find("utterances failed to align") == std::string::npos)
      continue;
    ++reports;
    const std::size_t at = e.message.find(" " + u.id + " (");
    ASSERT_NE(at, std::string::npos) << e.message;
    EXPECT_NE(e.message.find("x: the utterance has fewer frames than the shortest path", at), std::string::npos)
        << e.message;
  }
  EXPECT_EQ(reports, 1u);
}

// Ctrl-C: the run stops at the next fixed point; the work directory keeps the
// whole models of the stages that finished and nothing else.
TEST(RunTraining, InterruptStopsCleanly) {
  REQUIRE_GENERATED_CORPUS(corpus);
  TempDir tmp;
  const fs::path work = tmp.path() / "work";
  TrainConfig config = small_mono_config();
  config.mono.num_iterations = 4;
  config.schedule = {StageSpec::Mono{}, StageSpec::Tri{.num_leaves = 100, .max_gaussians = 200}};
  config.stages = Stages{false, false, false, false};  // the Tri entry is switched off

  base::log::CaptureLog log(training_log_filter());
  // A clock that moves 200 ms per reading lets every tick through the callback
  // throttle, so the request lands at a known unit.
  auto clock = [ms = std::make_shared<std::atomic<std::int64_t>>(0)] {
    return ProgressOptions::Clock::time_point(std::chrono::milliseconds(ms->fetch_add(200)));
  };
  struct Case {
    std::string name;
    std::uint64_t at_units;  // the request comes with the first update past this count
  };
  const std::uint64_t n = corpus->utterances.size();
  // During feature extraction, and in the first realignment of the monophone
  // stage (after mfcc, graphs, equal align and the first accumulation).
  for (const Case& c : {Case{"features", 5}, Case{"iterations", 4 * n + n / 2}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work);
    base::clear_interrupt();
    TrainOptions options;
    options.progress = quiet_progress();
    options.progress->clock = clock;
    std::atomic<bool> failed{false};
    std::atomic<std::uint64_t> done_at_end{0};
    options.callback = make_progress_callback([&](const ProgressUpdate& u) {
      if (u.done > c.at_units) base::request_interrupt();
      if (u.finished) {
        failed = u.failed;
        done_at_end = u.done;
      }
    });
    EXPECT_THROW(run_training(*corpus, config, nullptr, work, options), base::Interrupted);
    EXPECT_TRUE(failed);
    // Stopped at the next fixed point: the pass that was running finished at most.
    EXPECT_LT(done_at_end, c.at_units + n + 1);
    EXPECT_EQ(listing(work), std::vector<std::string>{});
  }

  // Interrupted after the monophone stage: its model is there, whole.
  base::clear_interrupt();
  TrainOptions options;
  options.progress = quiet_progress();
  options.align_at_end = true;
  StageBodies stages = available_stage_bodies();
  stages.mono = [](TrainState& state, const MonoConfig& mono) {
    StageResult r = train_mono(state, mono);
    base::request_interrupt();
    return r;
  };
  options.stages = stages;
  fs::remove_all(work);
  EXPECT_THROW(run_training(*corpus, config, nullptr, work, options), base::Interrupted);
  base::clear_interrupt();
  EXPECT_EQ(listing(work), std::vector<std::string>{"mono.lumra"});
  EXPECT_NO_THROW(model::ModelFile::read(work / "mono.lumra"));
}

}  // namespace
}  // namespace lumra::test
