// The progress display on a pseudo-terminal and on a pipe.
#include "console/terminal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "align/progress.h"
#include "base/log.h"
#include "base/text.h"
#include "console/render.h"
#include "train/pipeline/progress/support.h"

namespace lumra::test {
namespace {

using namespace lumra::align;
using namespace lumra::train;
using namespace lumra::console;
using base::text::display_width;

constexpr std::string_view kClear = "\r\x1b[2K";

// A pseudo-terminal in raw mode whose output a thread collects.
class Pty {
 public:
  explicit Pty(unsigned short columns) {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = columns;
    if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty failed");
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
    reader_ = std::thread([this] {
      char buf[4096];
      while (true) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        out_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
    });
  }
  ~Pty() {
    ::close(slave_);
    reader_.join();  // the read fails once the slave is closed
    ::close(master_);
  }
  int fd() const { return slave_; }
  void resize(unsigned short columns, unsigned short rows = 24) {
    winsize ws{};
    ws.ws_row = rows;
    ws.ws_col = columns;
    ::ioctl(master_, TIOCSWINSZ, &ws);
  }
  // Everything written so far, after a marker has come through.
  std::string output() {
    const std::string marker = "<sync " + std::to_string(++syncs_) + ">";
    write_all(slave_, marker);
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return out_.find(marker) != std::string::npos; });
    const std::size_t at = out_.find(marker);
    if (at == std::string::npos) return out_;
    out_.erase(at, marker.size());
    return out_;
  }
  // Output since the last call to `take`.
  std::string take() {
    const std::string all = output();
    std::string fresh = all.substr(taken_);
    taken_ = all.size();
    return fresh;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string out_;
  std::size_t taken_ = 0;
  int syncs_ = 0;
};

// The output cut at every "clear the line" sequence: each piece is a bar
// (no line feed) or whole lines (ending with one), never both.
std::vector<std::string> segments(std::string_view out) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= out.size()) {
    const std::size_t next = out.find(kClear, pos);
    const std::string_view piece =
        out.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    if (!piece.empty()) parts.emplace_back(piece);
    if (next == std::string_view::npos) break;
    pos = next + kClear.size();
  }
  return parts;
}

bool is_bar(const std::string& segment) { return segment.find('\n') == std::string::npos; }

// The printed lines (not bars) that start with `prefix`: lines printed while
// the bar is held back follow each other without a clear between them.
std::size_t count_lines(std::string_view out, std::string_view prefix) {
  std::size_t n = 0;
  for (const std::string& s : segments(out)) {
    if (is_bar(s)) continue;
    for (std::size_t pos = 0; pos < s.size();) {
      const std::size_t nl = s.find('\n', pos);
      if (std::string_view(s).substr(pos).starts_with(prefix)) ++n;
      pos = nl == std::string::npos ? s.size() : nl + 1;
    }
  }
  return n;
}

void expect_no_interleaving(std::string_view out) {
  for (const std::string& s : segments(out))
    EXPECT_TRUE(is_bar(s) || (s.back() == '\n' && s.find(" [") == std::string::npos)) << "mixed segment: " << s;
}

// The message part of the last bar drawn.
std::string last_bar(std::string_view out) {
  const auto parts = segments(out);
  for (auto it = parts.rbegin(); it != parts.rend(); ++it)
    if (is_bar(*it)) return *it;
  return {};
}

std::string bar_message(const std::string& bar) {
  const std::size_t at = bar.find("] ");
  return at == std::string::npos ? bar : bar.substr(at + 2);
}

ProgressPlan small_plan() {
  ProgressPlan plan;
  plan.add_stage("features");
  plan.add_step("mfcc", 2000, 0, false);
  plan.add_stage("mono");
  plan.add_step("align", 2000, 163, true);
  plan.add_step("accumulate", 2000, 163, false);
  return plan;
}

// A log sink that prints each event as one line on the pseudo-terminal.
class LineSink : public base::log::Sink {
 public:
  explicit LineSink(int fd) : fd_(fd) {}
  void write(const base::log::Event& e) override { write_all(fd_, "LOG " + e.message + "\n"); }

 private:
  int fd_;
};

class SinkInstalled {
 public:
  explicit SinkInstalled(int fd) {
    base::log::install(std::make_shared<LineSink>(fd), base::log::Filter::parse("warn"));
  }
  ~SinkInstalled() { base::log::uninstall(); }
};

