// The records behind the Python result classes. Each Python instance holds its
// record by value and never changes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/textgrid.h"
#include "model/model_file/bundle.h"
#include "python/device.h"

namespace lumra::py {

// One phone interval in seconds; the label has no word-position suffix.
struct PhoneRecord {
  std::string label;
  double start = 0;
  double end = 0;
};

// One word interval with the phones whose midpoint lies inside it.
struct WordRecord {
  std::string label;
  double start = 0;
  double end = 0;
  std::vector<PhoneRecord> phones;
};

// One aligned utterance: its words and phones, the two-tier TextGrid they come
// from ("words", then "phones") and the duration in seconds (the TextGrid's xmax).
struct AlignmentRecord {
  std::vector<WordRecord> words;
  std::vector<PhoneRecord> phones;
  double duration = 0;
  io::TextGrid textgrid;
};

// What aligning a corpus directory did.
struct SummaryRecord {
  std::uint64_t utterances = 0;
  std::uint64_t aligned = 0;
  std::vector<std::string> failed;                 // utterance ids, in corpus order
  std::map<std::string, std::uint64_t> oov_words;  // word -> occurrences, by byte order
};

// A loaded model: the bundle (only read once built, so several threads may align
// with it at once), the dictionary given at construction and the scoring device.
struct ModelRecord {
  std::shared_ptr<const model::ModelBundle> bundle;
  std::optional<std::filesystem::path> dictionary;
  SharedDevice device;
};

// The record of an aligned utterance from its TextGrid: one phone per non-empty
// interval of the first tier named "phones", one word per non-empty interval of
// the first tier named "words", each word with the phones whose midpoint
// (start + end) / 2 lies in [word start, word end). The duration is the
// TextGrid's xmax.
AlignmentRecord alignment_from_textgrid(io::TextGrid textgrid);

}  // namespace lumra::py
