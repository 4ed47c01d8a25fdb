// Progress of a run, counted in units of one utterance processed by one pass
// (utterance-passes).
//
// `ProgressReporter` is the one handle through which a training run, the
// feature extraction and a corpus alignment report what they do. Before
// training the driver installs the `ProgressPlan`; the reporter then follows
// the run through it, counts disagreements ("mismatches"), predicts the
// remaining time and feeds three outputs: the terminal bar (or plain lines when
// standard error is not a terminal), the progress log (log_file.h) and an
// optional `ProgressCallback`.
//
// Calling order: construct, `set_callback`, `set_plan`, `set_eta_priors` (runs
// without a GPU), then per stage `start_stage`, any number of `begin_pass` /
// `PassGuard::tick` / guard drops / `iteration_complete` / `warn` / `println`,
// `finish_stage`; finally `finish` (after a failed run too).
//
// Threads: stage, pass and iteration operations run on the driver thread;
// `PassGuard::tick` runs on any thread. Counters are atomics; the plan, the
// running pass and the callback sit under their own locks, taken in the order
// pass lock, then plan lock or the bar's lock; no lock is held while the
// callback runs or the progress log is written. Expensive work is rate-limited
// from ticks: the estimate at most every 50 ms, the callback at most every
// 100 ms. The bar is drawn at most every 50 ms whatever asks for it (ticks,
// stage and pass starts, lines printed above it); a visible bar on the real
// clock gets a ticker thread that makes held-back draws, joined by the
// reporter's destructor.
//
// The callback hears done == total once: from `finish`. Once a planned run has
// counted all its units, throttled ticks and stage finishes no longer call it
// (the final call follows with the same figures); a stage start still does.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "console/eta.h"
#include "console/plan.h"
#include "console/render.h"
#include "console/terminal.h"

namespace lumra::console {

// What the progress callback receives.
struct ProgressUpdate {
  std::uint64_t done = 0;   // units counted so far
  std::uint64_t total = 0;  // planned units, 0 without a plan
  // Predicted share of the run's time already spent, in [0, 1]; never
  // decreases; 1.0 after a successful finish, the share reached after a failed one.
  double fraction = 0.0;
  std::chrono::nanoseconds elapsed{0};          // since the plan was installed (0 without)
  std::optional<std::chrono::nanoseconds> eta;  // predicted remaining time, when known
  std::string stage;                            // label of the stage last started ("Monophone")
  std::string step;                             // running pass with its counts ("align 1,234/2,000")
  std::uint64_t mismatches = 0;                 // plan/run disagreements
  bool finished = false;                        // the last update of the run
  bool failed = false;                          // the run ended with an error (with finished)
};

// The caller's progress callback: shared, called from any thread of the run,
// possibly while an earlier call still runs. An exception escaping it is
// logged as a warning and never ends the run.
class ProgressCallback {
 public:
  virtual ~ProgressCallback() = default;
  virtual void operator()(const ProgressUpdate& update) = 0;
};

template <class F>
std::shared_ptr<ProgressCallback> make_progress_callback(F f) {
  struct Impl final : ProgressCallback {
    explicit Impl(F fn) : fn_(std::move(fn)) {}
    void operator()(const ProgressUpdate& update) override { fn_(update); }
    F fn_;
  };
  return std::make_shared<Impl>(std::move(f));
}

struct ProgressOptions {
  using Clock = std::chrono::steady_clock;
  bool quiet = false;               // nothing on the terminal; the callback and the progress log still run
  bool no_terminal = false;         // the output is not a terminal: plain lines instead of the bar
  int terminal_fd = STDERR_FILENO;  // where the bar and the lines go
  // Colour codes on a visible bar's lines; unset: on unless NO_COLOR asks for
  // plain text (console/style.h). Plain lines are never coloured.
  std::optional<bool> color{};
  // Source of time; unset: the steady clock. Tests replay recorded runs with it.
  std::function<Clock::time_point()> clock{};

  // For standard error: {quiet, quiet or standard error is not a terminal}.
  static ProgressOptions for_stderr(bool quiet);
};

enum class RunOutcome { Succeeded, Failed };

// State shared by the reporter and every open guard.
class ProgressState {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ProgressState(const ProgressOptions& options);
  ProgressState(const ProgressState&) = delete;
  ProgressState& operator=(const ProgressState&) = delete;

  // Counts n units against the plan without a pass (a planned pass the driver
  // skips); ticks of active guards end here too. Thread-safe.
  void advance(std::uint64_t n);
  // The callback's view now.
  ProgressUpdate snapshot() const;
  // Calls the callback now, outside the throttle.
  void emit_callback() const;
  // True while the run has counted every planned unit but not finished: the
  // final call is still to come and carries these figures.
  bool final_call_pending() const;
  // Recomputes the estimate (from ticks at most every 50 ms unless forced).
  void update_eta(bool force);
  // Composes the bar message and shows it (nothing when quiet or hidden).
  void redraw();
  // Makes a bar draw held back by the rate limit, once the limit allows it:
  // what the ticker thread calls (tests with their own clock call it themselves).
  void flush_display() { bar_->flush(); }

  std::uint64_t done() const { return done_.load(std::memory_order_relaxed); }
  std::uint64_t total() const { return total_.load(std::memory_order_relaxed); }
  std::uint64_t fraction_millionths() const { return fraction_.load(std::memory_order_relaxed); }
  std::uint64_t mismatches() const;

  struct PassView {
    std::string stage;
    std::string pass;
    std::uint64_t pass_units = 0;
    std::uint64_t pass_done = 0;
  };
  // The running stage and pass with their counts, read under the pass lock.
  PassView pass_view() const;
  // The plan steps with what the run recorded of them.
  std::vector<RunStep> plan_steps() const;

