// The terminal side of the progress display: one bar line at the bottom of a
// terminal, "{percent:>3}% [{bar:28}] {message}", with lines printed above it.
//
// All output goes through one lock, so the bar is drawn by one thread at a
// time and never mixes with a line: printing a line clears the bar, writes the
// line and draws the bar again. Installed as the log's overlay, it does the same
// for every log line (`base::log::Overlay`). A hidden bar draws nothing but
// still prints lines plainly. Output errors on the terminal are ignored.
//
// The bar is drawn at most once per kMinDrawInterval, whatever asks for it (a
// new message, a line printed above it): a draw asked for sooner is held back
// and made by the next request or `flush` once the interval has passed, so the
// latest message always appears, at most one interval late.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"

namespace lumra::console {

// Rows and columns of the terminal behind fd; zeros when it is not a terminal
// or does not know its size.
struct TerminalSize {
  unsigned rows = 0;
  unsigned columns = 0;
};
TerminalSize terminal_size(int fd);

// Writes all of `bytes` to fd, retrying after interruptions and short writes.
// False on an error.
bool write_all(int fd, std::string_view bytes);

class TerminalBar : public base::log::Overlay {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kMinDrawInterval{50};

  // visible: draw the bar on fd; otherwise only lines are printed. `clock`
  // (unset: the steady clock) times the draws.
  TerminalBar(int fd, bool visible, std::function<Clock::time_point()> clock = {})
      : fd_(fd), visible_(visible), clock_(std::move(clock)) {}

  bool visible() const { return visible_; }
  int fd() const { return fd_; }

  // Length 0 draws the message alone (no plan, no percentage).
  void set_length(std::uint64_t length);
  // Stored; shown at the next draw.
  void set_position(std::uint64_t position);
  // Sets the message and draws the bar (now, or when the interval allows).
  void set_message(std::string message);
  // Makes a draw that was held back, once the interval allows it.
  void flush();
  // Prints each line of text (split at line feeds) above the bar.
  void print_lines(std::string_view text);
  // Removes the bar from the terminal for good; lines still print.
  void finish_and_clear();

  void print_above(const std::function<void()>& print) override;

 private:
  // Callers hold mutex_.
  void clear_locked();
  // Draws now if the interval allows, else leaves the draw pending.
  void draw_locked();
  // The bar line for a terminal of `columns` columns (0: unknown).
  std::string line_locked(unsigned columns) const;

  const int fd_;
  const bool visible_;
  mutable std::mutex mutex_;
  std::uint64_t length_ = 0;
  std::uint64_t position_ = 0;
  std::string message_;
  const std::function<Clock::time_point()> clock_;
  std::optional<Clock::time_point> last_draw_;
  bool drawn_ = false;     // a bar line is on the screen
  bool pending_ = false;   // a draw was held back
  bool finished_ = false;  // never draw again
};

}  // namespace lumra::console
