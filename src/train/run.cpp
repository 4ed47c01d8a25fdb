/*
 * Trains a model by running each kept stage of the configuration's schedule, in order, against one
 * shared TrainState. Before any work it checks the iteration counts and that every kept schedule
 * entry has a stage body. It then extracts features once, reading audio with an interrupt check
 * before each utterance. Each stage result becomes the stored alignments the next stage starts
 * from, and an intermediate model can be written after every entry. Finally it builds the bundle
 * and, when asked, aligns the whole corpus with it. run_training owns the ProgressReporter and
 * finishes it as succeeded or failed, while run_stages leaves that to its caller.
 */
#include "train/run.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <map>
#include <string>
#include <utility>

#include "align/chunk.h"
#include "align/pass.h"
#include "base/error.h"
#include "base/files.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "base/text.h"
#include "model/model_file/model_file.h"
#include "train/config/read.h"
#include "train/pipeline/bundle.h"
#include "train/pipeline/inputs.h"
#include "train/pipeline/iterate.h"
#include "train/pipeline/iteration_schedule.h"
#include "train/pipeline/plan.h"

namespace lumra::train {

using align::AudioSource;
using align::PassFailure;
using console::ProgressReporter;

namespace {

// Configuration text is bounded when read; a record built in code could still
// carry iteration counts that the plan and the realignment lists (built whole
// from them) cannot hold.
void check_iteration_counts(const TrainConfig& config) {
  // A count equal to kMaxConfigIterations passes; only a larger one throws, naming the offending
  // key.
  auto check = [](std::uint64_t n, std::string_view key) {
    if (n > kMaxConfigIterations)
      throw base::make_error("invalid value: integer `{}`, expected at most {} for `{}`", n, kMaxConfigIterations, key);
  };
  // The four sections are checked first. Schedule entries are checked next, but only Sat entries
  // carry a count of their own here.
  check(config.mono.num_iterations, "mono.num_iterations");
  check(config.tri.num_iterations, "tri.num_iterations");
  check(config.lda.num_iterations, "lda.num_iterations");
  check(config.sat.num_iterations, "sat.num_iterations");
  for (const StageSpec& entry : config.schedule)
    if (const auto* sat = entry.get_if<StageSpec::Sat>()) check(sat->num_iterations, "schedule.num_iterations");
}

// Maps the entry's kind to the matching member of `stages`. An empty body converts to false, so
// check_stages_available reports that stage as unavailable.
bool has_body(const StageSpec& entry, const StageBodies& stages) {
  switch (entry.kind()) {
    case StageSpec::Kind::Mono:
      return static_cast<bool>(stages.mono);
    case StageSpec::Kind::Tri:
      return static_cast<bool>(stages.tri);
    case StageSpec::Kind::Lda:
      return static_cast<bool>(stages.lda);
    case StageSpec::Kind::Sat:
      return static_cast<bool>(stages.sat);
    case StageSpec::Kind::PronProbs:
      return static_cast<bool>(stages.pron_probs);
  }
  // Reached only for a kind value outside the five enumerators.
  return false;
}

// The plan line: "            Plan 4 stages · Features → Monophone → ... · 1,234 utt-passes".
std::string plan_line(const ProgressPlan& plan, bool color) {
  // Joins the stage labels in plan order with arrows. For example, stages features and mono give
  // "Features → Monophone" when those are their labels.
  std::string labels;
  for (const PlanStage& stage : plan.stages) {
    if (!labels.empty()) labels += " → ";
    labels += console::stage_label(stage.key);
  }
  using namespace console;
  // The count of stages and the total utt-passes come from the same plan that run_stages gives the
  // reporter, so this line matches what progress later counts.
  return fmt::format("{} {} stages · {} · {} utt-passes", style_bold_green(pad_left("Plan", kIndentWidth), color),
                     plan.stages.size(), style_dim(labels, color), style_dim(format_count(plan.total()), color));
}

// Runs one schedule entry; returns its result (none for PronProbs).
std::optional<StageResult> run_entry(TrainState& state, const StageSpec& entry, const StageBodies& stages) {
  const TrainConfig& config = *state.config;
  // Each get_if dereference relies on kind() having just matched the stored alternative. Sat and
  // PronProbs also receive the entry's key, which Mono, Tri and Lda do not.
  switch (entry.kind()) {
    case StageSpec::Kind::Mono:
      return stages.mono(state, config.mono);
    case StageSpec::Kind::Tri:
      return stages.tri(state, tri_section(config, *entry.get_if<StageSpec::Tri>()));
    case StageSpec::Kind::Lda:
      return stages.lda(state, lda_section(config, *entry.get_if<StageSpec::Lda>()));
    case StageSpec::Kind::Sat:
      return stages.sat(state, sat_section(config, *entry.get_if<StageSpec::Sat>()), entry.key());
    case StageSpec::Kind::PronProbs:
      stages.pron_probs(state, entry.key());
      return std::nullopt;
  }
  return std::nullopt;
}

void write_intermediate_model(const TrainState& state, const std::filesystem::path& work_dir, const std::string& key) {
  // The file name is the entry key plus ".lumra". For example, key "mono" writes
  // work_dir/mono.lumra, and a later entry with the same key writes over it.
  const std::filesystem::path path = work_dir / (key + ".lumra");
  const model::ModelBundle bundle = build_model_bundle(state);
  // with_context puts "writing intermediate model {path}" over any error the writer throws.
  base::with_context(fmt::format("writing intermediate model {}", base::display(path)),
                     [&] { model::ModelFile::write(path, bundle); });
  base::log::info(kPipelineLogTarget, "wrote intermediate model", {{"stage", key}, {"path", base::display(path)}});
}

// The final alignment of every utterance with the final model.
std::vector<kaldi::AlignResult> final_alignment(TrainState& state, const model::ModelBundle& bundle,
                                                bool schedule_has_sat, const StageBodies& stages) {
  const ProgressReporter& reporter = *state.reporter;
  const TrainConfig& config = *state.config;
  const io::Corpus& corpus = *state.corpus;
  const std::size_t n = corpus.utterances.size();
  reporter.start_stage("final", fmt::format("aligning {} utterances", n));

  // An alignment model in the bundle means the two-pass alignment needs fMLLR estimation. Without
  // that body the run fails here, before any utterance is aligned.
  const bool sat_model = bundle.alignment_model.has_value();
  if (sat_model && !stages.estimate_fmllr_transforms) throw base::Error("stage sat is not available yet");
  // Every utterance index from 0 to n-1, so the final pass covers the whole corpus, not a stage
  // subset.
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  // The pointers refer into `bundle`, which the caller keeps alive across align_two_pass. An
  // absent alignment model or transform becomes null.
  const align::AlignModels models{.transition_model = bundle.transition_model,
                                  .tree = bundle.context_dependency,
                                  .am = bundle.am,
                                  .alignment_model = sat_model ? &*bundle.alignment_model : nullptr,
                                  .lda = bundle.lda ? &*bundle.lda : nullptr};
  const align::TwoPassOptions options{
      .boost_silence = config.final_boost_silence,
      .fmllr = config.sat.fmllr,
      .fmllr_silence_weight = config.sat.silence_weight,
      // Estimates apply to the speaker-independent features they were gathered
      // on: the transforms the last SAT stage left are dropped first.
      .estimate =
          [&](const kaldi::SpeakerFmllrStats& stats) {
            for (auto& transform : state.features.fmllr) transform.reset();
            return stages.estimate_fmllr_transforms(stats, state, config.sat);
          },
      .first_step = "final align",
      .second_step = "final align (fmllr)",
      .graphs_once = true,
  };
  // Every pronunciation is open to the final model (held in training only).
  state.held_prons.clear();
  align::TwoPassResult aligned = align::align_two_pass(state, all, models, options);
  // A schedule with a SAT entry but no alignment model in the bundle advances progress by n units
  // here, so the count still reaches what the plan holds for that case.
  if (!sat_model && schedule_has_sat) reporter.state()->advance(n);

  std::vector<align::AlignmentSlot>& slots = aligned.slots;
  if (!aligned.failures.empty()) {
    // The failures are sorted by utterance index, so the warning names them in corpus order
    // whatever order the pass produced them in.
    std::sort(aligned.failures.begin(), aligned.failures.end(),
              [](const PassFailure& a, const PassFailure& b) { return a.utterance < b.utterance; });
    std::vector<std::string> names;
    for (const PassFailure& f : aligned.failures)
      names.push_back(fmt::format("{} ({})", corpus.utterances[f.utterance].id, f.reason));
    reporter.warn(fmt::format("{} utterances failed to align in the final pass: {}", names.size(),
                              base::text::capped_list(names)));
  }
  // The output keeps only the slots that aligned, in corpus order, each given its corpus id. For
  // example, 10 utterances with 2 failures give 8 results.
  std::vector<kaldi::AlignResult> out;
  out.reserve(n - aligned.failures.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!slots[i]) continue;
    slots[i]->id = corpus.utterances[i].id;
    out.push_back(std::move(*slots[i]));
  }
  return out;
}

}  // namespace

