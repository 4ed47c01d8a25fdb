// The console reports of `train`, `align` and `import`: titled sections of
// label/value rows on standard output, marks, and the figures of the run
// summary (durations, real-time factor, peak resident memory).
//
// Layout of a section: an empty line, then "==" (dim), a space and the title
// (bold). A row: two spaces, "label:" left-aligned in 18 columns (dim), a space
// and the value. Styles are console's (console/style.h); padding goes inside
// them, so the columns line up on screen. `set_report_styles` is the one switch
// that turns them off; a command turns them on only when standard output is a
// terminal and NO_COLOR does not ask for plain text, so reports redirected to a
// file hold no escape codes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/style.h"
#include "io/corpus.h"

namespace lumra::cli {

using console::pad_right;
using console::Style;

// Report styles on (the default) or off, process-wide.
void set_report_styles(bool on);
bool report_styles();

// The text wrapped in the style's sequences (or as it is with styles off).
std::string styled(Style style, std::string_view text);

// Text from input files (utterance ids, transcript words) made safe to print on
// a terminal: invalid UTF-8 and control characters (C0, DEL, C1) become U+FFFD,
// so a file name cannot carry escape sequences into the report.
std::string printable(std::string_view text);

// "✓ {text}" with the mark in bold green; "! {text}" with the mark in bold yellow.
std::string success_line(std::string_view text);
std::string warning_line(std::string_view text);

// One line each, with its line feed.
std::string section_title_text(std::string_view title);
std::string report_row_text(std::string_view label, std::string_view value);
void print_section_title(std::string_view title);
void print_report_row(std::string_view label, std::string_view value);
// Prints one line (a line feed is added).
void print_line(std::string_view text);

// The two dictionary rows over a corpus's utterances: "multi-pron words"
// ("{multi} / {tokens} ({share:.1}%)") and "pron probabilities" ("yes
// (dictionary has silence columns)" or "no").
struct DictionarySummary {
  std::size_t tokens = 0;
  std::size_t multi = 0;
  bool has_probabilities = false;
};
DictionarySummary dictionary_summary(std::span<const io::Utterance> utterances);
void summarize_dictionary(std::span<const io::Utterance> utterances);

using Duration = std::chrono::nanoseconds;
// Seconds (never negative) as a duration of whole nanoseconds.
Duration duration_from_seconds(double seconds);
// "4.2s" under a minute, "1m 01s" under an hour, "25h 01m 01s" beyond.
std::string format_report_duration(Duration d);
// "{:.3}x" of elapsed over audio seconds, or "—" when there is no audio.
std::string rtf_text(Duration elapsed, double audio_seconds);

// Peak resident memory from /proc/self/status ("200 MB", "1.5 GB"), or nullopt
// when it cannot be read; the caller then leaves the row out.
std::optional<std::string> peak_rss_mb();
// The same from the text of a status file.
std::optional<std::string> peak_rss_from_status(std::string_view status);

// Order of counted words: count from high to low, then word in byte order.
bool compare_names(const std::pair<std::string, std::uint64_t>& a, const std::pair<std::string, std::uint64_t>& b);

enum class DeviceKind { Cpu, Gpu };
// "Cpu" or "Gpu".
std::string_view device_kind_name(DeviceKind kind);

// The "OOV words" row of `train` and its list: "none" (green) when there are
// none, else "{} types / {} tokens" (yellow) and the ten most frequent words
// with their counts, then "... and {} more".
void print_oov_report(const std::map<std::string, std::uint64_t>& oov_counts);
// The "failed" row of `align`: "0", or the count (yellow), the first ten ids,
// "... and {} more", and the hint line.
void print_failed_report(std::span<const std::string> failed_ids);

}  // namespace lumra::cli
