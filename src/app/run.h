// The two roads a user takes, shared by the command line and Python: training a
// model on a scanned corpus, and aligning a corpus with a model. The callers
// convert their arguments into these requests, call, and print or return what
// comes back; corpus building is corpus.h's, writing the alignments outputs.h's.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "align/features.h"
#include "app/settings.h"
#include "io/corpus.h"
#include "io/intervals.h"
#include "kaldi/device/gpu.h"
#include "model/model_file/bundle.h"
#include "train/config/train_config.h"
#include "train/run.h"

namespace lumra::app {

struct TrainRequest {
  const io::Corpus& corpus;  // scanned, not empty
  const train::TrainConfig& config;
  kaldi::SharedGpuContext device{};  // none: the CPU
  std::optional<std::filesystem::path> work_dir{};
  train::TrainOptions options{};
};

// Trains a model (`train::run_training`); a failure gets the context "training
// failed". Throws base::Error or base::Interrupted.
train::TrainOutput train_corpus(const TrainRequest& request);

struct AlignRequest {
  const io::Corpus& corpus;
  const model::ModelBundle& bundle;
  kaldi::SharedGpuContext device{};  // none: the CPU
  AlignSettings settings{};
  // Where each utterance's samples come from; unset: its audio file.
  align::AudioSource audio{};
  // When given, utterances whose audio could not be read are listed here (they
  // fail like utterances that do not align).
  std::vector<align::UnreadableAudio>* unreadable = nullptr;
};

// Aligns every utterance of the corpus in one full pass: one entry per
// utterance in corpus order, absent where it did not align. A failure of the
// pass gets the context "alignment failed". Throws base::Error or
// base::Interrupted.
std::vector<std::optional<io::UtteranceIntervals>> align_corpus(const AlignRequest& request);

}  // namespace lumra::app
