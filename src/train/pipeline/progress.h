// Progress of a run, counted in units of one utterance processed by one pass.
//
// `ProgressReporter` is the handle that per-utterance work reports through.
// A pass is opened with `begin_pass`, which returns a `PassGuard`; workers call
// `PassGuard::tick` from any thread as units finish; dropping the guard closes
// the pass. The state behind both is shared and thread-safe: counters are
// atomics, the running pass's text and counts sit under the pass lock.
//
// This is the core of the reporter: the plan, the time estimate, the terminal
// bar, the progress log and the callback build on these operations.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace lumra::train {

// State shared by the reporter and every open guard.
class ProgressState {
 public:
  using Clock = std::chrono::steady_clock;

  ProgressState(bool quiet, bool hidden) : start_(Clock::now()), quiet_(quiet), hidden_(hidden) {}

  // Counts n units against the run (no pass involved). Thread-safe.
  void advance(std::uint64_t n);

  // Units counted so far.
  std::uint64_t done() const { return done_.load(std::memory_order_relaxed); }
  // Planned units (0 until a plan is installed).
  std::uint64_t total() const { return total_.load(std::memory_order_relaxed); }

  struct PassView {
    std::string stage;
    std::string pass;
    std::uint64_t pass_units = 0;
    std::uint64_t pass_done = 0;
  };
  // The running stage and pass with their counts, read under the pass lock.
  PassView pass_view() const;

  bool quiet() const { return quiet_; }
  bool hidden() const { return hidden_; }
  Clock::time_point start() const { return start_; }

 private:
  friend class ProgressReporter;
  friend class PassGuard;

  const Clock::time_point start_;
  const bool quiet_;
  const bool hidden_;
  std::atomic<std::uint64_t> done_{0};
  std::atomic<std::uint64_t> total_{0};

  // Pass lock: the running stage and pass.
  mutable std::mutex pass_mutex_;
  std::string stage_;
  std::string pass_;
  std::uint64_t pass_units_ = 0;
  std::uint64_t pass_done_ = 0;
};

// An open pass. Shared by reference with the workers of the pass; closed when
// it goes out of scope (on success and on error alike).
class PassGuard {
 public:
  PassGuard(std::shared_ptr<ProgressState> state, bool active)
      : started_(ProgressState::Clock::now()), state_(std::move(state)), active_(active) {}
  PassGuard(const PassGuard&) = delete;
  PassGuard& operator=(const PassGuard&) = delete;
  ~PassGuard() = default;

  // Counts n finished units: the pass's own count always, and, for a pass
  // opened with units (an active guard), the run's count. n = 0 does nothing.
  // Callable from any thread.
  void tick(std::uint64_t n) const;

  // Units counted through this guard (active guards only).
  std::uint64_t ticks() const { return ticks_.load(std::memory_order_relaxed); }
  bool active() const { return active_; }
  ProgressState::Clock::time_point started() const { return started_; }

 private:
  const ProgressState::Clock::time_point started_;
  std::shared_ptr<ProgressState> state_;
  mutable std::atomic<std::uint64_t> ticks_{0};
  const bool active_;
};

class ProgressReporter {
 public:
  // quiet: show nothing on the terminal; no_terminal: standard error is not a
  // terminal, so lines would be printed plainly.
  ProgressReporter(bool quiet, bool no_terminal);

  // Opens a pass of the running stage: `step` is the text shown, `units` its
  // total unit count (0 for work outside the plan), `done_before` the units of
  // the same pass already counted by earlier guards (a pass cut into chunks).
  PassGuard begin_pass(std::string_view step, std::uint64_t units, std::uint64_t done_before) const;

  const std::shared_ptr<ProgressState>& state() const { return state_; }

 private:
  std::shared_ptr<ProgressState> state_;
};

}  // namespace lumra::train
