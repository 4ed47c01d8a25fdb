// The running state of a training run: the model under training, the base
// features, the latest alignment of every utterance, the graph options the
// stages compile with, the run's random generator and the subset size of the
// running stage.
//
// The run's driver owns the state from the end of feature extraction until the
// final bundle is built; stages, hooks and feature sources receive it by
// reference, on the driver's thread. The corpus and the configuration are
// borrowed and only read; the driver keeps them alive for the whole run, and
// so is the progress reporter the driver hands in (a state built without one
// reports to a quiet reporter of its own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "align/context.h"
#include "align/features.h"
#include "align/progress.h"
#include "base/matrix.h"
#include "base/rng.h"
#include "io/corpus.h"
#include "kaldi/align/result.h"
#include "kaldi/device/gpu.h"
#include "kaldi/gmm/am.h"
#include "kaldi/hmm/context.h"
#include "kaldi/hmm/graph_options.h"
#include "kaldi/hmm/topology.h"
#include "kaldi/hmm/transition.h"
#include "model/model_file/pron_probs.h"
#include "train/config/train_config.h"

namespace lumra::train {

// The fixed text of every use of the model before the monophone stage made one.
inline constexpr const char* kNoModelYet = "stage ran before monophone initialization";

// The model under training; field names follow the model bundle's.
struct TrainedModel {
  kaldi::Topology topology;
  kaldi::ContextDependency context_dependency;
  kaldi::TransitionModel transition_model;
  kaldi::AmDiagGmm am;
  // The speaker-independent alignment model of a speaker-adapted model.
  std::optional<kaldi::AmDiagGmm> alignment_model;
  // The LDA+MLLT feature transform, row-major.
  std::optional<base::MatrixF> lda;
};

// What a GMM stage hands back: the utterances it trained on (ascending corpus
// indices) and their alignments from its last alignment, in the same order.
struct StageResult {
  std::vector<std::size_t> subset;
  std::vector<align::AlignmentSlot> alignments;
};

// The alignment context of the run (align/context.h) with the training's own
// state. Of the context: `reporter` is where every stage reports (never null);
// `graph` starts as the configuration's graph options, and a
// pronunciation-probability stage replaces their four silence values and sets
// `pron_probs`; `align`, `batch_utts` and `chunk_frames` are the
// configuration's.
struct TrainState : align::AlignContext {
  // The state at the start of the stages: no model, no alignment, the
  // configuration's graph options, the generator seeded from `config.seed`.
  // `reporter` null: a quiet reporter owned by the state.
  TrainState(const io::Corpus& corpus, const TrainConfig& config, align::CorpusFeatures features,
             const console::ProgressReporter* reporter = nullptr, kaldi::SharedGpuContext device = nullptr);

  const TrainConfig* config;
  // One slot per corpus utterance: the latest stage's alignments.
  std::vector<align::AlignmentSlot> alignments;
  std::optional<TrainedModel> model;
  // Draws of the mix-up splits; advances across stages.
  base::Xoshiro256pp rng;
  // The `subset` of the running schedule entry (0: every utterance).
  std::uint64_t stage_subset = 0;
  // SAT stages finished so far.
  std::uint64_t sat_stages_done = 0;
  // Utterances and leaves of the last finished SAT stage.
  std::uint64_t sat_utterances = 0;
  std::uint64_t sat_leaves = 0;
  // Where the samples of each utterance come from, borrowed from the run;
  // null: nowhere, and each stage's first alignments keep their frame-grid
  // boundaries (train/pipeline/relabel.h).
  const align::AudioSource* audio = nullptr;

  // The model; base::Error kNoModelYet while there is none.
  TrainedModel& require_model();
  const TrainedModel& require_model() const;

 private:
  std::shared_ptr<const console::ProgressReporter> own_reporter_;
};

}  // namespace lumra::train
