/*
 * Builds each AudioError's text once, at construction. Every string field goes through clean_text
 * in place, then message_ is formatted from the cleaned fields, so message_, debug() and
 * source_chain() all read the same cleaned values. debug() shows the variant's name with its
 * fields quoted; source_chain() gives only the inner text of Open and Decode.
 */
#include "audio/errors.h"

#include <fmt/format.h>

namespace lumra::audio {

using base::clean_text;
using base::Overloaded;
using base::quoted;

AudioError::AudioError(Variant v) : TypedErrorOf(std::move(v)) {
  std::visit(Overloaded{
                 [](Open& e) {
                   clean_text(e.path);
                   clean_text(e.source);
                 },
                 [](Decode& e) {
                   clean_text(e.path);
                   clean_text(e.source);
                 },
                 [](auto& e) { clean_text(e.path); },
             },
             value_);
  // This must follow the cleaning pass, or message_ would carry the raw strings.
  message_ = std::visit(
      Overloaded{
          [](const Open& e) { return fmt::format("failed to open audio file {}: {}", e.path, e.source); },
          [](const Decode& e) { return fmt::format("failed to decode audio file {}: {}", e.path, e.source); },
          [](const NoAudioTrack& e) { return fmt::format("no audio track found in {}", e.path); },
          [](const NoCodecParams& e) { return fmt::format("audio track in {} has no codec parameters", e.path); },
          [](const UnknownSampleRate& e) { return fmt::format("could not determine the sample rate of {}", e.path); },
      },
      value_);
}

std::string AudioError::debug() const {
  return std::visit(
      Overloaded{
          [](const Open& e) {
            return fmt::format("Open {{ path: {}, source: {} }}", quoted(e.path), quoted(e.source));
          },
          [](const Decode& e) {
            return fmt::format("Decode {{ path: {}, source: {} }}", quoted(e.path), quoted(e.source));
          },
          [](const NoAudioTrack& e) { return fmt::format("NoAudioTrack {{ path: {} }}", quoted(e.path)); },
          [](const NoCodecParams& e) { return fmt::format("NoCodecParams {{ path: {} }}", quoted(e.path)); },
          [](const UnknownSampleRate& e) { return fmt::format("UnknownSampleRate {{ path: {} }}", quoted(e.path)); },
      },
      value_);
}

std::vector<std::string> AudioError::source_chain() const {
  if (auto* e = get_if<Open>()) return {e->source};
  if (auto* e = get_if<Decode>()) return {e->source};
  return {};
}

}  // namespace lumra::audio
