// Where the TextGrid of each utterance goes.
//
// An utterance's TextGrid is its id joined under the output folder with the
// extension set to "TextGrid" (an extension already in the id's last component
// is replaced), so the output mirrors the corpus tree: spk1/u1 gives
// out/spk1/u1.TextGrid. Two utterances never share a file: "take.alt" and
// "take.new" both map to take.TextGrid, and two audio files of one stem
// ("a.wav", "a.flac") have equal ids. The first utterance in corpus order keeps
// the plain name; a later one gets its whole id plus ".TextGrid"
// (take.new.TextGrid), or when that is taken too "{id}-{n}.TextGrid" with the
// smallest n from 2 that is free. A renamed path never takes the plain name of
// any other utterance. The runners report every renaming.
//
// An id that would name a file outside the output folder (an absolute path, a
// "." or ".." component, an empty component) is refused.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumra::cli {

struct OutputPath {
  std::filesystem::path path;
  // Set when the plain name belongs to an earlier utterance: that one's id.
  std::optional<std::string> collided_with;
};

// One path per id, in order. Throws base::Error "utterance id {} does not name a
// file inside {}" for an id that would leave `out_dir`.
std::vector<OutputPath> assign_textgrid_paths(const std::filesystem::path& out_dir, std::span<const std::string> ids);

}  // namespace lumra::cli
