// The phone and word intervals of an aligned utterance: what alignment produces
// and what the TextGrid and CTM writers read. Times are in units of
// `frame_shift` seconds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumra::io {

// One phone run of an aligned utterance, in frames, end exclusive.
struct PhoneInterval {
  std::uint32_t phone = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  bool operator==(const PhoneInterval&) const = default;
};

// One aligned word: its position in the transcript, the index of the
// pronunciation it took, and its span in frames (end exclusive).
struct WordInterval {
  std::uint32_t word = 0;
  std::uint32_t pron = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  bool operator==(const WordInterval&) const = default;
};

// The intervals of one aligned utterance. `phones` tile the frames from 0 to the
// alignment's length without gaps; `words` are in transcript order.
struct UtteranceIntervals {
  // Copied from the alignment result; the corpus alignment pass puts the
  // utterance's id here.
  std::string id;
  std::vector<PhoneInterval> phones;
  std::vector<WordInterval> words;
  // Seconds per time unit: the frame shift as made here (times in frames);
  // 0.001 once boundary refinement has moved the times to milliseconds.
  float frame_shift = 0.0f;

  bool operator==(const UtteranceIntervals&) const = default;
};

}  // namespace lumra::io
