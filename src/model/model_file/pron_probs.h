// Learned pronunciation and silence probabilities, produced by the
// pronunciation-probability training stage and carried inside a model bundle.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

namespace lumra::model {

// The four values of one pronunciation, in the order of a dictionary
// pronunciation's numeric columns.
struct PronProbEntry {
  float pron_prob = 0.0f;
  float silence_after_prob = 0.0f;
  float silence_before_correction = 0.0f;
  float non_silence_before_correction = 0.0f;

  std::array<float, 4> values() const {
    return {pron_prob, silence_after_prob, silence_before_correction, non_silence_before_correction};
  }
  static PronProbEntry from_values(const std::array<float, 4>& v) { return {v[0], v[1], v[2], v[3]}; }
  bool operator==(const PronProbEntry&) const = default;
};

struct PronProbs {
  // Per transcript word (spelled as the corpus stores it), one entry per
  // pronunciation in the order of the word's pronunciation list. A word with
  // fewer entries than pronunciations leaves the others with the dictionary's
  // values. Ordered so that files and reports are reproducible.
  std::map<std::string, std::vector<PronProbEntry>> by_word;
  float silence_prob = 0.5f;                  // silence between words
  float initial_silence_prob = 0.5f;          // silence at the start of an utterance
  float final_silence_correction = 1.0f;      // end of an utterance after silence
  float final_non_silence_correction = 1.0f;  // end of an utterance without silence

  bool operator==(const PronProbs&) const = default;
};

}  // namespace lumra::model
