// What `train` and `align` do once training or the alignment pass has produced
// its results: write the model, the TextGrids and the CTM pair, and print the
// closing sections. Each TextGrid is written whole (temporary file, then
// rename) and the folder's file system is synced once after the last file
// rather than once per file; an interrupt is checked before each file, so a
// stopped run leaves only complete files. TextGrid paths come from `assign_textgrid_paths`: no
// utterance overwrites another's TextGrid, and every renaming is reported.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "cli/args.h"
#include "io/corpus.h"
#include "kaldi/align/result.h"
#include "kaldi/hmm/utils.h"
#include "kaldi/model_file/bundle.h"

namespace lumra::cli {

using Clock = std::chrono::steady_clock;

// Steps after the alignment pass: the "Output" section (TextGrids, CTM), the
// "Summary" and the closing line. `results` holds one entry per utterance of
// `corpus`, empty for an utterance that failed to align. When none aligned, the
// summary is printed and the run fails with "no utterance aligned ({} of {}
// failed)" in place of the closing line.
void finish_align(const AlignArgs& args, const io::Corpus& corpus, const kaldi::ModelBundle& bundle,
                  std::span<const std::optional<kaldi::UtteranceIntervals>> results, double audio_seconds,
                  Clock::time_point start);

// What training hands back: the model, and with TextGrid output the final
// alignment of every utterance that aligned (its id in `AlignResult::id`).
struct TrainResult {
  kaldi::ModelBundle bundle;
  std::vector<kaldi::AlignResult> alignments;
};

// Steps after training: the model file, the "TextGrids" section when asked for,
// the "Summary" and the closing line.
void finish_train(const TrainArgs& args, const io::Corpus& corpus, const TrainResult& result, double audio_seconds,
                  Clock::time_point start);

}  // namespace lumra::cli