// Delegates to included_entries; run_stages and check_run_config both use it, so they agree on
// which entries run.
std::vector<StageSpec> kept_stages(const TrainConfig& config, std::uint64_t utterances) {
  return included_entries(config, utterances);
}

// The same two checks run_stages makes at its start, exposed so that run_training can fail before
// creating the work directory or a reporter.
void check_run_config(const TrainConfig& config, std::uint64_t utterances, const StageBodies& stages) {
  check_iteration_counts(config);
  check_stages_available(kept_stages(config, utterances), stages);
}

void check_stages_available(const std::vector<StageSpec>& entries, const StageBodies& stages) {
  for (const StageSpec& entry : entries)
    if (!has_body(entry, stages)) throw base::make_error("stage {} is not available yet", entry.key());
}

TrainOutput run_stages(const io::Corpus& corpus, const TrainConfig& config, const kaldi::SharedGpuContext& device,
                       const std::optional<std::filesystem::path>& work_dir, bool align_at_end,
                       const ProgressReporter& reporter, const AudioSource& audio, const StageBodies& stages) {
  // n counts the whole corpus. Each stage picks its own subset, and stored alignments are indexed
  // by this n.
  const std::size_t n = corpus.utterances.size();
  check_iteration_counts(config);
  const std::vector<StageSpec> entries = kept_stages(config, n);
  check_stages_available(entries, stages);
  // Decided from the kept entries only: a Sat entry dropped by kept_stages does not count.
  const bool schedule_has_sat =
      std::any_of(entries.begin(), entries.end(), [](const StageSpec& e) { return e.kind() == StageSpec::Kind::Sat; });

  // The plan is set on the reporter before the first stage starts, so every later begin_pass and
  // stage counts against it.
  const ProgressPlan plan = build_progress_plan(config, n, align_at_end);
  reporter.set_plan(plan);
  reporter.println(plan_line(plan, reporter.state()->color()));
  // ETA priors are set only when the device context is empty.
  if (!device) reporter.set_eta_priors(console::kEtaPriors);

  base::check_interrupt();
  reporter.start_stage("features", fmt::format("{} utterances, {} speakers", n, corpus.speakers.size()));
  // An empty `audio` falls back to load_utterance_audio. `source` must outlive `state`, which
  // keeps a pointer to it.
  const AudioSource& source = audio ? audio : AudioSource(align::load_utterance_audio);
  // Ctrl-C during extraction stops it at the next utterance.
  const AudioSource checked = [&source](std::size_t index, const io::Utterance& utterance) {
    base::check_interrupt();
    return source(index, utterance);
  };
  align::CorpusFeatures features = align::extract_features(corpus, config.mfcc, config.deltas, config.lda.splice_left,
                                                           config.lda.splice_right, reporter, checked);
  // Runs after extraction and before any stage, so silent input fails before a model is built.
  align::check_audio_not_silent(features);
  std::uint64_t total_frames = 0;
  for (const auto& m : features.features) total_frames += m.rows();
  // The cap is the total frame count divided by 20. For example, 100,000 frames cap the planned
  // Gaussians at 5,000.
  reporter.cap_planned_gaussians(total_frames / 20);
  // Takes frame_shift as seconds. For example, 0.01 × 360,000 frames = 3,600 s, shown as "1.0 h".
  const double hours = static_cast<double>(features.frame_shift) * static_cast<double>(total_frames) / 3600.0;
  reporter.finish_stage(
      "features", fmt::format("{} utterances · {:.1f} h · {} speaker{} · {} dims", n, hours, corpus.speakers.size(),
                              corpus.speakers.size() == 1 ? "" : "s", config.mfcc.num_ceps));

  // The features are moved into the state, so `features` must not be read after this.
  TrainState state(corpus, config, std::move(features), &reporter, device);
  state.audio = &source;
  for (const StageSpec& entry : entries) {
    base::check_interrupt();
    const std::string key = entry.key();
    // The entry's subset is set before its body runs, since stage bodies choose their utterances
    // from the state.
    state.stage_subset = entry.subset();
    std::optional<StageResult> result = run_entry(state, entry, stages);
    // A PronProbs entry returns no result, so the alignments stored by the previous entry stay for
    // the next one.
    if (result) state.alignments = store_batch_alignments(n, result->subset, std::move(result->alignments));
    // Written after the entry's result is stored, so the file holds the model as that entry left
    // it.
    if (work_dir) write_intermediate_model(state, *work_dir, key);
  }

  // The bundle is built once from the final state. Its alignments stay empty unless align_at_end
  // is set.
  TrainOutput out{build_model_bundle(state), {}};
  if (!align_at_end) {
    reporter.finish_stage("training", "model trained");
    return out;
  }
  out.alignments = final_alignment(state, out.bundle, schedule_has_sat, stages);
  reporter.finish_stage("training", fmt::format("{} utterances aligned", out.alignments.size()));
  return out;
}

