#include "io/corpus.h"

namespace lumra::io {

std::string_view speaker_mode_name(SpeakerMode::Kind kind) {
  switch (kind) {
    case SpeakerMode::Kind::ParentDir:
      return "parent-dir";
    case SpeakerMode::Kind::Prefix:
      return "prefix";
    case SpeakerMode::Kind::Single:
      return "single";
  }
  return "parent-dir";
}

std::optional<SpeakerMode::Kind> parse_speaker_mode(std::string_view name) {
  if (name == "parent-dir") return SpeakerMode::Kind::ParentDir;
  if (name == "prefix") return SpeakerMode::Kind::Prefix;
  if (name == "single") return SpeakerMode::Kind::Single;
  return std::nullopt;
}

}  // namespace lumra::io
