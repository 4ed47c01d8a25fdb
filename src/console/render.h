// The texts of the progress display: the bar message, the lines printed above
// the bar (or as plain lines when standard error is not a terminal), the stage
// label and step text given to the progress callback, and the small formatters
// they share. Pure functions of their arguments; the reporter supplies the state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/style.h"

namespace lumra::console {

// Titles and the word "warning" are right-aligned in this many columns;
// iteration lines are indented by it.
inline constexpr std::size_t kIndentWidth = 16;
// Columns taken by "{percent:>3}% [{bar:28}] " before the bar message.
inline constexpr std::size_t kBarPrefixWidth = 36;

// 1234567 -> "1,234,567".
std::string format_count(std::uint64_t n);
// "12.3s" below a minute, "2m05s" below an hour, else "1h02m".
std::string format_duration(double seconds);
std::string format_duration(std::chrono::nanoseconds d);

// "mono" -> "Monophone", ...; a key without a label is its own label.
std::string stage_label(std::string_view key);
// "2/11 Monophone" when key is the second of eleven plan stages, else the label.
std::string stage_title(const std::vector<std::string>& stage_keys, std::string_view key);
// "align 1,234/2,000" for a pass with units, the pass text alone without, and
// empty when no pass runs.
std::string step_text(std::string_view pass, std::uint64_t units, std::uint64_t done);

// What the summary and the brief are made of.
struct ProgressFigures {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t fraction_millionths = 0;
  std::chrono::nanoseconds elapsed{0};            // since the plan was installed (0 without)
  std::optional<std::chrono::nanoseconds> eta{};  // when a plan is installed and an estimate exists
};
// " · {done}/{total} · {pct}% · {elapsed} elapsed · {eta or ?} left".
std::string progress_summary(const ProgressFigures& f);
// "{pct}% · {eta} left", "{pct}%" without an estimate, empty without a plan.
std::string progress_brief(const ProgressFigures& f);

// Figures of a finished iteration, as the iteration loop reports them.
struct IterationReport {
  std::string stage;            // "mono", "tri", "lda", "sat"
  std::uint64_t iteration = 0;  // from 1 (0: the monophone update before the loop)
  std::uint64_t num_iterations = 0;
  double loglike_per_frame = 0.0;
  std::uint64_t gaussians = 0;  // after the iteration's update
  std::uint64_t failed = 0;     // utterances that failed to align
  std::chrono::nanoseconds elapsed{0};
  std::uint64_t pdfs = 0;  // pdfs of the model (0: not given)
};
// "{iteration} iters · {gauss} gauss · loglike {:.2}[ · {failed} failed]".
std::string iteration_status(const IterationReport& r);
// "{stage} {:>3}/{}  loglike/frame {:>9.4}  gauss {:>6}  failed {:>4}  {duration}".
std::string iteration_detail(const IterationReport& r);

// The display's styles (style.h; escape sequences only when `color` is true).
std::string style_bold_green(std::string_view text, bool color);
std::string style_bold_yellow(std::string_view text, bool color);
std::string style_dim(std::string_view text, bool color);

// Stage-finish line: title (bold green) right-aligned in 16 columns, a space, the
// parts joined by " · ", two spaces, the duration (dim; empty when none).
std::string stage_finish_line(std::string_view title, const std::vector<std::string>& parts,
                              std::optional<std::chrono::nanoseconds> duration, bool color);
// "         warning message" with "warning" bold yellow.
std::string warning_line(std::string_view message, bool color);
// "pass\t{stage}\t{pass}\tunits={}\tsecs={:.3}\tgauss={}\tat={:.3}".
std::string pass_timing_line(std::string_view stage, std::string_view pass, std::uint64_t units, double secs,
                             std::uint64_t gaussians, double at);

// Removes terminal escape sequences (CSI, OSC and two-byte ESC forms) and the
// control characters other than tab and line feed.
std::string strip_escapes(std::string_view text);
// Columns available to the bar message on a terminal of `columns` columns (0
// when the size is unknown): max(columns - 36, 20), or 44 when unknown.
std::size_t message_width(std::size_t columns);
// Cuts text to avail - 1 columns plus "…" when it is wider than avail - 1,
// keeping escape sequences that follow the cut.
std::string fit_message(std::string_view text, std::size_t avail);

}  // namespace lumra::console
