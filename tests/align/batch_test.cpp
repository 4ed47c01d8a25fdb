/*
 * Tests the batch aligner. One shared fixture trains a small monophone model on the generated
 * corpus, and every test aligns that corpus with it. The tests compare alignments across thread
 * counts, sub-batch sizes, the sequential and overlapped schedules, ranges of a batch, the GPU
 * context and silence boost. They also check how bad utterances, fatal errors, invalid boosts and
 * interrupts are reported. run_with_pass wraps each call in a quiet progress pass under a thread
 * limit and records the pass's ticks, which the tests compare with the number of utterances
 * searched.
 */
#include "align/batch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "../fixtures/corpus_fixture.h"
#include "../fixtures/hand_model.h"
#include "align/features.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "base/parallel.h"
#include "io/corpus.h"
#include "kaldi/align/equal.h"
#include "kaldi/device/accum.h"
#include "kaldi/device/gpu.h"
#include "kaldi/gmm/mle.h"
#include "kaldi/hmm/context.h"
#include "kaldi/hmm/topology.h"
#include "support/vulkan_driver.h"

namespace lumra::test {

using namespace lumra::align;

namespace {

using base::MatrixF;

// The generated corpus with a monophone model trained for it by hand: equal
// alignment, one update, then two rounds of Viterbi realignment and update.
struct AlignFixture {
  io::Corpus corpus;
  kaldi::Topology topology;
  // Optional because each is built later with emplace: the context needs the topology first, and
  // the transition model needs the context.
  std::optional<kaldi::ContextDependency> ctx;
  std::optional<kaldi::TransitionModel> tm;
  kaldi::AmDiagGmm am;
  // Indexed by utterance, like `graphs.graphs` and `graphs.pdfs`.
  std::vector<MatrixF> features;
  GraphBatch graphs;
  // The pdfs of the silence phones, used by the boost tests and by the infinite-score test.
  std::vector<std::uint32_t> silence_pdfs;
};

// The static lambda runs once per process and every test shares its result. The result is null
// when the generated corpus is absent, and tests then skip. Tests that change anything work on
// copies.
const AlignFixture* fixture() {
  static const std::unique_ptr<AlignFixture> fx = []() -> std::unique_ptr<AlignFixture> {
    const auto& generated = generated_corpus();
    if (!generated) return nullptr;
    auto f = std::make_unique<AlignFixture>();
    base::log::CaptureLog quiet;  // training chatter stays out of the test output
    f->corpus = io::Corpus::scan(generated->corpus, io::CorpusOptions{.dict = generated->dictionary});
    const auto& sil = f->corpus.silence_phones;
    std::vector<std::uint32_t> others;
    std::vector<std::vector<std::uint32_t>> sets;
    // Symbol 0 is skipped. Every other phone gets a set of its own, and the phones that are not
    // silence are also gathered for the topology.
    for (std::uint32_t p = 1; p < f->corpus.phones.symbols().size(); ++p) {
      if (std::find(sil.begin(), sil.end(), p) == sil.end()) others.push_back(p);
      sets.push_back({p});
    }
    f->topology = kaldi::build_topology(sil, others, 5, 3);
    std::int32_t leaves = 0;
    f->ctx.emplace(1, 0, kaldi::stub_map_for_phone_sets(sets, f->topology, std::vector<bool>(sets.size()), leaves));
    f->tm.emplace(*f->ctx, f->topology);
    f->silence_pdfs = f->tm->pdfs_for_phones(sil);

    const ProgressReporter reporter(ProgressOptions{.quiet = true, .no_terminal = true});
    const CorpusFeatures base_features =
        extract_features(f->corpus, kaldi::MfccOptions{}, kaldi::DeltaOptions{}, 3, 3, reporter, load_utterance_audio);
    std::vector<std::size_t> all(f->corpus.utterances.size());
    std::iota(all.begin(), all.end(), 0);
    // Features are derived for all utterances in corpus order, so `features[u]` belongs to the
    // same utterance as `graphs.graphs[u]`.
    f->features = derive_stage_features(base_features, all, StageFeatures::deltas());

    kaldi::GraphOptions options;
    options.silence_phone = sil[0];
    // Graphs and their pdf lists are pushed in utterance order, which keeps the graph and pdf
    // vectors parallel to the features.
    for (const auto& u : f->corpus.utterances) {
      f->graphs.graphs.push_back(kaldi::compile_training_graph(u.prons, *f->tm, *f->ctx, options));
      f->graphs.pdfs.push_back(f->graphs.graphs.back().pdfs(f->tm->id_to_pdf()));
    }

    f->am = flat_start(f->features, f->tm->num_pdfs());

    std::vector<std::optional<kaldi::AlignResult>> equal;
    for (std::size_t u = 0; u < f->graphs.graphs.size(); ++u)
      equal.push_back(kaldi::equal_align(f->graphs.graphs[u], f->features[u].rows(), *f->tm, 0, u));
    ml_update(f->am, f->features, frame_pdfs(equal, *f->tm));
    // Two rounds of CPU realignment followed by an update bring the model to the point where every
    // utterance aligns, which the thread test relies on.
    for (int round = 0; round < 2; ++round) {
      const PassGuard pass = reporter.begin_pass("align", 0, 0);
      const auto aligned = align_batch({.transition_model = *f->tm,
                                        .am = f->am,
                                        .device = nullptr,
                                        .options = kaldi::AlignOptions{},
                                        .batch_utts = 64},
                                       f->graphs, f->features, pass);
      ml_update(f->am, f->features, frame_pdfs(aligned.results, *f->tm));
    }
    return f;
  }();
  return fx.get();
}

// Declares `f` in the test's scope and skips the test when the fixture could not be built.
#define REQUIRE_FIXTURE(f)           \
  const AlignFixture* f = fixture(); \
  if (!f) GTEST_SKIP() << generated_corpus_skip_reason()

struct AlignRun {
  BatchAlignment alignment;
  // The pass's progress ticks. Each test compares this count with the number of utterances it
  // expects to have been searched.
  std::uint64_t ticks = 0;
};

template <class F>
AlignRun run_with_pass(std::size_t threads, F&& align) {
  const base::ThreadLimit limit(threads);
  const ProgressReporter reporter(ProgressOptions{.quiet = true, .no_terminal = true});
  AlignRun r;
  {
    // The pass total is only a bound on progress. Ticks are read inside the scope, before the
    // guard ends the pass.
    const PassGuard pass = reporter.begin_pass("align", 1000, 0);
    r.alignment = align(pass);
    r.ticks = pass.ticks();
  }
  return r;
}

// A non-null `features` replaces the fixture's features while keeping its graphs. The test for bad
// utterances relies on this.
AlignRun align_corpus(const AlignFixture& f, std::size_t threads, std::uint64_t batch_utts = 64,
                      const std::vector<MatrixF>* features = nullptr) {
  return run_with_pass(threads, [&](const PassGuard& pass) {
    return align_batch({.transition_model = *f.tm,
                        .am = f.am,
                        .device = nullptr,
                        .options = kaldi::AlignOptions{},
                        .batch_utts = batch_utts},
                       f.graphs, features ? *features : f.features, pass);
  });
}

std::size_t count_failed(const BatchAlignment& a) {
  return static_cast<std::size_t>(std::count(a.results.begin(), a.results.end(), std::nullopt));
}

TEST(AlignBatch, GeneratedCorpusSameResultsWithOneAndEightThreads) {
  REQUIRE_FIXTURE(f);
  const std::size_t n = f->graphs.graphs.size();
  // A sub-batch size of 5 splits the corpus into several sub-batches. The results are compared
  // whole, including score bits, so the output must be deterministic across thread counts.
  const AlignRun one = align_corpus(*f, 1, 5), eight = align_corpus(*f, 8, 5);
  ASSERT_EQ(one.alignment.results.size(), n);
  EXPECT_EQ(one.alignment.results, eight.alignment.results);  // alignments, words, prons and score bits
  EXPECT_EQ(one.ticks, n);
  EXPECT_EQ(eight.ticks, n);
  EXPECT_EQ(one.alignment.failed, count_failed(one.alignment));
  EXPECT_EQ(one.alignment.failed, 0u);  // a trained model aligns every utterance
  for (std::size_t u = 0; u < n; ++u) EXPECT_EQ(one.alignment.results[u]->alignment.size(), f->features[u].rows());
}

TEST(AlignBatch, SubBatchSizeAndScheduleDoNotChangeResults) {
  REQUIRE_FIXTURE(f);
  const AlignRun reference = align_corpus(*f, 4, 64);
  // Sizes 0 and 7 change only how utterances are grouped, never the results.
  EXPECT_EQ(align_corpus(*f, 4, 0).alignment.results, reference.alignment.results);  // 0 acts as 1
  EXPECT_EQ(align_corpus(*f, 4, 7).alignment.results, reference.alignment.results);
  // The overlapped schedule (a scoring thread handing sub-batches over), on the CPU.
  const AlignRun overlapped = run_with_pass(4, [&](const PassGuard& pass) {
    return align::detail::align_batch_with(
        align::detail::Schedule::Overlapped,
        {.transition_model = *f->tm, .am = f->am, .device = nullptr, .options = kaldi::AlignOptions{}, .batch_utts = 7},
        f->graphs, f->features, pass);
  });
  EXPECT_EQ(overlapped.alignment.results, reference.alignment.results);
  EXPECT_EQ(overlapped.ticks, f->graphs.graphs.size());
}

TEST(AlignBatch, FatalErrorOfTheScoringThreadReachesTheCaller) {
  REQUIRE_FIXTURE(f);
  GraphBatch broken = f->graphs;
  // Utterance 9 gets a single out-of-range pdf. With sub-batches of 4, it falls in the third
  // sub-batch (8 to 11). Only the first two sub-batches are searched, which gives 8 ticks.
  broken.pdfs[9] = {99999};
  const ProgressReporter reporter(ProgressOptions{.quiet = true, .no_terminal = true});
  const PassGuard pass = reporter.begin_pass("align", 1000, 0);
  try {
    align::detail::align_batch_with(
        align::detail::Schedule::Overlapped,
        {.transition_model = *f->tm, .am = f->am, .device = nullptr, .options = kaldi::AlignOptions{}, .batch_utts = 4},
        broken, f->features, pass);
    ADD_FAILURE() << "no error";
  } catch (const base::Fatal& e) {
    // The fatal error thrown on the scoring thread reaches this thread with its message intact.
    EXPECT_EQ(std::string(e.what()), fmt::format("pdf id 99999 out of range (model has {} pdfs)", f->am.num_pdfs()));
  }
  // The sub-batches before the broken one were searched.
  EXPECT_EQ(pass.ticks(), 8u);
}

TEST(AlignBatch, RangeOfABatch) {
  REQUIRE_FIXTURE(f);
  const AlignRun whole = align_corpus(*f, 2);
  const AlignRun part = run_with_pass(2, [&](const PassGuard& pass) {
    return align_batch(
        {.transition_model = *f->tm, .am = f->am, .device = nullptr, .options = kaldi::AlignOptions{}, .batch_utts = 4},
        GraphBatchView::range(f->graphs, 3, 9), std::span(f->features).subspan(3, 6), pass);
  });
  ASSERT_EQ(part.alignment.results.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(part.alignment.results[i], whole.alignment.results[3 + i]);
  EXPECT_EQ(part.ticks, 6u);
}

TEST(AlignBatch, BadUtterancesFailAloneWithAReason) {
  REQUIRE_FIXTURE(f);
  const AlignRun good = align_corpus(*f, 4, 4);
  std::vector<MatrixF> features = f->features;
  // A column short of the model's dimension: 38 against 39, as the expected reason states.
  features[2] = MatrixF(features[2].rows(), features[2].cols() - 1);  // wrong dimension
  // One NaN at frame 7 makes a score NaN for utterance 5 only.
  features[5](7, 3) = std::numeric_limits<float>::quiet_NaN();        // a NaN score
  base::log::CaptureLog log;
  const AlignRun bad = align_corpus(*f, 4, 4, &features);
  EXPECT_EQ(bad.alignment.failed, 2u);
  // Failed utterances still tick, so the pass counts every utterance.
  EXPECT_EQ(bad.ticks, f->graphs.graphs.size());
  for (std::size_t u = 0; u < features.size(); ++u) {
    if (u == 2 || u == 5)
      EXPECT_FALSE(bad.alignment.results[u]);
    else
      EXPECT_EQ(bad.alignment.results[u], good.alignment.results[u]) << u;
  }
  // The reasons come back for the caller, who knows the utterances' names,
  // to report; the batch itself warns of nothing.
  using Failure = std::pair<std::size_t, std::string>;
  EXPECT_EQ(bad.alignment.failures, (std::vector<Failure>{{2, "feature dim 38 does not match model dim 39"},
                                                          {5, "feature value nan at frame 7"}}));
  EXPECT_TRUE(log.find("utterance failed to align", base::log::Level::Warn).empty());
}

// A model that scores +infinity for a silence pdf of every graph: each utterance
// fails alone with the cell named, whether the search scores on demand (the
// first cell it read) or gets whole matrices first (the first cell of all).
TEST(AlignBatch, InfiniteScoresFailTheUtterancesThatReadThem) {
  REQUIRE_FIXTURE(f);
  // A silence pdf that appears in every graph's pdf list is chosen, so breaking it can reach every
  // utterance.
  std::optional<std::uint32_t> pdf;
  for (const std::uint32_t p : f->silence_pdfs)
    if (std::all_of(f->graphs.pdfs.begin(), f->graphs.pdfs.end(),
                    [&](const auto& list) { return std::find(list.begin(), list.end(), p) != list.end(); })) {
      pdf = p;
      break;
    }
  ASSERT_TRUE(pdf);
  kaldi::AmDiagGmm broken(f->am);
  // Setting one Gaussian's constant to infinity makes that pdf's log-likelihood infinite. The
  // cache is invalidated after the edit.
  broken.get_pdf_mut(*pdf).gconsts[0] = std::numeric_limits<float>::infinity();
  broken.invalidate_cache();
  for (const auto schedule : {align::detail::Schedule::Sequential, align::detail::Schedule::Overlapped}) {
    const AlignRun r = run_with_pass(4, [&](const PassGuard& pass) {
      return align::detail::align_batch_with(schedule,
                                             {.transition_model = *f->tm,
                                              .am = broken,
                                              .device = nullptr,
                                              .options = kaldi::AlignOptions{},
                                              .batch_utts = 5},
                                             f->graphs, f->features, pass);
    });
    // Every utterance fails, in both schedules.
    EXPECT_EQ(r.alignment.failed, f->graphs.graphs.size());
    EXPECT_EQ(r.ticks, f->graphs.graphs.size());
    // The frame number in each reason depends on the schedule, so only the start of the reason and
    // the pdf are checked.
    for (const auto& [u, reason] : r.alignment.failures) {
      EXPECT_TRUE(reason.starts_with("log-likelihood inf at frame ")) << reason;
      EXPECT_TRUE(reason.ends_with(fmt::format(" for pdf {}", *pdf))) << reason;
    }
  }
}

TEST(AlignBatch, EmptyBatchAndCountMismatch) {
  REQUIRE_FIXTURE(f);
  base::log::CaptureLog log;
  const GraphBatch empty;
  // An empty graph batch with empty features aligns to nothing, without failures.
  const AlignRun r = run_with_pass(2, [&](const PassGuard& pass) {
    return align_batch({.transition_model = *f->tm,
                        .am = f->am,
                        .device = nullptr,
                        .options = kaldi::AlignOptions{},
                        .batch_utts = 64},
                       empty, {}, pass);
  });
  EXPECT_TRUE(r.alignment.results.empty());
  EXPECT_EQ(r.alignment.failed, 0u);
  // A single debug record of the phases is still logged, with zero milliseconds for both phases.
  const auto phases = log.find("align_batch phases", base::log::Level::Debug);
  ASSERT_EQ(phases.size(), 1u);
  EXPECT_EQ(phases[0].field("score_ms"), "0");
  EXPECT_EQ(phases[0].field("viterbi_ms"), "0");

  const ProgressReporter reporter(ProgressOptions{.quiet = true, .no_terminal = true});
  const PassGuard pass = reporter.begin_pass("align", 0, 0);
  // The graph batch holds the whole corpus, while only three feature matrices are given. Only the
  // first 37 characters of the message are checked. The catch rethrows so that EXPECT_THROW still
  // sees the Fatal.
  EXPECT_THROW(
      {
        try {
          align_batch({.transition_model = *f->tm,
                       .am = f->am,
                       .device = nullptr,
                       .options = kaldi::AlignOptions{},
                       .batch_utts = 64},
                      f->graphs, std::span(f->features).first(3), pass);
        } catch (const base::Fatal& e) {
          EXPECT_EQ(std::string(e.what()).substr(0, 37), "graph count must match feature count ");
          throw;
        }
      },
      base::Fatal);
}

// The same alignments with the GPU context (Mesa's lavapipe, or the machine's
// GPU): frames whose transition ids differ stay within 0.1%, through the
// overlapped schedule of several sub-batches.
TEST(AlignBatch, GpuContextGivesTheSameAlignments) {
  REQUIRE_FIXTURE(f);
  // No device is returned when no loader or adapter exists, and the test then skips.
  const auto gpu = kaldi::detail::select_scoring_device_with({.allow_cpu_adapter = true});
  if (!gpu) GTEST_SKIP() << "no Vulkan loader or adapter on this machine";
  const AlignRun cpu = align_corpus(*f, 2, 8);
  const AlignRun on_gpu = run_with_pass(2, [&](const PassGuard& pass) {
    return align_batch(
        {.transition_model = *f->tm, .am = f->am, .device = gpu, .options = kaldi::AlignOptions{}, .batch_utts = 8},
        f->graphs, f->features, pass);
  });
  ASSERT_EQ(on_gpu.alignment.results.size(), cpu.alignment.results.size());
  EXPECT_EQ(on_gpu.alignment.failed, cpu.alignment.failed);
  EXPECT_EQ(on_gpu.ticks, cpu.ticks);
  std::size_t frames = 0, differ = 0;
  for (std::size_t u = 0; u < cpu.alignment.results.size(); ++u) {
    const auto &a = cpu.alignment.results[u], &b = on_gpu.alignment.results[u];
    ASSERT_EQ(a.has_value(), b.has_value()) << u;
    if (!a) continue;
    ASSERT_EQ(a->alignment.size(), b->alignment.size());
    frames += a->alignment.size();
    for (std::size_t t = 0; t < a->alignment.size(); ++t) differ += a->alignment[t] != b->alignment[t];
  }
  ASSERT_GT(frames, 0u);
  // The tolerance is one frame in a thousand. For example, 20000 frames allow up to 20 differing
  // transition ids.
  EXPECT_LE(static_cast<double>(differ), 0.001 * static_cast<double>(frames)) << differ << " of " << frames;
}

// One training step with the GPU context: statistics of the corpus alignments
// accumulated on the GPU give, after the update, a model that aligns the corpus
// as the CPU-updated one does (at most 0.1% of frames differ).
TEST(AlignBatch, GpuStatisticsUpdateToTheSameAlignments) {
  REQUIRE_FIXTURE(f);
  const auto gpu = kaldi::detail::select_scoring_device_with({.allow_cpu_adapter = true});
  if (!gpu) GTEST_SKIP() << "no Vulkan loader or adapter on this machine";
  const AlignRun current = align_corpus(*f, 2);
  const auto pdfs = frame_pdfs(current.alignment.results, *f->tm);
  // Each call updates its own copy of the model from the same frame pdfs. It is called once with
  // nullptr and once with the GPU context, and both models are then aligned on the CPU, so only
  // accumulation differs between the two runs.
  auto updated = [&](const kaldi::SharedGpuContext& device) {
    kaldi::AmDiagGmm am = f->am;
    kaldi::AccumAmDiagGmm acc(am, kaldi::kGmmAll);
    kaldi::accumulate_on_device(device, f->features, pdfs, am, acc);
    kaldi::mle_am_diag_gmm_update(acc, am, kaldi::MleDiagGmmOptions{});
    return am;
  };
  const kaldi::AmDiagGmm cpu_am = updated(nullptr), gpu_am = updated(gpu);
  auto align_with = [&](const kaldi::AmDiagGmm& am) {
    return run_with_pass(2, [&](const PassGuard& pass) {
      return align_batch(
          {.transition_model = *f->tm, .am = am, .device = nullptr, .options = kaldi::AlignOptions{}, .batch_utts = 64},
          f->graphs, f->features, pass);
    });
  };
  const AlignRun a = align_with(cpu_am), b = align_with(gpu_am);
  std::size_t frames = 0, differ = 0;
  for (std::size_t u = 0; u < a.alignment.results.size(); ++u) {
    ASSERT_EQ(a.alignment.results[u].has_value(), b.alignment.results[u].has_value()) << u;
    if (!a.alignment.results[u]) continue;
    const auto &x = a.alignment.results[u]->alignment, &y = b.alignment.results[u]->alignment;
    frames += x.size();
    for (std::size_t t = 0; t < x.size(); ++t) differ += x[t] != y[t];
  }
  ASSERT_GT(frames, 0u);
  EXPECT_LE(static_cast<double>(differ), 0.001 * static_cast<double>(frames)) << differ << " of " << frames;
}

TEST(AlignBatchBoosted, BoostOfOneIsTheModelItself) {
  REQUIRE_FIXTURE(f);
  const AlignRun plain = align_corpus(*f, 4);
  // A boost of 1 with the silence pdfs, and a boost of 3 with no silence pdfs, must both leave the
  // alignments unchanged.
  for (const auto& [boost_value, silence_pdfs] :
       {std::pair{1.0f, f->silence_pdfs}, std::pair{3.0f, std::vector<std::uint32_t>{}}}) {
    // Copies: Clang 14 cannot capture structured bindings in a lambda.
    const float boost = boost_value;
    const std::vector<std::uint32_t>& silence = silence_pdfs;
    const AlignRun r = run_with_pass(4, [&](const PassGuard& pass) {
      return align_batch({.transition_model = *f->tm,
                          .am = f->am,
                          .device = nullptr,
                          .options = kaldi::AlignOptions{},
                          .batch_utts = 64,
                          .silence_pdfs = silence,
                          .boost_silence = boost},
                         f->graphs, f->features, pass);
    });
    EXPECT_EQ(r.alignment.results, plain.alignment.results);
  }
}

TEST(AlignBatchBoosted, BoostFavoursSilenceAndLeavesTheModelAlone) {
  REQUIRE_FIXTURE(f);
  const kaldi::AmDiagGmm before = f->am;
  const std::uint64_t version = f->am.version();
  // Counts the frames whose pdf is a silence pdf. It dereferences every result, so it needs a
  // batch without failures.
  auto silence_frames = [&](const BatchAlignment& a) {
    std::size_t n = 0;
    for (const auto& r : a.results)
      for (const std::uint32_t id : r->alignment)
        n += std::count(f->silence_pdfs.begin(), f->silence_pdfs.end(), f->tm->id_to_pdf()[id]) > 0;
    return n;
  };
  const AlignRun plain = align_corpus(*f, 4);
  const AlignRun boosted = run_with_pass(4, [&](const PassGuard& pass) {
    return align_batch({.transition_model = *f->tm,
                        .am = f->am,
                        .device = nullptr,
                        .options = kaldi::AlignOptions{},
                        .batch_utts = 64,
                        .silence_pdfs = f->silence_pdfs,
                        .boost_silence = 4.0f},
                       f->graphs, f->features, pass);
  });
  ASSERT_EQ(boosted.alignment.failed, 0u);
  EXPECT_GT(silence_frames(boosted.alignment), silence_frames(plain.alignment));
  EXPECT_EQ(boosted.ticks, f->graphs.graphs.size());
  // The boost is applied only to the scores: the fixture's model compares equal and keeps its
  // version.
  EXPECT_TRUE(f->am == before);
  EXPECT_EQ(f->am.version(), version);
}

TEST(AlignBatchBoosted, RefusesABoostThatIsNotPositiveAndFinite) {
  REQUIRE_FIXTURE(f);
  for (const float boost :
       {0.0f, -1.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    const AlignRun r = run_with_pass(2, [&](const PassGuard& pass) {
      try {
        align_batch({.transition_model = *f->tm,
                     .am = f->am,
                     .device = nullptr,
                     .options = kaldi::AlignOptions{},
                     .batch_utts = 64,
                     .silence_pdfs = f->silence_pdfs,
                     .boost_silence = boost},
                    f->graphs, f->features, pass);
        ADD_FAILURE() << "boost " << boost << " accepted";
      } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "boost_silence must be positive and finite");
      }
      // An empty alignment lets run_with_pass finish after the expected error.
      return BatchAlignment{};
    });
    EXPECT_EQ(r.ticks, 0u);
  }
}

// Requests an interrupt when the first utterance fails to align, for its
// lifetime (it replaces the process's log sink).
class InterruptOnFailure : public base::log::Sink {
 public:
  void write(const base::log::Event& e) override {
    // Only this message triggers the request. Every other event is dropped while the sink is
    // installed.
    if (e.message == "utterance failed to align") base::request_interrupt();
  }
};

// A Ctrl-C while a batch is aligned stops it at once, in both schedules: the
// failure of utterance 0 requests it. On the CPU (one thread) the utterances
// run longest first and the next one after utterance 0 is not searched; the
// overlapped schedule searches no more than the next sub-batch (already scored
// by its scoring thread).
TEST(AlignBatch, InterruptStopsBetweenSubBatches) {
  REQUIRE_FIXTURE(f);
  std::vector<MatrixF> features = f->features;
  // Utterance 0 no longer matches the model's dimension, so it fails as soon as it is searched.
  features[0] = MatrixF(features[0].rows(), features[0].cols() - 1);  // fails at once
  std::uint64_t longer = 0;  // utterances searched before utterance 0 on the CPU
  // Counts the utterances with strictly more frames than utterance 0. On one thread these are
  // searched before it.
  for (const MatrixF& m : features) longer += m.rows() > features[0].rows();
  for (const auto schedule : {align::detail::Schedule::Sequential, align::detail::Schedule::Overlapped}) {
    // The sink is installed anew for each schedule. It is removed, and the interrupt cleared,
    // afterwards, so the next schedule and later tests start without a pending interrupt.
    base::log::install(std::make_shared<InterruptOnFailure>(), base::log::Filter::parse("debug"));
    std::uint64_t ticks = 0;
    EXPECT_THROW(run_with_pass(1,
                               [&](const PassGuard& pass) {
                                 try {
                                   return align::detail::align_batch_with(schedule,
                                                                          {.transition_model = *f->tm,
                                                                           .am = f->am,
                                                                           .device = nullptr,
                                                                           .options = kaldi::AlignOptions{},
                                                                           .batch_utts = 1},
                                                                          f->graphs, features, pass);
                                 } catch (...) {
                                   // The ticks are read before the exception leaves, while the
                                   // pass is still open.
                                   ticks = pass.ticks();
                                   throw;
                                 }
                               }),
                 base::Interrupted);
    base::log::uninstall();
    base::clear_interrupt();
    if (schedule == align::detail::Schedule::Sequential) {
      // In the sequential schedule, the longer utterances are searched, then utterance 0 fails,
      // and nothing after it is searched.
      EXPECT_EQ(ticks, longer + 1);
    } else {
      // In the overlapped schedule, at most the next sub-batch, which was already scored, is
      // searched after the failure.
      EXPECT_GE(ticks, 1u);
      EXPECT_LE(ticks, 2u);
    }
  }
}

}  // namespace
}  // namespace lumra::test
