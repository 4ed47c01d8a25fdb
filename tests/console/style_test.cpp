/*
 * Tests the terminal styling helpers. styled wraps text in SGR sequences only when styles are on.
 * pad_left and pad_right widen text to a given size. no_color_requested, is_terminal and
 * styles_wanted decide whether styles are used at all.
 */
#include "console/style.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace lumra::test {
namespace {

using namespace lumra::console;

TEST(ConsoleStyle, SequencesAroundTheText) {
  // Plain colours close with 39, which resets only the foreground. Bold, dim and italic close with
  // 0. Bold yellow and bold green close both ways, while bold red, bold cyan and the level styles
  // reset with 0 alone.
  const struct {
    Style style;
    const char* text;
  } cases[] = {
      {Style::Dim, "\x1b[2mx\x1b[0m"},
      {Style::Bold, "\x1b[1mx\x1b[0m"},
      {Style::Italic, "\x1b[3mx\x1b[0m"},
      {Style::Yellow, "\x1b[33mx\x1b[39m"},
      {Style::Green, "\x1b[32mx\x1b[39m"},
      {Style::BoldYellow, "\x1b[1m\x1b[33mx\x1b[39m\x1b[0m"},
      {Style::BoldGreen, "\x1b[1m\x1b[32mx\x1b[39m\x1b[0m"},
      {Style::BoldRed, "\x1b[1m\x1b[31mx\x1b[0m"},
      {Style::BoldCyan, "\x1b[1m\x1b[36mx\x1b[0m"},
      {Style::TraceLevel, "\x1b[35mx\x1b[0m"},
      {Style::DebugLevel, "\x1b[34mx\x1b[0m"},
      {Style::InfoLevel, "\x1b[32mx\x1b[0m"},
      {Style::WarnLevel, "\x1b[33mx\x1b[0m"},
      {Style::ErrorLevel, "\x1b[31mx\x1b[0m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(styled(c.style, "x", true), c.text) << static_cast<int>(c.style);
    // With styles off, the text comes back unchanged.
    EXPECT_EQ(styled(c.style, "x", false), "x") << static_cast<int>(c.style);
  }
}

TEST(ConsoleStyle, PaddingCountsCharactersOrColumns) {
  // The report pads by characters, the progress display by terminal columns.
  EXPECT_EQ(pad_right("ab", 4), "ab  ");
  // pad_right counts characters, so the two-character "日本" gains two spaces.
  EXPECT_EQ(pad_right("日本", 4), "日本  ");
  EXPECT_EQ(pad_right("toolong", 3), "toolong");
  EXPECT_EQ(pad_left("ab", 4), "  ab");
  // pad_left counts columns, so the four-column "日本" gains two spaces to reach 6. Escape sequences
  // count zero, so bold "ab" gains one space to reach 3.
  EXPECT_EQ(pad_left("日本", 6), "  日本");
  EXPECT_EQ(pad_left("\x1b[1mab\x1b[0m", 3), " \x1b[1mab\x1b[0m");
  EXPECT_EQ(pad_left("toolong", 3), "toolong");
}

TEST(ConsoleStyle, NoColorAsksForPlainTextWhenSetToUtf8) {
  // Unset, empty or non-UTF-8 values count as unset, while any other value, even "0", asks for
  // plain text.
  EXPECT_FALSE(no_color_requested(std::nullopt));
  EXPECT_FALSE(no_color_requested(std::string()));
  EXPECT_FALSE(no_color_requested(std::string("\xff")));  // not UTF-8: as if unset
  EXPECT_TRUE(no_color_requested(std::string("1")));
  EXPECT_TRUE(no_color_requested(std::string("0")));
  // A pipe is never a terminal.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A pipe is not a terminal, so styles are not wanted on it.
  EXPECT_FALSE(is_terminal(fds[1]));
  EXPECT_FALSE(styles_wanted(fds[1]));
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace lumra::test
