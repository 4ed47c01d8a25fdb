// CTM (time-marked conversation) output of an aligning run: one file with a line
// per phone interval and a sibling file with a line per word interval.
//
// Line form: "<utterance id> 1 <start> <duration> <label>\n", times in seconds
// with exactly two decimals (the correctly rounded value of the double, ties to
// even). Every line splits into exactly five fields on white space: inside the
// id and the label, '%', control characters and white-space characters are
// written as %XX (uppercase hex of each UTF-8 byte), a field that would be empty
// is written "-", and a field that is literally "-" is written "%2D". So a
// phone-transcription word "AH T" is written "AH%20T". Labels without such
// characters are written as they are.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "io/intervals.h"

namespace lumra::io {

// One utterance of the output: its intervals (whose id names it) and its
// transcript words, indexed by word position.
struct CtmUtterance {
  const io::UtteranceIntervals& intervals;
  std::span<const std::string> words;
};

// Writes the phone file at `phone_path` and the word file beside it
// (`ctm_word_path`), each with the lines of all utterances grouped by utterance in
// the given order. Phone labels are the phone symbols (indexed by phone id) with
// one word-position suffix "_B", "_E", "_I" or "_S" removed; nothing is filtered.
// Word intervals whose position lies outside the transcript or whose word is
// empty have no line. Creates the parent folder first (error context
// "creating {}"); each file is written whole or not at all (error context
// "writing {}"); when the word file fails the phone file stays. A phone id
// outside the symbols is a fatal error.
void write_ctm(const std::filesystem::path& phone_path, std::span<const CtmUtterance> utterances,
               std::span<const std::string> phone_symbols);

// The word file beside a phone file: the phone file's stem ("alignment" when the
// path has no file name) + ".words." + its extension ("ctm" when it has none), in
// the phone file's folder (the current folder when the path has none).
// out/alignment.ctm -> out/alignment.words.ctm; out/result -> out/result.words.ctm;
// run.phones.txt -> run.phones.words.txt.
std::filesystem::path ctm_word_path(const std::filesystem::path& phone_path);

// One CTM line (with its line feed) for a span of frames.
std::string format_ctm_line(std::string_view id, std::uint32_t start_frame, std::uint32_t end_frame, float frame_shift,
                            std::string_view label);

// A field made safe for a whitespace-separated line (see above).
std::string escape_ctm_field(std::string_view field);

}  // namespace lumra::io
