/*
 * Aligns a whole corpus with a model bundle and returns the phone and word intervals for each
 * utterance. run_full_pass builds an AlignContext from the bundle, extracts features while setting
 * unreadable audio aside, aligns the readable utterances in two passes, and puts the results back
 * by corpus position. It then converts them to intervals, optionally refines the boundaries
 * against the audio, and finally hands short silences before a closure to the following phone.
 * Failures from unreadable audio, alignment and refinement add up to one count reported at the
 * end; timings are filled only when a FullPassTimings is given.
 */
#include "align/full_pass.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "align/chunk.h"
#include "align/closures.h"
#include "align/intervals.h"
#include "base/error.h"
#include "base/files.h"
#include "base/interrupt.h"
#include "base/text.h"

namespace lumra::align {

namespace {

// Returns the address of one timing field, or null when the caller wants no timings, so each
// StepTimer can be built the same way either way.
FullPassTimings::Duration* slot(FullPassTimings* t, FullPassTimings::Duration FullPassTimings::*member) {
  return t ? &(t->*member) : nullptr;
}

// Progress on standard error when it is a terminal, nothing otherwise.
ProgressOptions terminal_progress() {
  ProgressOptions progress = ProgressOptions::for_stderr(false);
  // Quiet exactly when standard error is not a terminal.
  progress.quiet = progress.no_terminal;
  return progress;
}

}  // namespace

// Each silence setting is taken from the caller's option first, then the bundle's learned
// pron_probs, then the bundle's own graph value. With no option, a learned 0.3 and a graph value
// of 0.5, the result is 0.3.
kaldi::GraphOptions pass_graph_options(const model::ModelBundle& bundle, const FullPassOptions& options) {
  kaldi::GraphOptions g = bundle.graph;
  const auto& pp = bundle.pron_probs;
  const auto resolve = [](const std::optional<float>& given, const std::optional<float>& learned, float own) {
    return given ? *given : learned ? *learned : own;
  };
  const auto learned = [&](float model::PronProbs::*member) -> std::optional<float> {
    return pp ? std::optional<float>((*pp).*member) : std::nullopt;
  };
  g.silence_prob = resolve(options.silence_prob, learned(&model::PronProbs::silence_prob), g.silence_prob);
  g.initial_silence_prob =
      resolve(options.initial_silence_prob, learned(&model::PronProbs::initial_silence_prob), g.initial_silence_prob);
  g.final_silence_correction =
      resolve(options.final_silence_correction, learned(&model::PronProbs::final_silence_correction),
              g.final_silence_correction);
  g.final_non_silence_correction =
      resolve(options.final_non_silence_correction, learned(&model::PronProbs::final_non_silence_correction),
              g.final_non_silence_correction);
  return g;
}

std::vector<std::optional<io::UtteranceIntervals>> run_full_pass(
    const io::Corpus& corpus, const model::ModelBundle& bundle, const kaldi::SharedGpuContext& device,
    const std::optional<kaldi::AlignOptions>& align_options, const FullPassOptions& options, const AudioSource& audio,
    FullPassTimings* timings, std::vector<UnreadableAudio>* unreadable_out) {
  const std::size_t n = corpus.utterances.size();
  if (n == 0) return {};
  // Without a given boost, silence keeps a factor of 1.0.
  const float boost = options.boost_silence.value_or(1.0f);
  check_boost_silence(boost);  // before any audio is read

  const ProgressReporter reporter(options.progress ? *options.progress : terminal_progress());
  reporter.start_stage("align", fmt::format("{} utterances", n));

  // The pass reads the bundle's pipeline; a splice context matters only with
  // the LDA matrix, which a bundle carries only with one.
  const kaldi::DeltaOptions deltas = bundle.deltas.value_or(kaldi::DeltaOptions{});
  // Without a splice context in the bundle, both sides are 0.
  const std::size_t splice_left = bundle.splice ? static_cast<std::size_t>(bundle.splice->first) : 0;
  const std::size_t splice_right = bundle.splice ? static_cast<std::size_t>(bundle.splice->second) : 0;

  AlignContext context;
  context.corpus = &corpus;
  context.reporter = &reporter;
  context.device = device;
  context.silence_phones = bundle.silence_phones;
  context.graph = pass_graph_options(bundle, options);
  context.pron_probs = bundle.pron_probs;
  // Without given options, the search keeps AlignContext's defaults.
  if (align_options) context.align = *align_options;

  // An utterance whose audio cannot be read is skipped and counted as failed;
  // the others are aligned.
  std::vector<UnreadableAudio> unreadable;
  {
    const StepTimer timer(slot(timings, &FullPassTimings::features));
    // Passing the list makes extraction always complete, with failed utterances left empty.
    context.features =
        extract_features(corpus, bundle.mfcc, deltas, splice_left, splice_right, reporter, audio, &unreadable);
  }
  log_phase("features");
  // Each unreadable file is warned about here by path, so the failure summary below names only
  // alignment failures.
  for (const UnreadableAudio& u : unreadable)
    reporter.warn(
        fmt::format("skipping {}: {}", base::display(corpus.utterances[u.utterance].audio_path), u.error.message()));
  std::vector<std::size_t> readable;
  readable.reserve(n - unreadable.size());
  // Merges the unreadable list, which is in utterance order, with 0..n-1. With n = 5 and
  // unreadable {1, 3}, readable is {0, 2, 4}.
  for (std::size_t i = 0, k = 0; i < n; ++i) {
    if (k < unreadable.size() && unreadable[k].utterance == i)
      ++k;
    else
      readable.push_back(i);
  }

  // The optional parts of the bundle become null pointers when absent.
  const AlignModels models{.transition_model = bundle.transition_model,
                           .tree = bundle.context_dependency,
                           .am = bundle.am,
                           .alignment_model = bundle.alignment_model ? &*bundle.alignment_model : nullptr,
                           .lda = bundle.lda ? &*bundle.lda : nullptr};
  TwoPassTimes times;
  TwoPassResult aligned =
      align_two_pass(context, readable, models,
                     TwoPassOptions{.boost_silence = boost, .fmllr = bundle.fmllr.value_or(kaldi::FmllrOptions{})},
                     timings ? &times : nullptr);
  // Added to, not assigned, so the caller's earlier totals are kept.
  if (timings) {
    timings->graphs += times.graphs;
    timings->stage_feats += times.stage_feats;
    timings->first_align += times.first_align;
    timings->fmllr_stats += times.fmllr_stats;
    timings->fmllr += times.fmllr;
    timings->second_align += times.second_align;
  }
  // Every corpus position starts empty, so utterances outside readable stay absent after the
  // results are stored by position.
  std::vector<AlignmentSlot> slots = alignment_slots(std::nullopt, n);
  store_by_position(slots, readable, std::move(aligned.slots));

  // Sorted so that the warning lists the failed utterances in corpus order.
  std::sort(aligned.failures.begin(), aligned.failures.end(),
            [](const PassFailure& a, const PassFailure& b) { return a.utterance < b.utterance; });
  // Unreadable utterances count as failed, even though the line below names only the alignment
  // failures.
  std::size_t failed = unreadable.size() + aligned.failures.size();
  if (failed > 0) {
    std::vector<std::string> names;
    for (const PassFailure& f : aligned.failures)
      names.push_back(fmt::format("{} ({})", corpus.utterances[f.utterance].id, f.reason));
    // The names are empty when every failure was unreadable audio, which was already warned about
    // above.
    reporter.warn(names.empty() ? fmt::format("{} of {} utterances failed to align", failed, n)
                                : fmt::format("{} of {} utterances failed to align: {}", failed, n,
                                              base::text::capped_list(names)));
  }

  // What the phones' names say of their sounds: refinement looks for the
  // energy landmark each pair of kinds has (a closure's start, a noise's end,
  // a vowel's onset, a nasal's closing), and a short silence before a closure
  // is part of it.
  const std::vector<PhoneKind> kinds = phone_kinds(bundle.phones);
  std::vector<std::optional<io::UtteranceIntervals>> intervals;
  {
    const StepTimer timer(slot(timings, &FullPassTimings::intervals));
    // Built from all n slots, so absent slots stay absent as intervals.
    intervals = alignment_to_intervals(slots, bundle.transition_model, corpus, context.features.frame_shift);
  }
  log_phase("intervals");

  // Refinement reuses the two-pass fMLLR transforms and the phone kinds. Its audio failures add to
  // the failed count.
  if (options.refine) {
    base::check_interrupt();
    const StepTimer timer(slot(timings, &FullPassTimings::refine));
    RefineContext ctx;
    ctx.slots = slots;
    ctx.audio = &audio;
    ctx.corpus = &corpus;
    ctx.features = &context.features;
    ctx.transition_model = &bundle.transition_model;
    ctx.am = &bundle.am;
    ctx.silence_phones = bundle.silence_phones;
    ctx.phone_kinds = kinds;
    ctx.pipeline = RefinePipeline{.mfcc = bundle.mfcc,
                                  .deltas = deltas,
                                  .splice_left = splice_left,
                                  .splice_right = splice_right,
                                  .lda = bundle.lda ? &*bundle.lda : nullptr};
    ctx.transforms = aligned.transforms;
    ctx.max_shift_ms = options.refine->max_shift_ms;
    RefineOutcome refined;
    {
      // Scoped so that the refine pass closes before its phase is logged.
      const PassGuard pass = reporter.begin_pass("refine", n, 0);
      refined = refine_boundaries(intervals, ctx, pass, &reporter);
    }
    log_phase("refine");
    intervals = std::move(refined.intervals);
    failed += refined.audio_failures.size();
  }

  // Runs after refinement, so the silences are handed over on the final boundaries, using the
  // bundle's graph silence phone.
  for (std::optional<io::UtteranceIntervals>& record : intervals)
    if (record) absorb_closure_silences(*record, kinds, bundle.graph.silence_phone);

  if (timings) timings->failed = failed;
  if (unreadable_out) *unreadable_out = std::move(unreadable);
  // The aligned count is n minus every failure counted above.
  reporter.finish_stage("align", fmt::format("{} aligned, {} failed", n - failed, failed));
  reporter.finish();
  return intervals;
}

}  // namespace lumra::align
