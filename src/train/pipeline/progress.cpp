/*
 * Keeps the reporter's shared counters: run-wide units in atomics, and the running pass's text and
 * counts under the pass lock. Every addition saturates at the 64-bit maximum instead of wrapping.
 */
#include "train/pipeline/progress.h"

#include <limits>

namespace lumra::train {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Comparing b with max - a detects the overflow without computing the wrapped sum.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

void ProgressState::advance(std::uint64_t n) {
  if (n == 0) return;
  std::uint64_t cur = done_.load(std::memory_order_relaxed);
  // A compare-and-swap loop because fetch_add cannot saturate; a failed exchange reloads `cur` and
  // retries.
  while (!done_.compare_exchange_weak(cur, saturating_add(cur, n), std::memory_order_relaxed)) {
  }
}

ProgressState::PassView ProgressState::pass_view() const {
  std::lock_guard lock(pass_mutex_);
  return PassView{stage_, pass_, pass_units_, pass_done_};
}

void PassGuard::tick(std::uint64_t n) const {
  if (n == 0) return;
  {
    std::lock_guard lock(state_->pass_mutex_);
    state_->pass_done_ = saturating_add(state_->pass_done_, n);
  }
  // A guard opened with 0 units moves only the pass count, never the run total or its own ticks.
  if (active_) {
    ticks_.fetch_add(n, std::memory_order_relaxed);
    state_->advance(n);
  }
}

ProgressReporter::ProgressReporter(bool quiet, bool no_terminal)
    : state_(std::make_shared<ProgressState>(quiet, no_terminal)) {}

PassGuard ProgressReporter::begin_pass(std::string_view step, std::uint64_t units, std::uint64_t done_before) const {
  {
    std::lock_guard lock(state_->pass_mutex_);
    state_->pass_.assign(step);
    state_->pass_units_ = units;
    // Seeding with done_before lets a pass cut into chunks continue its count rather than restart
    // at 0.
    state_->pass_done_ = done_before;
  }
  return PassGuard(state_, units > 0);
}

}  // namespace lumra::train
