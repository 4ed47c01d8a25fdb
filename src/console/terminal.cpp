/*
 * Draws one progress bar line at the bottom of a terminal and prints other lines above it without
 * the two mixing. Every public TerminalBar method except set_length and set_position, which only
 * store values, takes mutex_ before calling the *_locked helpers. set_message, print_lines and
 * print_above redraw through draw_locked, which holds back a draw that comes too soon after the
 * last one and marks it pending_ for a later flush. Each draw starts with a carriage return and
 * erase-line, and fit_line keeps it on one row so that one erase can clear it.
 */
#include "console/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/text.h"
#include "console/render.h"

namespace lumra::console {
namespace {

constexpr std::size_t kBarWidth = 28;
// "\r" moves to column 0 and ESC[2K erases the whole line.
constexpr std::string_view kClearLine = "\r\x1b[2K";

// Cuts a bar line to the terminal so it never wraps (a wrapped line could not
// be cleared with one carriage return): the message keeps at least 20 columns,
// which on a terminal narrower than 56 columns would pass its edge.
std::string fit_line(const std::string& line, unsigned columns) {
  // With unknown width (0) the line is left uncut.
  if (columns == 0 || base::text::display_width(line) <= columns) return line;
  return fit_message(line, columns);
}

}  // namespace

TerminalSize terminal_size(int fd) {
  winsize ws{};
  // Any ioctl failure, such as fd not being a terminal, gives zero rows and columns.
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return {};
  return TerminalSize{ws.ws_row, ws.ws_col};
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write of 0 bytes counts as failure, so the loop cannot spin without progress.
    if (n == 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void TerminalBar::set_length(std::uint64_t length) {
  std::lock_guard lock(mutex_);
  length_ = length;
  // The position is clamped to the new length, so the percentage stays at 100 or below.
  position_ = std::min(position_, length_);
}

void TerminalBar::set_position(std::uint64_t position) {
  std::lock_guard lock(mutex_);
  position_ = std::min(position, length_);
}

void TerminalBar::set_message(std::string message) {
  std::lock_guard lock(mutex_);
  message_ = std::move(message);
  draw_locked();
}

std::string TerminalBar::line_locked(unsigned columns) const {
  std::string out;
  if (length_ > 0) {
    // Position 30 of 120 gives pct 25 and filled 30*28/120=7: seven "=", a ">" and 20 spaces. At
    // full length filled is 28 and no ">" is drawn.
    const std::uint64_t pct = position_ * 100 / length_;
    const auto filled = static_cast<std::size_t>(position_ * kBarWidth / length_);
    std::string bar(filled, '=');
    if (filled < kBarWidth) {
      bar += '>';
      bar.append(kBarWidth - filled - 1, ' ');
    }
    // The percentage is right-aligned in 3 columns.
    out = (pct < 10 ? "  " : pct < 100 ? " " : "") + std::to_string(pct) + "% [" + bar + "] ";
  }
  out += message_;
  return fit_line(out, columns);
}

void TerminalBar::clear_locked() {
  // Nothing is erased unless a bar is on the screen, so a hidden or finished bar writes no escape
  // codes.
  if (!drawn_) return;
  write_all(fd_, kClearLine);
  drawn_ = false;
}

void TerminalBar::draw_locked() {
  if (!visible_ || finished_) return;
  const Clock::time_point now = clock_ ? clock_() : Clock::now();
  // A draw sooner than kMinDrawInterval after the last one is only marked pending.
  if (last_draw_ && now - *last_draw_ < kMinDrawInterval) {
    pending_ = true;
    return;
  }
  // The size is read at each draw, so a resized terminal is followed.
  const std::string text = std::string(kClearLine) + line_locked(terminal_size(fd_).columns);
  write_all(fd_, text);
  last_draw_ = now;
  pending_ = false;
  drawn_ = true;
}

void TerminalBar::flush() {
  std::lock_guard lock(mutex_);
  // flush goes through draw_locked, which checks the interval again, so the draw may stay pending.
  if (pending_) draw_locked();
}

void TerminalBar::print_lines(std::string_view text) {
  // The output is built before the lock is taken. Every line gets a line feed, so a text ending in
  // "\n" also prints an empty last line.
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t nl = text.find('\n', pos);
    out.append(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    out.push_back('\n');
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  std::lock_guard lock(mutex_);
  // For a hidden bar both flags stay false, so lines print plainly. After finish_and_clear,
  // draw_locked returns at once.
  const bool redraw = drawn_ || pending_;
  clear_locked();
  write_all(fd_, out);
  if (redraw) draw_locked();
}

void TerminalBar::finish_and_clear() {
  std::lock_guard lock(mutex_);
  clear_locked();
  // Set after clearing, so no later draw puts the bar back.
  finished_ = true;
}

void TerminalBar::print_above(const std::function<void()>& print) {
  std::lock_guard lock(mutex_);
  const bool redraw = drawn_ || pending_;
  clear_locked();
  // print runs under mutex_, which is not recursive, so it must not call this bar's methods.
  print();
  if (redraw) draw_locked();
}

}  // namespace lumra::console