TEST(ProgressTerminal, BarStageIterationAndWarningLines) {
  Pty pty(80);
  ManualClock clock;
  const SinkInstalled sink(pty.fd());
  {
    const ProgressReporter reporter(ProgressOptions{.terminal_fd = pty.fd(), .color = true, .clock = clock.source()});
    reporter.set_plan(small_plan());
    EXPECT_EQ(last_bar(pty.take()), "  0% [>                           ] 0/6,000");

    // On a terminal the stage start shows in the bar only. (The clock moves on
    // by the bar's interval so that each step draws at once.)
    clock.advance(0.05);
    reporter.start_stage("mono", "monophone training");
    std::string out = pty.take();
    EXPECT_EQ(out.find("monophone training"), std::string::npos);
    EXPECT_EQ(bar_message(last_bar(out)), "Monophone · 0/6,000");

    // A draw asked for within the bar's interval waits for the next flush (the
    // ticker thread's, every 50 ms on the real clock).
    const auto settle = [&] {
      clock.advance(0.05);
      reporter.state()->flush_display();
    };
    {
      clock.advance(0.05);
      const PassGuard g = reporter.begin_pass("iter 3/40 · align", 2000, 0);
      settle();  // the plan mismatch's log line redrew the bar just before
      EXPECT_EQ(bar_message(last_bar(pty.take())), "Monophone · iter 3/40 · align 0/2,000 · 0/6…");
      clock.advance(0.06);
      g.tick(1234);  // a tick after 50 ms redraws
      const std::string bar = last_bar(pty.take());
      EXPECT_LE(display_width(bar_message(bar)), 44u);
      EXPECT_NE(bar.find("align 1,234/2,000"), std::string::npos);
      g.tick(1);  // within 50 ms: no redraw
      EXPECT_EQ(pty.take(), "");
    }

    // Iterations go to the bar's message, not to lines.
    clock.advance(0.05);
    reporter.iteration_complete(IterationReport{
        .stage = "mono", .iteration = 3, .num_iterations = 40, .loglike_per_frame = -95.123, .gaussians = 163});
    out = pty.take();
    EXPECT_EQ(out.find('\n'), std::string::npos);
    EXPECT_NE(out.find("…"), std::string::npos);  // 80 columns: the status is cut

    // A warning clears the bar, prints above it in bold yellow and redraws;
    // its log event goes through the same lock. The second redraw comes within
    // the bar's interval, so it waits for the next flush.
    clock.advance(0.05);
    reporter.warn("disk nearly full");
    out = pty.take();
    EXPECT_EQ(out.rfind(std::string(kClear) + "         \x1b[1m\x1b[33mwarning\x1b[39m\x1b[0m disk nearly full\n", 0),
              0u)
        << out;
    EXPECT_NE(out.find(std::string(kClear) + "LOG disk nearly full\n"), std::string::npos) << out;
    EXPECT_FALSE(is_bar(segments(out).back()));
    clock.advance(0.05);
    reporter.state()->flush_display();
    EXPECT_TRUE(is_bar(segments(pty.take()).back()));

    clock.advance(0.05);
    reporter.finish_stage("mono", "done");
    out = pty.take();
    EXPECT_NE(out.find("\x1b[1m\x1b[32m2/2 Monophone\x1b[39m\x1b[0m done · 3 iters · 163 gauss · loglike -95.12  "
                       "\x1b[2m"),
              std::string::npos)
        << out;

    // A narrower terminal gets a shorter message at the next redraw: at 60
    // columns 24, at 50 the whole line is cut to the width so it never wraps.
    pty.resize(60);
    clock.advance(0.05);
    reporter.begin_pass("iter 4/40 · accumulate", 2000, 0);
    settle();
    std::string bar = last_bar(pty.take());
    EXPECT_EQ(display_width(bar_message(bar)), 24u);
    EXPECT_EQ(display_width(bar), 60u);
    pty.resize(50);
    clock.advance(0.05);
    reporter.begin_pass("iter 4/40 · accumulate", 2000, 0);
    settle();
    bar = last_bar(pty.take());
    EXPECT_EQ(display_width(bar), 50u);
    EXPECT_EQ(bar.substr(bar.size() - 3), "…");
    // A terminal that reports no size gets 44 columns.
    pty.resize(0, 0);
    clock.advance(0.05);
    reporter.begin_pass("iter 4/40 · accumulate", 2000, 0);
    settle();
    EXPECT_EQ(display_width(bar_message(last_bar(pty.take()))), 44u);

    reporter.finish();
    out = pty.take();
    // The bar is gone; the log line of the unfinished plan follows it plainly.
    EXPECT_EQ(out, std::string(kClear) + "LOG progress plan mismatch\n");
    expect_no_interleaving(pty.output());
  }
  // Once the reporter is gone, log lines print without touching the terminal.
  base::log::warn("t", "after");
  EXPECT_EQ(pty.take(), "LOG after\n");
}

TEST(ProgressTerminal, LinesFromManyThreadsNeverMixWithTheBar) {
  Pty pty(100);
  const SinkInstalled sink(pty.fd());
  const ProgressReporter reporter(ProgressOptions{.terminal_fd = pty.fd()});
  ProgressPlan plan;
  plan.add_stage("features");
  plan.add_step("mfcc", 400000, 0, false);
  reporter.set_plan(plan);
  reporter.start_stage("features", "");
  const auto begun = std::chrono::steady_clock::now();
  {
    const PassGuard guard = reporter.begin_pass("mfcc", 400000, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 100000; ++i) {
          guard.tick(1);
          if (i % 5000 == 0) base::log::warn("t", "line " + std::to_string(t) + " " + std::to_string(i));
          if (i % 20000 == 0) reporter.println("printed " + std::to_string(t) + " " + std::to_string(i));
        }
      });
    for (auto& th : threads) th.join();
  }
  const double elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count();
  const std::string out = pty.output();
  expect_no_interleaving(out);
  std::size_t bars = 0;
  for (const std::string& s : segments(out)) bars += is_bar(s) ? 1 : 0;
  EXPECT_EQ(count_lines(out, "LOG line "), 4u * 20u);
  EXPECT_EQ(count_lines(out, "printed "), 4u * 5u);
  // At most one draw per 50 ms, whether ticks, lines or the ticker ask for it.
  EXPECT_LE(bars, static_cast<std::size_t>(elapsed_ms / 50) + 2);
}

