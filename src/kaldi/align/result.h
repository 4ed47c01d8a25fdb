// The result of aligning one utterance.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumra::kaldi {

// One utterance's best path. An utterance that fails to align has no result
// (callers hold `std::optional<AlignResult>`); a copy copies every field.
struct AlignResult {
  // Left empty by the aligners; the corpus alignment pass and the final training
  // pass store the utterance's id here (or in the intervals made from it).
  std::string id;
  // The transition id of every frame, in time order; its length is the frame count.
  std::vector<std::uint32_t> alignment;
  // The transcript positions of the words the path passed, in path order.
  std::vector<std::uint32_t> words;
  // The pronunciation index of each entry of `words`; -1 means none.
  std::vector<std::int32_t> prons;
  // The path's score.
  float score = 0.0f;

  bool operator==(const AlignResult&) const = default;
};

}  // namespace lumra::kaldi
