/*
 * Wraps text in the ANSI sequences of a Style, pads text to a width, and decides whether a file
 * descriptor gets styles at all. styles_wanted combines isatty with the NO_COLOR environment
 * variable, and its answer is what callers pass to styled as `on`.
 */
#include "console/style.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/text.h"

namespace lumra::console {
namespace {

// The views point at string literals, which have static storage, so they stay usable after
// sequences returns.
struct Sequences {
  std::string_view open, close;
};

Sequences sequences(Style style) {
  switch (style) {
    case Style::Dim:
      return {"\x1b[2m", "\x1b[0m"};
    case Style::Bold:
      return {"\x1b[1m", "\x1b[0m"};
    case Style::Italic:
      return {"\x1b[3m", "\x1b[0m"};
    case Style::Yellow:
      return {"\x1b[33m", "\x1b[39m"};
    case Style::Green:
      return {"\x1b[32m", "\x1b[39m"};
    case Style::BoldYellow:
      return {"\x1b[1m\x1b[33m", "\x1b[39m\x1b[0m"};
    case Style::BoldGreen:
      return {"\x1b[1m\x1b[32m", "\x1b[39m\x1b[0m"};
    case Style::BoldRed:
      return {"\x1b[1m\x1b[31m", "\x1b[0m"};
    case Style::BoldCyan:
      return {"\x1b[1m\x1b[36m", "\x1b[0m"};
    case Style::TraceLevel:
      return {"\x1b[35m", "\x1b[0m"};
    case Style::DebugLevel:
      return {"\x1b[34m", "\x1b[0m"};
    case Style::InfoLevel:
      return {"\x1b[32m", "\x1b[0m"};
    case Style::WarnLevel:
      return {"\x1b[33m", "\x1b[0m"};
    case Style::ErrorLevel:
      return {"\x1b[31m", "\x1b[0m"};
  }
  // Reached only for a value outside the enumerators; empty sequences leave the text plain.
  return {"", ""};
}

std::size_t code_points(std::string_view s) {
  // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), which is the number of code
  // points in valid UTF-8: "é" is two bytes but one code point.
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

std::string styled(Style style, std::string_view text, bool on) {
  if (!on) return std::string(text);
  const Sequences s = sequences(style);
  std::string out;
  // Reserves the exact final size, so the three appends allocate once.
  out.reserve(s.open.size() + text.size() + s.close.size());
  out.append(s.open).append(text).append(s.close);
  return out;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  // Counts code points, while pad_left counts display columns, so a double-width character counts
  // once here. "ab" padded to 5 gets 3 spaces.
  const std::size_t n = code_points(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
  const std::size_t w = base::text::display_width(text);
  return std::string(w < width ? width - w : 0, ' ') + std::string(text);
}

bool no_color_requested(const std::optional<std::string>& no_color) {
  // An unset, empty or non-UTF-8 value leaves colour on.
  return no_color && !no_color->empty() && base::text::is_valid_utf8(*no_color);
}

bool no_color_requested() {
  const char* v = std::getenv("NO_COLOR");
  return no_color_requested(v ? std::optional<std::string>(v) : std::nullopt);
}

// isatty returns 1 only for a terminal.
bool is_terminal(int fd) { return ::isatty(fd) == 1; }

bool styles_wanted(int fd) { return is_terminal(fd) && !no_color_requested(); }

}  // namespace lumra::console
