// Terminal styling of everything the program prints: the ANSI escape sequences
// around a styled text, the padding that keeps styled columns aligned, and the
// one rule for whether a stream gets styles at all.
//
// The styles differ in how they close: plain colours close with the default-
// colour sequence (ESC "[39m"), so they can sit inside a bold or dim text;
// attributes and the bold colours close with the full reset (ESC "[0m").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumra::console {

enum class Style {
  Dim,         // ESC[2m … ESC[0m
  Bold,        // ESC[1m … ESC[0m
  Italic,      // ESC[3m … ESC[0m
  Yellow,      // ESC[33m … ESC[39m
  Green,       // ESC[32m … ESC[39m
  BoldYellow,  // ESC[1m ESC[33m … ESC[39m ESC[0m
  BoldGreen,   // ESC[1m ESC[32m … ESC[39m ESC[0m
  BoldRed,     // ESC[1m ESC[31m … ESC[0m
  BoldCyan,    // ESC[1m ESC[36m … ESC[0m
  // The level words of log lines: a colour closed by the full reset.
  TraceLevel,  // ESC[35m (magenta)
  DebugLevel,  // ESC[34m (blue)
  InfoLevel,   // ESC[32m (green)
  WarnLevel,   // ESC[33m (yellow)
  ErrorLevel,  // ESC[31m (red)
};

// The text between the style's sequences when `on`, else the text as it is.
std::string styled(Style style, std::string_view text, bool on);

// The text followed by spaces up to `width` characters (code points; the
// report layout counts characters); longer text is not cut.
std::string pad_right(std::string_view text, std::size_t width);
// Spaces before the text up to `width` terminal columns
// (base::text::display_width); longer text is not cut.
std::string pad_left(std::string_view text, std::size_t width);

// NO_COLOR asks for plain text when it holds a non-empty, valid UTF-8 value
// (unset, empty or undecodable: it does not).
bool no_color_requested(const std::optional<std::string>& no_color);
// The same for the process environment.
bool no_color_requested();
// Whether fd is a terminal.
bool is_terminal(int fd);
// Whether text written to fd may carry styles: fd is a terminal and NO_COLOR
// does not ask for plain text.
bool styles_wanted(int fd);

}  // namespace lumra::console
