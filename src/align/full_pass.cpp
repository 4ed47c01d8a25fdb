#include "align/full_pass.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/files.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "base/parallel.h"
#include "base/text.h"
#include "kaldi/device/fmllr.h"
#include "kaldi/feat/transform.h"
#include "kaldi/hmm/graph.h"
#include "align/chunk.h"
#include "train/pipeline/inputs.h"
#include "align/intervals.h"
#include "align/sat_fmllr.h"

namespace lumra::train {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Adds the time since `start` to `slot` (when timing is asked for) on scope exit.
class StepTimer {
 public:
  explicit StepTimer(FullPassTimings::Duration* slot) : slot_(slot), start_(Clock::now()) {}
  ~StepTimer() {
    if (slot_) *slot_ += Clock::now() - start_;
  }
  StepTimer(const StepTimer&) = delete;
  StepTimer& operator=(const StepTimer&) = delete;

 private:
  FullPassTimings::Duration* slot_;
  Clock::time_point start_;
};

FullPassTimings::Duration* slot(FullPassTimings* t, FullPassTimings::Duration FullPassTimings::*member) {
  return t ? &(t->*member) : nullptr;
}

StageFeatures stage_form(const kaldi::ModelBundle& bundle) {
  return bundle.lda ? StageFeatures::spliced(*bundle.lda) : StageFeatures::deltas();
}

}  // namespace

kaldi::GraphOptions pass_graph_options(const kaldi::ModelBundle& bundle, const FullPassOptions& options) {
  kaldi::GraphOptions g = bundle.graph;
  const auto& pp = bundle.pron_probs;
  const auto resolve = [](const std::optional<float>& given, const std::optional<float>& learned, float own) {
    return given ? *given : learned ? *learned : own;
  };
  const auto learned = [&](float kaldi::PronProbs::*member) -> std::optional<float> {
    return pp ? std::optional<float>((*pp).*member) : std::nullopt;
  };
  g.silence_prob = resolve(options.silence_prob, learned(&kaldi::PronProbs::silence_prob), g.silence_prob);
  g.initial_silence_prob =
      resolve(options.initial_silence_prob, learned(&kaldi::PronProbs::initial_silence_prob), g.initial_silence_prob);
  g.final_silence_correction =
      resolve(options.final_silence_correction, learned(&kaldi::PronProbs::final_silence_correction),
              g.final_silence_correction);
  g.final_non_silence_correction =
      resolve(options.final_non_silence_correction, learned(&kaldi::PronProbs::final_non_silence_correction),
              g.final_non_silence_correction);
  return g;
}

GraphBatch build_graph_batch(const TrainState& state, std::span<const std::size_t> utterances,
                             const kaldi::TransitionModel& transition_model, const kaldi::ContextDependency& tree,
                             const kaldi::GraphOptions& options, const PassGuard& pass) {
  GraphBatch batch;
  batch.graphs.resize(utterances.size());
  batch.pdfs.resize(utterances.size());
  base::parallel_for_each_index(utterances.size(), [&](std::size_t k) {
    base::check_interrupt();
    batch.graphs[k] = compile_utterance_graph(state, utterances[k], transition_model, tree, options);
    batch.pdfs[k] = batch.graphs[k].pdfs(transition_model.id_to_pdf());
    pass.tick(1);
  });
  return batch;
}

