/*
 * Builds the texts of the progress display: formatters for counts, durations, stage names,
 * progress figures and iteration reports, plus the lines printed above the bar and the bar message
 * itself. The styled lines get their colour from styled() and keep no state between calls.
 * for_each_token splits valid UTF-8 into escape sequences and single code points with their column
 * widths. strip_escapes and fit_message both repair invalid input with utf8_lossy before walking
 * it with that tokenizer. message_width and fit_message together keep the bar message within the
 * terminal width.
 */
#include "console/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/text.h"

namespace lumra::console {
namespace {

// One piece of terminal text: an escape sequence or one character.
struct Token {
  // A view into the string given to for_each_token, so it is only usable while that string lives.
  std::string_view bytes;
  bool escape = false;
  // Terminal columns of the character from char_width; always 0 for an escape sequence.
  std::size_t width = 0;
};

// Calls f once per token, in order; an ESC byte starts a sequence whose length comes from
// escape_length, any other byte starts one code point. The input must already be valid UTF-8,
// which both callers ensure.
template <class F>
void for_each_token(std::string_view valid_utf8, F&& f) {
  std::size_t i = 0;
  while (i < valid_utf8.size()) {
    if (valid_utf8[i] == '\x1b') {
      const std::size_t n = base::text::escape_length(valid_utf8, i);
      f(Token{valid_utf8.substr(i, n), true, 0});
      i += n;
      continue;
    }
    const std::size_t begin = i;
    const char32_t cp = base::text::next_code_point(valid_utf8, i);
    f(Token{valid_utf8.substr(begin, i - begin), false, base::text::char_width(cp)});
  }
}

using base::text::display_width;
using base::text::is_valid_utf8;

std::string percent(std::uint64_t fraction_millionths) {
  return fmt::format("{:.0f}", static_cast<double>(fraction_millionths) / 1e6 * 100.0);
}

}  // namespace

std::string format_count(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit that has a multiple of three digits from it to the end. For
    // 1234567 (7 digits) that is at i=1 and i=4, giving "1,234,567"; 0 stays "0".
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string format_duration(double t) {
  // The negated test also catches NaN, which compares false to everything, so NaN and negatives
  // print as "0.0s".
  if (!(t >= 0)) t = 0;
  if (t < 60) return fmt::format("{:.1f}s", t);
  if (t < 3600) {
    const auto m = static_cast<std::uint64_t>(t / 60);
    // Seconds are truncated, not rounded: 125.7 gives m=2, s=5 and "2m05s".
    const auto s = static_cast<std::uint64_t>(std::fmod(t, 60.0));
    return fmt::format("{}m{:02}s", m, s);
  }
  // Hours stay a double and print with {:.0f}. For 3725 seconds, h=1 and m=125/60=2, giving
  // "1h02m".
  const double h = std::trunc(t / 3600);
  const auto m = static_cast<std::uint64_t>(std::fmod(t, 3600.0) / 60);
  return fmt::format("{:.0f}h{:02}m", h, m);
}

std::string format_duration(std::chrono::nanoseconds d) {
  return format_duration(std::chrono::duration<double>(d).count());
}

std::string stage_label(std::string_view key) {
  // Looked up linearly. Both "final" and "align" show as "Aligning".
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"features", "Features"},   {"mono", "Monophone"},          {"tri", "Triphone"},      {"lda", "LDA+MLLT"},
      {"sat", "SAT/fMLLR"},       {"sat_2", "SAT/fMLLR 2"},       {"sat_3", "SAT/fMLLR 3"}, {"sat_4", "SAT/fMLLR 4"},
      {"pronprob", "Pron probs"}, {"pronprob_2", "Pron probs 2"}, {"final", "Aligning"},    {"align", "Aligning"},
      {"training", "Trained"},
  };
  for (const auto& [k, label] : kLabels)
    if (k == key) return std::string(label);
  return std::string(key);
}

std::string stage_title(const std::vector<std::string>& stage_keys, std::string_view key) {
  const auto it = std::find(stage_keys.begin(), stage_keys.end(), key);
  if (it == stage_keys.end()) return stage_label(key);
  // The position is counted from 1, so the second of eleven keys gives "2/11 Monophone"; a key
  // outside the plan gets its label alone.
  return fmt::format("{}/{} {}", it - stage_keys.begin() + 1, stage_keys.size(), stage_label(key));
}

std::string step_text(std::string_view pass, std::uint64_t units, std::uint64_t done) {
  if (pass.empty()) return {};
  if (units == 0) return std::string(pass);
  // done is clamped to units, so 2100 done of 2000 shows "2,000/2,000".
  return fmt::format("{} {}/{}", pass, format_count(std::min(done, units)), format_count(units));
}

std::string progress_summary(const ProgressFigures& f) {
  // done and total print without thousands separators; a missing estimate shows "?".
  return fmt::format(" · {}/{} · {}% · {} elapsed · {} left", f.done, f.total, percent(f.fraction_millionths),
                     format_duration(f.elapsed), f.eta ? format_duration(*f.eta) : std::string("?"));
}

