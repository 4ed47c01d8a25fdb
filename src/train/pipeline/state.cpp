/*
 * Builds the starting state of a training run over a borrowed corpus and configuration, and gives
 * checked access to the model under training. The constructor fills the alignment context from the
 * corpus's silence phones and the configuration's graph, alignment and batching settings, leaving
 * pron_probs unset and held_prons empty.
 */
#include "train/pipeline/state.h"

#include <utility>

#include "base/error.h"
#include "train/pipeline/inputs.h"

namespace lumra::train {

TrainState::TrainState(const io::Corpus& corpus_in, const TrainConfig& config_in, align::CorpusFeatures features_in,
                       const console::ProgressReporter* reporter_in, kaldi::SharedGpuContext device_in)
    : align::AlignContext{.corpus = &corpus_in,
                          .reporter = reporter_in,
                          .device = std::move(device_in),
                          .features = std::move(features_in),
                          .silence_phones = corpus_in.silence_phones,
                          .graph = config_in.graph,
                          .pron_probs = std::nullopt,
                          .held_prons = {},
                          .align = config_in.align,
                          .batch_utts = config_in.batch_utts,
                          .chunk_frames = config_in.chunk_frames},
      config(&config_in),
      alignments(align::alignment_slots(std::nullopt, corpus_in.utterances.size())),
      rng(base::Xoshiro256pp::from_seed(config_in.seed)) {
  // Without a caller's reporter the state makes a quiet one and points `reporter` at it, so stages
  // can report without a null check; own_reporter_ keeps that reporter alive for as long as the
  // state holds it.
  if (!reporter) {
    own_reporter_ =
        std::make_shared<const console::ProgressReporter>(console::ProgressOptions{.quiet = true, .no_terminal = true});
    reporter = own_reporter_.get();
  }
}

TrainedModel& TrainState::require_model() {
  if (!model) throw base::Error(kNoModelYet);
  return *model;
}

const TrainedModel& TrainState::require_model() const {
  if (!model) throw base::Error(kNoModelYet);
  return *model;
}

}  // namespace lumra::train
