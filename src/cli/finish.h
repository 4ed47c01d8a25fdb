// What `train` and `align` do once training or the alignment pass has produced
// its results: write the model, the TextGrids and the CTM pair (through
// app/outputs.h, so no utterance overwrites another's TextGrid), report every
// renaming, and print the closing sections.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "app/outputs.h"
#include "cli/args.h"
#include "io/corpus.h"
#include "io/intervals.h"
#include "kaldi/align/result.h"
#include "model/model_file/bundle.h"

namespace lumra::cli {

using Clock = std::chrono::steady_clock;

// The files of an align command that its outputs must spare besides the
// corpus's own: the model, the dictionary, a --text transcript file.
std::vector<app::InputFile> align_input_files(const AlignArgs& args);

// Refuses, before the pass, an align command whose outputs would replace one of
// its inputs (see `refuse_overwriting_inputs`).
void check_align_outputs(const AlignArgs& args, const io::Corpus& corpus);

// Steps after the alignment pass: the "Output" section (TextGrids, CTM), the
// "Summary" and the closing line. `results` holds one entry per utterance of
// `corpus`, empty for an utterance that failed to align. When none aligned, the
// summary is printed and the run fails with "no utterance aligned ({} of {}
// failed)" in place of the closing line.
void finish_align(const AlignArgs& args, const io::Corpus& corpus, const model::ModelBundle& bundle,
                  std::span<const std::optional<io::UtteranceIntervals>> results, double audio_seconds,
                  Clock::time_point start);

// What training hands back: the model, and with TextGrid output the final
// alignment of every utterance that aligned (its id in `AlignResult::id`).
struct TrainResult {
  model::ModelBundle bundle;
  std::vector<kaldi::AlignResult> alignments;
};

// Refuses a train command whose outputs would replace one of its inputs: the
// model file and the TextGrids (`textgrids`, or when absent the paths every
// utterance of the corpus would get).
void check_train_outputs(const TrainArgs& args, const io::Corpus& corpus,
                         std::optional<std::span<const app::OutputPath>> textgrids = std::nullopt);

// Steps after training: the model file, the "TextGrids" section when asked for,
// the "Summary" and the closing line.
void finish_train(const TrainArgs& args, const io::Corpus& corpus, const TrainResult& result, double audio_seconds,
                  Clock::time_point start);

}  // namespace lumra::cli
