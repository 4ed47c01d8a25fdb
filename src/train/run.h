// The entry of training: `run_training` takes a scanned corpus and a training
// configuration and returns the trained model bundle (and, on request, the
// final alignment of every utterance). The command line's `train` and the
// Python `train` both call it.
//
// A run extracts the base features ("features"), runs every kept entry of the
// configuration's schedule in order, writes "{key}.lumra" into the work
// directory after every stage when one is given, builds the final bundle and,
// when asked, aligns the whole corpus with it ("final"). Everything runs on the
// caller's thread; parallel work runs on the process-wide worker pool inside
// the operations called.
//
// Stopping: a request through interrupt.h is noticed before every stage and
// iteration and between chunks of a pass; the run then throws Interrupted.
// Intermediate models are written whole under a temporary name and renamed, so
// the work directory holds only complete models of the stages that finished.
// The reporter is finished (as failed) whatever stopped the run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "align/features.h"
#include "align/progress.h"
#include "io/corpus.h"
#include "kaldi/align/result.h"
#include "kaldi/device/gpu.h"
#include "model/model_file/bundle.h"
#include "train/bodies.h"
#include "train/config/train_config.h"

namespace lumra::train {

struct TrainOptions {
  // Called with progress updates (shared, thread-safe).
  std::shared_ptr<console::ProgressCallback> callback;
  // Align the whole corpus with the final model and return the alignments.
  bool align_at_end = false;
  // No terminal progress display.
  bool quiet = false;
  // Where the samples of each utterance come from; unset: the utterance's audio
  // file (load_utterance_audio).
  align::AudioSource audio;
  // Display settings replacing those derived from `quiet` and standard error
  // (tests, hosts with their own output).
  std::optional<console::ProgressOptions> progress;
  // The stage bodies; unset: available_stage_bodies().
  std::optional<StageBodies> stages;
};

struct TrainOutput {
  model::ModelBundle bundle;
  // One per utterance aligned in the final pass, in corpus order, `id` set;
  // empty without align_at_end.
  std::vector<kaldi::AlignResult> alignments;
};

// Trains a model. Errors (base::Error unless noted): "cannot train on an empty
// corpus" (before anything else); the errors of check_run_config (before any
// work); "creating output directory {}" over the operating system's error; errors of feature
// extraction and of the stages; "writing intermediate model {}" over the
// writer's error; base::Interrupted (base/interrupt.h); base::Fatal for broken invariants.
TrainOutput run_training(const io::Corpus& corpus, const TrainConfig& config, const kaldi::SharedGpuContext& device,
                         const std::optional<std::filesystem::path>& work_dir, const TrainOptions& options);

// The run itself with a reporter the caller owns (and finishes).
TrainOutput run_stages(const io::Corpus& corpus, const TrainConfig& config, const kaldi::SharedGpuContext& device,
                       const std::optional<std::filesystem::path>& work_dir, bool align_at_end,
                       const console::ProgressReporter& reporter, const align::AudioSource& audio,
                       const StageBodies& stages);

// The schedule entries a run over `utterances` utterances keeps, in order:
// Mono always; Tri, Lda, Sat and PronProbs unless their switch is off; an
// optional Sat or PronProbs entry whose non-zero subset exceeds the corpus ends
// the list there.
std::vector<StageSpec> kept_stages(const TrainConfig& config, std::uint64_t utterances);

// Throws "stage {key} is not available yet" for the first kept entry without a
// body in `stages`.
void check_stages_available(const std::vector<StageSpec>& entries, const StageBodies& stages);

// What run_training checks before it creates anything: iteration counts within
// the bounds configuration text has ("invalid value: integer `{}`, expected at
// most 10000 for `{key}`"), and a body for every kept entry.
void check_run_config(const TrainConfig& config, std::uint64_t utterances, const StageBodies& stages);

}  // namespace lumra::train