std::string progress_brief(const ProgressFigures& f) {
  // A total of 0 means no plan is installed, so nothing is shown.
  if (f.total == 0) return {};
  if (f.eta) return fmt::format("{}% · {} left", percent(f.fraction_millionths), format_duration(*f.eta));
  return fmt::format("{}%", percent(f.fraction_millionths));
}

std::string iteration_status(const IterationReport& r) {
  std::string s =
      fmt::format("{} iters · {} gauss · loglike {:.2f}", r.iteration, format_count(r.gaussians), r.loglike_per_frame);
  if (r.failed > 0) s += fmt::format(" · {} failed", r.failed);
  return s;
}

std::string iteration_detail(const IterationReport& r) {
  return fmt::format("{} {:>3}/{}  loglike/frame {:>9.4f}  gauss {:>6}  failed {:>4}  {}", r.stage, r.iteration,
                     r.num_iterations, r.loglike_per_frame, r.gaussians, r.failed, format_duration(r.elapsed));
}

std::string style_bold_green(std::string_view text, bool color) { return styled(Style::BoldGreen, text, color); }
std::string style_bold_yellow(std::string_view text, bool color) { return styled(Style::BoldYellow, text, color); }
std::string style_dim(std::string_view text, bool color) { return styled(Style::Dim, text, color); }

std::string stage_finish_line(std::string_view title, const std::vector<std::string>& parts,
                              std::optional<std::chrono::nanoseconds> duration, bool color) {
  std::string joined;
  for (const std::string& p : parts) {
    if (!joined.empty()) joined += " · ";
    joined += p;
  }
  // Padding goes outside the style so the columns line up on screen.
  const std::size_t w = display_width(title);
  // The padding is counted from the unstyled title's width, so escape bytes do not shift the
  // column. "Monophone" (9 columns) gets 7 spaces; a title of 16 or more columns gets none.
  std::string line = std::string(w < kIndentWidth ? kIndentWidth - w : 0, ' ') + style_bold_green(title, color);
  line += ' ';
  line += joined;
  line += "  ";
  // The two spaces before the duration are written even when there is no duration.
  if (duration) line += style_dim(format_duration(*duration), color);
  return line;
}

std::string warning_line(std::string_view message, bool color) {
  // 16 - 7 = 9 spaces, so the 7-column word "warning" ends in the same column as the stage titles.
  return std::string(kIndentWidth - 7, ' ') + style_bold_yellow("warning", color) + " " + std::string(message);
}

std::string pass_timing_line(std::string_view stage, std::string_view pass, std::uint64_t units, double secs,
                             std::uint64_t gaussians, double at) {
  return fmt::format("pass\t{}\t{}\tunits={}\tsecs={:.3f}\tgauss={}\tat={:.3f}", stage, pass, units, secs, gaussians,
                     at);
}

std::string strip_escapes(std::string_view text) {
  // The tokenizer needs valid UTF-8, so invalid bytes are replaced first.
  const std::string valid = is_valid_utf8(text) ? std::string(text) : base::text::utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for_each_token(valid, [&](const Token& t) {
    if (t.escape) return;
    // Only zero-width tokens of one or two bytes can be controls: C0 controls and DEL take one
    // byte, C1 controls (0x80–0x9f) take two. Zero-width marks from 0x300 upward fail the range
    // test below and are kept.
    if (t.width == 0 && t.bytes.size() <= 2) {
      // Control characters other than tab and line feed go; marks of width 0 stay.
      const char32_t cp = [&] {
        std::size_t i = 0;
        return base::text::next_code_point(t.bytes, i);
      }();
      if (cp != '\t' && cp != '\n' && (cp < 0x20 || (cp >= 0x7f && cp < 0xa0))) return;
    }
    out.append(t.bytes);
  });
  return out;
}

std::size_t message_width(std::size_t columns) {
  // 44 is what a terminal of 80 columns would give after the 36 prefix columns.
  if (columns == 0) return 44;
  // Never below 20: 100 columns give 64, and 50 columns give 20 rather than 14.
  return std::max<std::size_t>(columns > kBarPrefixWidth ? columns - kBarPrefixWidth : 0, 20);
}

std::string fit_message(std::string_view text, std::size_t avail) {
  // One column is kept for the ellipsis. With avail 0 the limit is 0, so only "…" and the escape
  // sequences remain.
  const std::size_t limit = avail > 0 ? avail - 1 : 0;
  if (display_width(text) <= limit) return std::string(text);
  const std::string valid = is_valid_utf8(text) ? std::string(text) : base::text::utf8_lossy(text);
  std::string out;
  std::size_t w = 0;
  bool cut = false;
  for_each_token(valid, [&](const Token& t) {
    if (t.escape) {
      out.append(t.bytes);  // styles after the cut still close
      return;
    }
    // Once one character does not fit, every later one is dropped too, even narrow ones, so the
    // kept text has no gaps. With limit 9, a 2-column character at column 9 is dropped, leaving 8
    // columns plus "…".
    if (cut || w + t.width > limit) {
      cut = true;
      return;
    }
    w += t.width;
    out.append(t.bytes);
  });
  out += "…";
  return out;
}

}  // namespace lumra::console
