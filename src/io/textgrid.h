// TextGrid documents: Praat's annotation format, as interval tiers only.
//
// The writer produces the long text form ("ooTextFile" with `key = value`
// lines, UTF-8 without byte-order mark, line feeds). The reader accepts the long
// and the short text forms as Praat and other tools save them, in UTF-8, in
// UTF-16 marked by a byte-order mark, or in ISO Latin-1 (unmarked text that is
// not valid UTF-8); point tiers are dropped on reading. The form is decided by
// the header lines alone, and tiers and keys are only looked for outside
// quoted text, so every file the writer produces reads back as written (labels
// and names are trimmed of white space at both ends on reading).
// Format reference: the "TextGrid file formats" page of the Praat manual.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumra::io {

struct UtteranceIntervals;

// Times are seconds. Nothing enforces order, contiguity or xmin <= xmax: a
// document read from a file carries whatever the file holds.
struct Interval {
  double xmin = 0;
  double xmax = 0;
  std::string text;  // UTF-8; may be empty, may hold `"` and line breaks

  bool operator==(const Interval&) const = default;
};

struct Tier {
  std::string name;
  double xmin = 0;
  double xmax = 0;
  std::vector<Interval> intervals;

  bool operator==(const Tier&) const = default;
};

struct TextGrid {
  double xmin = 0;
  double xmax = 0;
  std::vector<Tier> tiers;

  bool operator==(const TextGrid&) const = default;

  // Reads a TextGrid file in the long or short text form. Errors carry the
  // context "reading TextGrid {path}" (I/O) or "parsing TextGrid {path}".
  static TextGrid read(const std::filesystem::path& path);

  // Parses already decoded text (what `read` does after reading and decoding).
  static TextGrid parse(std::string_view text);

  // Decodes the bytes of a TextGrid file as `read` does (byte-order mark,
  // else UTF-8, else Latin-1) and parses them; for callers that read the file
  // themselves. Errors carry no file context.
  static TextGrid parse_file_bytes(std::string_view bytes);

  // The two-tier document ("words", then "phones") of one aligned utterance, on a
  // microsecond grid from 0 to the duration; see io/textgrid_align.h. Never fails.
  static TextGrid from_alignment(const io::UtteranceIntervals& intervals, std::span<const std::string> phone_symbols,
                                 std::span<const std::string> words, double duration);

  // Writes the long-form text to `path` (parents created first, the file
  // replaced atomically). Errors carry "creating {dir}" or "writing TextGrid {path}".
  void write(const std::filesystem::path& path) const;
};

// The long text form of the document. Never fails.
std::string write_textgrid_text(const TextGrid& doc);

// Number text of every time in a written file: integral values (to a relative
// 1e-14) as integers, very small or very large ones in Praat's scientific form
// ("5.0e-05"), the rest as the shortest round-trip decimal.
std::string format_textgrid_number(double x);

// Doubles every `"`; nothing else changes.
std::string escape_textgrid_text(std::string_view text);

// Pieces of the reader, exposed for tests.
namespace textgrid_detail {

// Trims, strips double quotes at both ends, parses a decimal number (inf and nan
// accepted). Throws Error "expected a number, got {}" with the text quoted
// (base::text::quoted, control characters escaped).
double parse_number(std::string_view text);

// Trims, removes one pair of enclosing quotes, undoubles `""`, trims again.
std::string unquote(std::string_view text);

}  // namespace textgrid_detail

}  // namespace lumra::io