TrainOutput run_training(const io::Corpus& corpus, const TrainConfig& config, const kaldi::SharedGpuContext& device,
                         const std::optional<std::filesystem::path>& work_dir, const TrainOptions& options) {
  // The empty-corpus check comes first, before the stage bodies are chosen or the configuration is
  // checked.
  if (corpus.utterances.empty()) throw base::Error("cannot train on an empty corpus");
  const StageBodies stages = options.stages ? *options.stages : available_stage_bodies();
  check_run_config(config, corpus.utterances.size(), stages);
  // The work directory is created only after all checks pass; with_context wraps the operating
  // system's error.
  if (work_dir)
    base::with_context(fmt::format("creating output directory {}", base::display(*work_dir)),
                       [&] { base::create_dirs(*work_dir); });

  const console::ProgressOptions progress =
      options.progress ? *options.progress : console::ProgressOptions::for_stderr(options.quiet);
  const ProgressReporter reporter(progress);
  if (options.callback) reporter.set_callback(options.callback);
  // Any exception, including an interrupt, finishes the reporter as failed and is then rethrown
  // unchanged.
  try {
    TrainOutput out =
        run_stages(corpus, config, device, work_dir, options.align_at_end, reporter, options.audio, stages);
    reporter.finish(console::RunOutcome::Succeeded);
    return out;
  } catch (...) {
    reporter.finish(console::RunOutcome::Failed);
    throw;
  }
}

}  // namespace lumra::train
