// Interval records for tests of what reads aligned phones and words.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "io/intervals.h"

namespace lumra::test {

// The record of `phones` and `words`, with times in units of `shift` seconds.
inline io::UtteranceIntervals make_intervals(std::vector<io::PhoneInterval> phones, std::vector<io::WordInterval> words,
                                             float shift = 0.01f, std::string id = "utt") {
  io::UtteranceIntervals u;
  u.id = std::move(id);
  u.phones = std::move(phones);
  u.words = std::move(words);
  u.frame_shift = shift;
  return u;
}

}  // namespace lumra::test
