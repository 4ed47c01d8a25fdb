// The files an alignment writes: where the TextGrid of each utterance goes,
// the check that outputs never replace inputs, and the one writer of
// `lumra align` and `Model.align_corpus`.
//
// An utterance's TextGrid is its id joined under the output folder with the
// extension set to "TextGrid" (an extension already in the id's last component
// is replaced), so the output mirrors the corpus tree: spk1/u1 gives
// out/spk1/u1.TextGrid. Two utterances never share a file: "take.alt" and
// "take.new" both map to take.TextGrid, and two audio files of one stem
// ("a.wav", "a.flac") have equal ids. The plain name belongs to the utterance
// whose id is that name's stem (a.TextGrid to "a", never to "a.b"), else to the
// first utterance in corpus order that maps to it; the first of equal ids keeps
// it. Any other gets its whole id plus ".TextGrid" (a.b.TextGrid), or when that
// is taken too "{id}-{n}.TextGrid" with the smallest n from 2 that is free. A
// renamed path never takes the plain name of any other utterance. The runners
// report every renaming.
//
// An id that would name a file outside the output folder (an absolute path, a
// "." or ".." component, an empty component) is refused.
//
// Each TextGrid is written whole (temporary file, then rename), the files in
// parallel on the worker pool, and the folder's file system is synced once
// after the last file rather than once per file; an interrupt is checked
// before each file, so a stopped run leaves only complete files.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io/corpus.h"
#include "io/intervals.h"
#include "io/textgrid.h"
#include "model/model_file/bundle.h"

namespace lumra::app {

struct OutputPath {
  std::filesystem::path path;
  // Set when the plain name belongs to an earlier utterance: that one's id.
  std::optional<std::string> collided_with;
};

// One path per id, in order. Throws base::Error "utterance id {} does not name a
// file inside {}" for an id that would leave `out_dir`.
std::vector<OutputPath> assign_textgrid_paths(const std::filesystem::path& out_dir, std::span<const std::string> ids);

// A file a run reads besides its utterances' audio and transcripts, and what it
// is ("the model", "the dictionary").
struct InputFile {
  std::filesystem::path path;
  std::string role;
};

// Outputs never replace inputs: throws base::Error "{output} is an input of this
// run ({role}); write to another folder" when an output file already exists and
// is (the same file as, through any link or spelling) the audio or transcript
// of an utterance of `corpus` or one of `others`. Call before writing anything.
void refuse_overwriting_inputs(std::span<const std::filesystem::path> outputs, const io::Corpus& corpus,
                               std::span<const InputFile> others);

// The files an alignment writes under `out_dir`: one TextGrid per utterance of
// `corpus` (by `assign_textgrid_paths`, in corpus order), then with `ctm` the
// CTM pair out_dir/alignment.ctm and its word file.
std::vector<std::filesystem::path> alignment_output_files(const std::filesystem::path& out_dir,
                                                          const io::Corpus& corpus, bool ctm);

// What `write_alignment_outputs` wrote.
struct WrittenAlignments {
  std::size_t written = 0;
  std::vector<std::string> failed;           // ids of the utterances without a result
  std::optional<std::filesystem::path> ctm;  // the CTM phone file, when written
};

// Called after writing a file that did not get its plain name.
using RenamedOutput = std::function<void(const std::string& id, const OutputPath& path)>;

// Writes the alignments of a pass, one entry of `results` per utterance of
// `corpus` ("aligner returned {} results for {} utterances" otherwise): refuses
// ids that leave `out_dir` and outputs that are inputs of the run
// (`refuse_overwriting_inputs` with `others`) before anything is written,
// creates `out_dir` and the TextGrids' folders (context "cannot create {}"),
// writes one TextGrid per utterance with a result (context "failed to write
// {}"; duration by `aligned_file_seconds`), in parallel and checking the
// interrupt before each, then calls `renamed` (when set) for each file that did
// not get its plain name, in corpus order, writes the CTM pair with `ctm`, and
// syncs the folder once. Every file is tried; when several fail, the error of
// the first in corpus order is thrown. Throws base::Error.
WrittenAlignments write_alignment_outputs(const std::filesystem::path& out_dir, const io::Corpus& corpus,
                                          const model::ModelBundle& bundle,
                                          std::span<const std::optional<io::UtteranceIntervals>> results, bool ctm,
                                          std::span<const InputFile> others, const RenamedOutput& renamed);

// Writes one TextGrid: the parent folder (its error alone), then the file,
// whole, without its own sync (the caller's base::FolderSync syncs them all).
void write_textgrid(const io::TextGrid& grid, const std::filesystem::path& path);

}  // namespace lumra::app