  bool quiet() const { return quiet_; }
  bool hidden() const { return hidden_; }
  // Whether lines on a visible bar carry colour codes.
  bool color() const { return color_; }
  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
  Clock::time_point start() const { return start_; }

 private:
  friend class ProgressReporter;
  friend class PassGuard;

  std::uint64_t ns_since_start() const;
  // Seconds since the plan was installed (0 without a plan).
  double seconds_since_plan() const;
  console::ProgressFigures figures() const;
  void call(const std::shared_ptr<ProgressCallback>& callback) const;

  const std::function<Clock::time_point()> clock_;
  const Clock::time_point start_;
  const bool quiet_;
  const bool hidden_;
  const bool color_;
  const std::shared_ptr<console::TerminalBar> bar_;

  std::atomic<std::uint64_t> done_{0};
  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::uint64_t> plan_offset_{0};  // ns from start to set_plan, at least 1; 0: no plan
  mutable std::atomic<std::uint64_t> last_callback_{0};
  std::atomic<std::uint64_t> last_redraw_{0};
  std::atomic<std::uint64_t> last_eta_{0};
  std::atomic<std::uint64_t> eta_{0};
  std::atomic<std::uint64_t> fraction_{0};  // millionths, never decreasing
  std::atomic<bool> eta_known_{false};
  std::atomic<int> outcome_{0};  // 0 running, then 1 + RunOutcome
  // The model's Gaussians as the last iteration reported them (0: none yet);
  // a plan step that finishes takes this count in place of the planned one.
  std::atomic<std::uint64_t> model_gaussians_{0};
  std::atomic<std::uint64_t> model_pdfs_{0};

  // Plan lock.
  mutable std::mutex plan_mutex_;
  std::vector<RunStep> steps_;
  std::optional<Clock::time_point> plan_start_;
  EtaPriorTable priors_ = kEtaPriorsGpu;
  std::size_t cursor_ = 0;
  std::uint64_t mismatches_ = 0;

  // Pass lock.
  mutable std::mutex pass_mutex_;
  std::vector<std::string> stage_keys_;
  std::string stage_;
  std::string pass_;
  std::optional<std::string> status_;
  std::optional<Clock::time_point> stage_started_;
  std::uint64_t pass_units_ = 0;
  std::uint64_t pass_done_ = 0;
  std::uint64_t gaussians_ = 0;

  // Callback lock.
  mutable std::mutex callback_mutex_;
  std::shared_ptr<ProgressCallback> callback_;
};

// An open pass. Shared by reference with the workers of the pass; closed when
// it goes out of scope (on success and on error alike), writing its timing
// line to the progress log when it was opened with units.
class PassGuard {
 public:
  PassGuard(std::shared_ptr<ProgressState> state, bool active);
  PassGuard(const PassGuard&) = delete;
  PassGuard& operator=(const PassGuard&) = delete;
  ~PassGuard();

  // Counts n finished units: the pass's own count always, and, for a pass
  // opened with units (an active guard), the run's count. n = 0 does nothing.
  // Callable from any thread.
  void tick(std::uint64_t n) const;

  // Units counted through this guard (active guards only).
  std::uint64_t ticks() const { return ticks_.load(std::memory_order_relaxed); }
  bool active() const { return active_; }
  ProgressState::Clock::time_point started() const { return started_; }

 private:
  const std::shared_ptr<ProgressState> state_;
  const ProgressState::Clock::time_point started_;
  mutable std::atomic<std::uint64_t> ticks_{0};
  const bool active_;
};

class ProgressReporter {
 public:
  explicit ProgressReporter(const ProgressOptions& options);
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;
  // Clears the bar from the terminal; open guards keep the state alive.
  ~ProgressReporter();

  // Replaces the callback (nullptr removes it).
  void set_callback(std::shared_ptr<ProgressCallback> callback) const;
  // Installs the plan: total, steps and stage keys; the bar runs to 1000.
  void set_plan(const ProgressPlan& plan) const;
  // The prior table of the estimate (kEtaPriors for runs without a GPU).
  void set_eta_priors(EtaPriorTable table) const;
  // Caps the expected Gaussian count of every planned step at `max` (the
  // driver knows the corpus's frame count only after feature extraction).
  void cap_planned_gaussians(std::uint64_t max) const;

  // Opens a stage; detail goes to the stage-start line.
  void start_stage(std::string_view key, std::string_view detail) const;
  // Closes a stage; summary goes to the stage-finish line.
  void finish_stage(std::string_view key, std::string_view summary) const;

  // Opens a pass of the running stage: `step` is the text shown (iteration
  // passes "iter {}/{} · {}"), `units` its total unit count (0 for work outside
  // the plan), `done_before` the units of the same pass already counted by
  // earlier guards (a pass cut into chunks). The first guard of a planned pass
  // is compared with the plan.
  PassGuard begin_pass(std::string_view step, std::uint64_t units, std::uint64_t done_before) const;

  void iteration_complete(const IterationReport& report) const;
  // Shows and logs a warning.
  void warn(std::string_view message) const;
  // Shows and logs one line.
  void println(std::string_view line) const;

  // Ends the run's progress and makes the final callback. A successful run
  // reports fraction 1.0 and eta 0; a failed one the fraction it reached, no
  // estimate and `failed`.
  void finish(RunOutcome outcome = RunOutcome::Succeeded) const;

  const std::shared_ptr<ProgressState>& state() const { return state_; }

 private:
  // A plain line on the terminal (quiet: nothing), through the bar's lock.
  void print_plain(std::string_view line) const;

  std::shared_ptr<ProgressState> state_;
  std::jthread ticker_;  // last: stopped and joined before the state goes
};

}  // namespace lumra::console
