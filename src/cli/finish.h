// What `train` and `align` do once training or the alignment pass has produced
// its results: write the model, the TextGrids and the CTM pair, and print the
// closing sections. Each TextGrid is written whole (temporary file, then
// rename) and the folder's file system is synced once after the last file
// rather than once per file; an interrupt is checked before each file, so a
// stopped run leaves only complete files. TextGrid paths come from `assign_textgrid_paths`: no
// utterance overwrites another's TextGrid, and every renaming is reported.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "app/outputs.h"
#include "cli/args.h"
#include "io/corpus.h"
#include "kaldi/align/result.h"
#include "kaldi/hmm/utils.h"
#include "kaldi/model_file/bundle.h"

namespace lumra::cli {

using Clock = std::chrono::steady_clock;

// The files an alignment run writes under `out_dir`: one TextGrid per utterance
// of `corpus` (by `assign_textgrid_paths`, in corpus order), then with `ctm` the
// CTM pair out_dir/alignment.ctm and its word file.
std::vector<std::filesystem::path> alignment_output_files(const std::filesystem::path& out_dir,
                                                          const io::Corpus& corpus, bool ctm);

// What `write_alignments` wrote.
struct WrittenAlignments {
  std::size_t written = 0;
  std::vector<std::string> failed;           // ids of the utterances without a result
  std::optional<std::filesystem::path> ctm;  // the CTM phone file, when written
};

// Writes the alignments of a pass, the one writer of `lumra align` and
// `Model.align_corpus`: refuses outputs that are inputs of the run
// (`refuse_overwriting_inputs` with `others`) before anything is written,
// creates `out_dir` (context "cannot create {}"), writes one TextGrid per
// utterance with a result (context "failed to write {}"), checking the
// interrupt before each, calls `renamed` after writing a file that did not get
// its plain name, writes the CTM pair with `ctm`, and syncs the folder once.
WrittenAlignments write_alignments(const std::filesystem::path& out_dir, const io::Corpus& corpus,
                                   const kaldi::ModelBundle& bundle,
                                   std::span<const std::optional<kaldi::UtteranceIntervals>> results, bool ctm,
                                   std::span<const InputFile> others,
                                   const std::function<void(const std::string& id, const OutputPath& path)>& renamed);

// The files of an align command that its outputs must spare besides the
// corpus's own: the model, the dictionary, a --text transcript file.
std::vector<InputFile> align_input_files(const AlignArgs& args);

// Refuses, before the pass, an align command whose outputs would replace one of
// its inputs (see `refuse_overwriting_inputs`).
void check_align_outputs(const AlignArgs& args, const io::Corpus& corpus);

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

// Refuses a train command whose outputs would replace one of its inputs: the
// model file and the TextGrids (`textgrids`, or when absent the paths every
// utterance of the corpus would get).
void check_train_outputs(const TrainArgs& args, const io::Corpus& corpus,
                         std::optional<std::span<const OutputPath>> textgrids = std::nullopt);

// Steps after training: the model file, the "TextGrids" section when asked for,
// the "Summary" and the closing line.
void finish_train(const TrainArgs& args, const io::Corpus& corpus, const TrainResult& result, double audio_seconds,
                  Clock::time_point start);

}  // namespace lumra::cli