std::vector<std::optional<kaldi::UtteranceIntervals>> run_full_pass(
    const io::Corpus& corpus, const kaldi::ModelBundle& bundle, const kaldi::SharedGpuContext& device,
    const std::optional<kaldi::AlignOptions>& align_options, const FullPassOptions& options, const AudioSource& audio,
    FullPassTimings* timings, std::vector<UnreadableAudio>* unreadable_out) {
  const std::size_t n = corpus.utterances.size();
  if (n == 0) return {};

  const bool hidden = ::isatty(STDERR_FILENO) == 0;
  const ProgressReporter reporter(ProgressOptions{.quiet = hidden, .no_terminal = hidden});
  reporter.start_stage("align", fmt::format("{} utterances", n));

  // The pass configuration: the defaults with the bundle's pipeline.
  TrainConfig config;
  config.mfcc = bundle.mfcc;
  config.deltas = bundle.deltas.value_or(kaldi::DeltaOptions{.order = 2, .window = 2});
  config.graph = pass_graph_options(bundle, options);
  config.align = align_options.value_or(kaldi::AlignOptions{});
  if (bundle.fmllr) config.sat.fmllr = *bundle.fmllr;
  const std::size_t splice_left = bundle.splice ? static_cast<std::size_t>(bundle.splice->first) : 3;
  const std::size_t splice_right = bundle.splice ? static_cast<std::size_t>(bundle.splice->second) : 3;
  const float boost = options.boost_silence.value_or(1.0f);
  if (!(boost > 0.0f) || !std::isfinite(boost)) throw base::Error("boost_silence must be positive and finite");

  // An utterance whose audio cannot be read is skipped and counted as failed;
  // the others are aligned.
  CorpusFeatures features;
  std::vector<UnreadableAudio> unreadable;
  {
    const StepTimer timer(slot(timings, &FullPassTimings::features));
    features =
        extract_features(corpus, config.mfcc, config.deltas, splice_left, splice_right, reporter, audio, &unreadable);
  }
  const float frame_shift = features.frame_shift;
  for (const UnreadableAudio& u : unreadable)
    reporter.warn(
        fmt::format("skipping {}: {}", base::display(corpus.utterances[u.utterance].audio_path), u.error.message()));

  TrainState state(corpus, config, std::move(features), &reporter, device);
  state.silence_phones = bundle.silence_phones;
  state.pron_probs = bundle.pron_probs;
  state.graph = config.graph;
  std::vector<AlignmentSlot> slots = alignment_slots(std::nullopt, n);
  const std::vector<std::uint32_t> silence_pdfs = bundle.transition_model.pdfs_for_phones(bundle.silence_phones);
  std::vector<std::size_t> readable;
  readable.reserve(n - unreadable.size());
  for (std::size_t i = 0, k = 0; i < n; ++i) {
    if (k < unreadable.size() && unreadable[k].utterance == i)
      ++k;
    else
      readable.push_back(i);
  }
  const std::size_t m = readable.size();
  const std::vector<std::vector<std::size_t>> chunks =
      split_into_chunks(state.features, readable, chunk_frames_from_env(config.chunk_frames));

  const bool adapted = bundle.speaker_adapted();
  const kaldi::AmDiagGmm& first_model = adapted ? *bundle.alignment_model : bundle.am;
  std::optional<kaldi::SpeakerFmllrStats> fmllr_stats;
  if (adapted) fmllr_stats.emplace(state.features.num_speakers, bundle.am.dim());
  const kaldi::FmllrRun run{state.features.speaker_of, state.silence_phones, device};
  std::vector<std::optional<base::MatrixF>> transforms(state.features.num_speakers);
  std::size_t failed = unreadable.size();
  std::map<std::size_t, std::string> failure_reasons;  // utterance -> why it failed to align
  const StageFeatures form = stage_form(bundle);

  // First (or only) pass.
  std::uint64_t graphs_done = 0;
  std::uint64_t aligned_done = 0;
  for (const auto& chunk : chunks) {
    base::check_interrupt();
    GraphBatch graphs;
    {
      const StepTimer timer(slot(timings, &FullPassTimings::graphs));
      const auto started = Clock::now();
      const PassGuard pass = reporter.begin_pass("graphs", m, graphs_done);
      graphs = build_graph_batch(state, chunk, bundle.transition_model, bundle.context_dependency, config.graph, pass);
      graphs_done += chunk.size();
      base::log::debug(kFullPassLogTarget, "graphs built", {{"graphs_ms", ms_since(started)}});
    }
    std::vector<base::MatrixF> feats;
    {
      const StepTimer timer(slot(timings, &FullPassTimings::stage_feats));
      const auto started = Clock::now();
      feats = derive_stage_features(state.features, chunk, form);
      base::log::debug(kFullPassLogTarget, "stage features derived", {{"feats_ms", ms_since(started)}});
    }
    BatchAlignment aligned;
    {
      const StepTimer timer(slot(timings, &FullPassTimings::first_align));
      const PassGuard pass = reporter.begin_pass("align", m, aligned_done);
      aligned = align_batch_boosted(graphs, bundle.transition_model, first_model, silence_pdfs, boost, device, feats,
                                    config.align, config.batch_utts, pass);
      aligned_done += chunk.size();
    }
    if (adapted) {
      const StepTimer timer(slot(timings, &FullPassTimings::fmllr_stats));
      kaldi::accumulate_fmllr_stats(*fmllr_stats, run, bundle.transition_model, bundle.am, chunk,
                                    config.sat.silence_weight, aligned.results, feats);
    } else {
      failed += aligned.failed;
      for (auto& [k, reason] : aligned.failures) failure_reasons[chunk[k]] = std::move(reason);
    }
    for (std::size_t k = 0; k < chunk.size(); ++k) slots[chunk[k]] = std::move(aligned.results[k]);
  }

  if (adapted) {
    {
      const StepTimer timer(slot(timings, &FullPassTimings::fmllr));
      transforms = estimate_fmllr_transforms(*fmllr_stats, {}, config.sat.fmllr, reporter);
      fmllr_stats.reset();
    }
    graphs_done = 0;
    aligned_done = 0;
    for (const auto& chunk : chunks) {
      base::check_interrupt();
      GraphBatch graphs;
      {
        const StepTimer timer(slot(timings, &FullPassTimings::graphs));
        const PassGuard pass = reporter.begin_pass("graphs", m, graphs_done);
        graphs =
            build_graph_batch(state, chunk, bundle.transition_model, bundle.context_dependency, config.graph, pass);
        graphs_done += chunk.size();
      }
      std::vector<base::MatrixF> feats;
      {
        const StepTimer timer(slot(timings, &FullPassTimings::stage_feats));
        feats = derive_stage_features(state.features, chunk, form);
        apply_stage_transform(feats, state.features, chunk, transforms);
      }
      BatchAlignment aligned;
      {
        const StepTimer timer(slot(timings, &FullPassTimings::second_align));
        const PassGuard pass = reporter.begin_pass("align (fmllr)", m, aligned_done);
        aligned = align_batch_boosted(graphs, bundle.transition_model, bundle.am, silence_pdfs, boost, device, feats,
                                      config.align, config.batch_utts, pass);
        aligned_done += chunk.size();
      }
      failed += aligned.failed;
      for (auto& [k, reason] : aligned.failures) failure_reasons[chunk[k]] = std::move(reason);
      for (std::size_t k = 0; k < chunk.size(); ++k) slots[chunk[k]] = std::move(aligned.results[k]);
    }
  }

  if (failed > 0) {
    std::vector<std::string> names;
    for (const auto& [u, reason] : failure_reasons)
      names.push_back(fmt::format("{} ({})", corpus.utterances[u].id, reason));
    reporter.warn(names.empty() ? fmt::format("{} of {} utterances failed to align", failed, n)
                                : fmt::format("{} of {} utterances failed to align: {}", failed, n,
                                              base::text::capped_list(names)));
  }

  std::vector<std::optional<kaldi::UtteranceIntervals>> intervals;
  {
    const StepTimer timer(slot(timings, &FullPassTimings::intervals));
    intervals = alignment_to_intervals(slots, bundle.transition_model, corpus, frame_shift);
  }

  if (options.refine) {
    base::check_interrupt();
    const StepTimer timer(slot(timings, &FullPassTimings::refine));
    RefineContext ctx;
    ctx.slots = slots;
    ctx.audio = &audio;
    ctx.corpus = &corpus;
    ctx.features = &state.features;
    ctx.transition_model = &bundle.transition_model;
    ctx.am = &bundle.am;
    ctx.silence_phones = bundle.silence_phones;
    ctx.pipeline = RefinePipeline{.mfcc = bundle.mfcc,
                                  .deltas = config.deltas,
                                  .splice_left = splice_left,
                                  .splice_right = splice_right,
                                  .lda = bundle.lda ? &*bundle.lda : nullptr};
    ctx.transforms = transforms;
    ctx.max_shift_ms = options.refine->max_shift_ms;
    RefineOutcome refined;
    {
      const PassGuard pass = reporter.begin_pass("refine", n, 0);
      refined = refine_boundaries(intervals, ctx, pass, &reporter);
    }
    intervals = std::move(refined.intervals);
    failed += refined.audio_failures.size();
  }

  if (timings) timings->failed = failed;
  if (unreadable_out) *unreadable_out = std::move(unreadable);
  reporter.finish_stage("align", fmt::format("{} aligned, {} failed", n - failed, failed));
  reporter.finish();
  return intervals;
}

}  // namespace lumra::train
