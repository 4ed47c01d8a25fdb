// Where the TextGrid of each utterance goes.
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
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io/corpus.h"

namespace lumra::cli {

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

}  // namespace lumra::cli