// Pass starts, ticks and lines all ask for the bar; it is drawn at most 20
// times a second, and the last label asked for still shows.
TEST(ProgressTerminal, BarDrawsAtMostTwentyTimesASecond) {
  Pty pty(100);
  ManualClock clock;
  const ProgressReporter reporter(ProgressOptions{.terminal_fd = pty.fd(), .clock = clock.source()});
  reporter.set_plan(small_plan());
  reporter.start_stage("mono", "");
  // One simulated second of the monophone stage's short passes, every 4 ms.
  for (int i = 0; i < 250; ++i) {
    clock.advance(0.004);
    const PassGuard g = reporter.begin_pass(fmt::format("iter {}/250 · align", i + 1), 8, 0);
    g.tick(8);
    if (i % 10 == 0) reporter.println(fmt::format("line {}", i));
  }
  std::string out = pty.take();
  expect_no_interleaving(out);
  std::size_t bars = 0;
  for (const std::string& seg : segments(out)) bars += is_bar(seg) ? 1 : 0;
  EXPECT_EQ(count_lines(out, "line "), 25u);
  EXPECT_GE(bars, 19u);
  EXPECT_LE(bars, 21u);  // the first draw, then one per 50 ms of the second
  // The last pass started within the interval: shown at the next flush.
  EXPECT_EQ(bar_message(last_bar(out)).find("iter 250/250"), std::string::npos);
  reporter.state()->flush_display();
  EXPECT_EQ(pty.take(), "");
  clock.advance(0.05);
  reporter.state()->flush_display();
  EXPECT_NE(bar_message(last_bar(pty.take())).find("iter 250/250"), std::string::npos);
  reporter.state()->flush_display();  // nothing held back: no draw
  EXPECT_EQ(pty.take(), "");
}

TEST(ProgressTerminal, QuietShowsNothing) {
  Pty pty(80);
  const SinkInstalled sink(-1);  // log lines would go nowhere anyway
  {
    const ProgressReporter reporter(ProgressOptions{.quiet = true, .no_terminal = true, .terminal_fd = pty.fd()});
    reporter.set_plan(small_plan());
    reporter.start_stage("mono", "detail");
    reporter.begin_pass("mfcc", 2000, 0).tick(2000);
    reporter.iteration_complete(IterationReport{.stage = "mono", .iteration = 5, .num_iterations = 5});
    reporter.warn("careful");
    reporter.println("a line");
    reporter.finish_stage("mono", "done");
    reporter.finish();
  }
  EXPECT_EQ(pty.output(), "");
  // Quiet wins over a terminal too.
  const ProgressReporter reporter(ProgressOptions{.quiet = true, .terminal_fd = pty.fd()});
  reporter.set_plan(small_plan());
  reporter.start_stage("mono", "detail");
  reporter.finish();
  EXPECT_EQ(pty.output(), "");
}

TEST(ProgressTerminal, PlainLinesWithoutATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    const ProgressReporter reporter(ProgressOptions{.no_terminal = true, .terminal_fd = fds[1], .color = true});
    ProgressPlan plan = small_plan();
    reporter.set_plan(plan);
    reporter.start_stage("mono", "monophone training");
    {
      const PassGuard g = reporter.begin_pass("iter 1/7 · accumulate", 2000, 0);
      g.tick(2000);
    }
    for (std::uint64_t i = 1; i <= 7; ++i)
      reporter.iteration_complete(
          IterationReport{.stage = "mono", .iteration = i, .num_iterations = 7, .loglike_per_frame = -90.0});
    reporter.warn("odd transcript");
    reporter.println("a line");
    reporter.finish_stage("mono", "done");
    reporter.finish();
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);

  const std::string expected =
      "   2/2 Monophone monophone training · 0%\n"
      "                 mono   5/7  loglike/frame  -90.0000  gauss      0  failed    0  0.0s\n"
      "                 mono   7/7  loglike/frame  -90.0000  gauss      0  failed    0  0.0s\n"
      "         warning odd transcript\n"
      "a line\n";
  EXPECT_EQ(out.substr(0, expected.size()), expected) << out;
  // The stage-finish line: title, summary and status, the duration and the brief.
  const std::string finish = out.substr(std::min(expected.size(), out.size()));
  EXPECT_EQ(finish.rfind("   2/2 Monophone done · 7 iters · 0 gauss · loglike -90.00  ", 0), 0u) << finish;
  EXPECT_NE(finish.find("s · "), std::string::npos);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace lumra::test
