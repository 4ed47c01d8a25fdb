/*
 * Builds and prints report text, all of it styled through one process-wide switch. It also renders
 * dictionary counts, durations and the real-time factor, and parses peak resident memory from a
 * status text. The OOV and failed lists are capped at ten entries.
 */
#include "cli/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>

#include "base/files.h"
#include "base/text.h"
#include "cli/output.h"

namespace lumra::cli {
namespace {

// Relaxed ordering suffices: the flag guards no other data, it only picks styled or plain output.
std::atomic<bool> g_styles{true};

constexpr std::size_t kListed = 10;

}  // namespace

void set_report_styles(bool on) { g_styles.store(on, std::memory_order_relaxed); }
bool report_styles() { return g_styles.load(std::memory_order_relaxed); }

std::string styled(Style style, std::string_view text) { return console::styled(style, text, report_styles()); }

// The lossy pass comes first, so next_code_point walks valid UTF-8. C0 (tab and line feed
// included), DEL and C1 each become U+FFFD. Every other code point is copied as its original
// bytes, from start to i.
std::string printable(std::string_view text) {
  const std::string valid = base::text::utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  std::size_t i = 0;
  while (i < valid.size()) {
    const std::size_t start = i;
    const char32_t cp = base::text::next_code_point(valid, i);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
      out += "\uFFFD";
    else
      out.append(valid, start, i - start);
  }
  return out;
}

std::string success_line(std::string_view text) { return styled(Style::BoldGreen, "✓") + " " + std::string(text); }
std::string warning_line(std::string_view text) { return styled(Style::BoldYellow, "!") + " " + std::string(text); }

std::string section_title_text(std::string_view title) {
  return "\n" + styled(Style::Dim, "==") + " " + styled(Style::Bold, title) + "\n";
}

std::string report_row_text(std::string_view label, std::string_view value) {
  return "  " + styled(Style::Dim, pad_right(std::string(label) + ":", 18)) + " " + std::string(value) + "\n";
}

void print_section_title(std::string_view title) {
  // The empty line and the title are two lines: two writes.
  const std::string text = section_title_text(title);
  // print_out writes each call as one whole piece, so the blank line and the title line go out as
  // separate writes.
  print_out(std::string_view(text).substr(0, 1));
  print_out(std::string_view(text).substr(1));
}

void print_report_row(std::string_view label, std::string_view value) { print_out(report_row_text(label, value)); }

void print_line(std::string_view text) { print_out(std::string(text) + "\n"); }

DictionarySummary dictionary_summary(std::span<const io::Utterance> utterances) {
  DictionarySummary s;
  for (const auto& u : utterances) {
    for (const auto& prons : u.prons) {
      // Each entry of prons counts as one token. A word with two or more pronunciations also
      // counts as multi.
      ++s.tokens;
      if (prons.size() >= 2) ++s.multi;
      for (const auto& p : prons)
        if (p.pron_prob || p.silence_after_prob || p.silence_before_correction || p.non_silence_before_correction)
          s.has_probabilities = true;
    }
  }
  return s;
}

void summarize_dictionary(std::span<const io::Utterance> utterances) {
  const DictionarySummary s = dictionary_summary(utterances);
  // Zero tokens gives 0.0 rather than dividing by zero. With 3 multi of 40 tokens the row reads "3
  // / 40 (7.5%)".
  const double share = s.tokens == 0 ? 0.0 : 100.0 * static_cast<double>(s.multi) / static_cast<double>(s.tokens);
  print_report_row("multi-pron words", fmt::format("{} / {} ({:.1f}%)", s.multi, s.tokens, share));
  print_report_row("pron probabilities", s.has_probabilities ? "yes (dictionary has silence columns)" : "no");
}

Duration duration_from_seconds(double seconds) {
  // The negated test sends zero, negative values and NaN to zero.
  if (!(seconds > 0)) return Duration::zero();
  const double ns = seconds * 1e9;
  // 9.2e18 ns lies just under the int64 maximum (about 9.22e18), so larger inputs saturate instead
  // of overflowing the cast.
  if (ns >= 9.2e18) return Duration::max();
  return Duration(static_cast<Duration::rep>(std::llround(ns)));
}

std::string format_report_duration(Duration d) {
  // Negative durations count as zero. Whole seconds stay integral for the minute and hour fields.
  // For 3661 s: 3661/3600 gives 1 h, 61/60 gives 1 m and 3661%60 gives 1 s, so the text is "1h 01m
  // 01s".
  const auto count = std::max<Duration::rep>(d.count(), 0);
  const std::uint64_t whole = static_cast<std::uint64_t>(count / 1'000'000'000);
  const double x = static_cast<double>(whole) + static_cast<double>(count % 1'000'000'000) / 1e9;
  if (x < 60.0) return fmt::format("{:.1f}s", x);
  if (x < 3600.0) return fmt::format("{}m {:02}s", whole / 60, whole % 60);
  return fmt::format("{}h {:02}m {:02}s", whole / 3600, (whole % 3600) / 60, whole % 60);
}

std::string rtf_text(Duration elapsed, double audio_seconds) {
  // Zero, negative or NaN audio length gives a dash instead of a division.
  if (!(audio_seconds > 0)) return "—";
  const auto count = std::max<Duration::rep>(elapsed.count(), 0);
  const double secs = static_cast<double>(count / 1'000'000'000) + static_cast<double>(count % 1'000'000'000) / 1e9;
  // 30 s elapsed over 120 s of audio gives "0.250x".
  return fmt::format("{:.3f}x", secs / audio_seconds);
}

std::optional<std::string> peak_rss_from_status(std::string_view status) {
  std::size_t pos = 0;
  while (pos < status.size()) {
    std::size_t end = status.find('\n', pos);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(pos, end - pos);
    pos = end + 1;
    // Stripping a trailing carriage return lets CRLF text match the same way.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first line beginning with "VmHWM:" decides the result; later lines are never read.
    if (!line.starts_with("VmHWM:")) continue;
    // The second piece between Unicode white space is the value in kB.
    const std::u32string wide = base::text::to_u32(base::text::utf8_lossy(line));
    std::vector<std::u32string> pieces;
    std::u32string current;
    for (char32_t c : wide) {
      if (base::text::is_white_space(c)) {
        if (!current.empty()) pieces.push_back(std::move(current));
        current.clear();
      } else {
        current += c;
      }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    // "VmHWM:\t 204800 kB" splits into "VmHWM:", "204800" and "kB"; the second piece is the
    // kilobyte count.
    if (pieces.size() < 2) return std::nullopt;
    std::string value = base::text::to_utf8(pieces[1]);
    std::string_view digits = value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // A single leading plus is allowed. Anything else that is not an ASCII digit gives nullopt.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    std::uint64_t kb = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), kb);
    // A count too large for 64 bits fails here with out of range.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    // 204800 kB is under 1048576, so it prints in whole megabytes, "200 MB". 1572864 kB prints as
    // "1.5 GB".
    if (kb < 1024 * 1024) return fmt::format("{} MB", kb / 1024);
    return fmt::format("{:.1f} GB", static_cast<double>(kb) / 1048576.0);
  }
  return std::nullopt;
}

std::optional<std::string> peak_rss_mb() {
  try {
    return peak_rss_from_status(base::read_file("/proc/self/status", 1 << 20));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool compare_names(const std::pair<std::string, std::uint64_t>& a, const std::pair<std::string, std::uint64_t>& b) {
  // Higher counts first, ties by word: (b,5), (a,5), (c,9) sort to c, a, b.
  if (a.second != b.second) return a.second > b.second;
  return a.first < b.first;  // byte order
}

std::string_view device_kind_name(DeviceKind kind) { return kind == DeviceKind::Gpu ? "Gpu" : "Cpu"; }

void print_oov_report(const std::map<std::string, std::uint64_t>& oov_counts) {
  if (oov_counts.empty()) {
    print_report_row("OOV words", styled(Style::Green, "none"));
    return;
  }
  std::uint64_t tokens = 0;
  // Tokens are the sum of the per-word counts; types are the number of distinct words.
  for (const auto& [word, count] : oov_counts) tokens += count;
  print_report_row("OOV words", styled(Style::Yellow, fmt::format("{} types / {} tokens", oov_counts.size(), tokens)));
  std::vector<std::pair<std::string, std::uint64_t>> words(oov_counts.begin(), oov_counts.end());
  std::stable_sort(words.begin(), words.end(), compare_names);
  // With 13 words, ten lines are printed, then "... and 3 more".
  for (std::size_t i = 0; i < std::min(words.size(), kListed); ++i)
    print_line("      " + styled(Style::Yellow, pad_right(printable(words[i].first), 24)) + " " +
               styled(Style::Dim, std::to_string(words[i].second)));
  if (words.size() > kListed)
    print_line("      " + styled(Style::Dim, fmt::format("... and {} more", words.size() - kListed)));
}

void print_failed_report(std::span<const std::string> failed_ids) {
  if (failed_ids.empty()) {
    print_report_row("failed", "0");
    return;
  }
  print_report_row("failed", styled(Style::Yellow, std::to_string(failed_ids.size())));
  // Failed ids stay in the order given, unsorted, and are made printable before styling.
  for (std::size_t i = 0; i < std::min(failed_ids.size(), kListed); ++i)
    print_line("      " + styled(Style::Yellow, printable(failed_ids[i])));
  if (failed_ids.size() > kListed)
    print_line("      " + styled(Style::Dim, fmt::format("... and {} more", failed_ids.size() - kListed)));
  print_line(warning_line("failed utterances usually mean a transcript/audio mismatch or too narrow a beam"));
}

}  // namespace lumra::cli
