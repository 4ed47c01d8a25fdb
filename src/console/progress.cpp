/*
 * Tracks a run's progress against its plan and feeds the bar, the progress log and the callback.
 * Ticks from pass guards go to ProgressState::advance, which adds them to the atomic done count
 * and moves the plan cursor through the steps, recording start and end times. At rate-limited
 * intervals it then recomputes the estimate, redraws the bar and calls the callback. The
 * reporter's stage and pass methods set the running stage and pass under the pass lock and compare
 * the first guard of each planned pass with the plan under the plan lock. A plan offset of 0 means
 * no plan, so figures carry no elapsed time or estimate until set_plan has run; finish records the
 * outcome once and makes the last callback.
 */
#include "console/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <limits>

#include "base/log.h"
#include "base/saturating.h"
#include "console/log_file.h"
#include "console/style.h"

namespace lumra::console {

using namespace lumra::console;

namespace {

constexpr std::string_view kTarget = "lumra_train::pipeline::progress";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Rate limits in nanoseconds of the run's clock: 50 ms between redraws, 50 ms between estimates
// started by ticks, and 100 ms between throttled callbacks.
constexpr std::uint64_t kRedrawNs = 50'000'000;
constexpr std::uint64_t kEtaNs = 50'000'000;
constexpr std::uint64_t kCallbackNs = 100'000'000;
constexpr std::string_view kIterSeparator = " · ";

using base::saturating_add;
using base::saturating_sub;

// Converts seconds to whole nanoseconds. Zero, negative and NaN give 0, because the !(ns > 0) test
// is also true for NaN.
std::uint64_t to_ns(double seconds) {
  const double ns = seconds * 1e9;
  if (!(ns > 0)) return 0;
  // At or past this bound the result is kMax rather than a cast, because converting a double
  // outside uint64's range is undefined behaviour.
  if (ns >= 18446744073709549568.0) return kMax;
  return static_cast<std::uint64_t>(ns);
}

// An iteration pass ("iter 3/40 · align") compares with the plan by its name.
std::string_view compare_key(std::string_view step) {
  // Example: "iter 3/40 · align" has the separator after index 5 and yields "align". "align", or
  // "iter 3" without a separator, comes back unchanged.
  if (step.substr(0, 5) != "iter ") return step;
  const std::size_t sep = step.find(kIterSeparator, 5);
  if (sep == std::string_view::npos) return step;
  return step.substr(sep + kIterSeparator.size());
}

// On failure compare_exchange_weak reloads cur, so the sum is recomputed from the latest value;
// spurious failures just retry. The sum clamps at kMax instead of wrapping.
void atomic_add_saturating(std::atomic<std::uint64_t>& a, std::uint64_t n) {
  std::uint64_t cur = a.load(std::memory_order_relaxed);
  while (!a.compare_exchange_weak(cur, saturating_add(cur, n), std::memory_order_relaxed)) {
  }
}

// Claims an interval: true for the one thread that moves `stamp` to now.
bool claim(std::atomic<std::uint64_t>& stamp, std::uint64_t now_ns, std::uint64_t interval) {
  std::uint64_t last = stamp.load(std::memory_order_relaxed);
  // Example: interval 50 ms, stamp at 100 ms, now 160 ms: 60 ≥ 50, so the thread tries to claim. A
  // racing thread with the same `last` fails the compare-exchange once the stamp has moved.
  if (saturating_sub(now_ns, last) < interval) return false;
  return stamp.compare_exchange_strong(last, now_ns, std::memory_order_relaxed);
}

}  // namespace

// Quiet also sets no_terminal, so a quiet run is hidden as well.
ProgressOptions ProgressOptions::for_stderr(bool quiet) {
  return ProgressOptions{.quiet = quiet, .no_terminal = quiet || !is_terminal(STDERR_FILENO)};
}

// ---- ProgressState ----

ProgressState::ProgressState(const ProgressOptions& options)
    : clock_(options.clock),
      start_(now()),
      quiet_(options.quiet),
      hidden_(options.no_terminal),
      color_(!options.quiet && !options.no_terminal && options.color.value_or(!no_color_requested())),
      bar_(std::make_shared<TerminalBar>(options.terminal_fd, !options.quiet && !options.no_terminal, options.clock)) {}

// A test clock may return a time before start_; the function returns 0 then instead of converting
// a negative duration.
std::uint64_t ProgressState::ns_since_start() const {
  const auto t = now();
  if (t <= start_) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - start_).count();
  return static_cast<std::uint64_t>(ns);
}

double ProgressState::seconds_since_plan() const {
  const std::uint64_t offset = plan_offset_.load(std::memory_order_relaxed);
  if (offset == 0) return 0.0;
  return static_cast<double>(saturating_sub(ns_since_start(), offset)) / 1e9;
}

// Elapsed time and estimate are filled only once a plan is installed. The estimate is clamped to
// int64's maximum to fit std::chrono::nanoseconds.
ProgressFigures ProgressState::figures() const {
  ProgressFigures f;
  f.done = done();
  f.total = total();
  f.fraction_millionths = fraction_millionths();
  const std::uint64_t offset = plan_offset_.load(std::memory_order_relaxed);
  if (offset != 0) {
    f.elapsed = std::chrono::nanoseconds(saturating_sub(ns_since_start(), offset));
    if (eta_known_.load(std::memory_order_relaxed))
      f.eta = std::chrono::nanoseconds(static_cast<std::int64_t>(
          std::min<std::uint64_t>(eta_.load(std::memory_order_relaxed), std::numeric_limits<std::int64_t>::max())));
  }
  return f;
}

std::uint64_t ProgressState::mismatches() const {
  std::lock_guard lock(plan_mutex_);
  return mismatches_;
}

ProgressState::PassView ProgressState::pass_view() const {
  std::lock_guard lock(pass_mutex_);
  return PassView{stage_, pass_, pass_units_, pass_done_};
}

std::vector<RunStep> ProgressState::plan_steps() const {
  std::lock_guard lock(plan_mutex_);
  return steps_;
}

// Spreads n over consecutive plan steps from cursor_. Each step takes what it still lacks; a
// filled step gets its end time and the rest carries on. Example: steps at 8/10 and 0/5, n = 4:
// the first takes 2 and ends, the second takes 2 and reaches 2/5, and the cursor stays on it. A
// zero-unit step takes 0 and ends at once. Units past the last step reach only done_.
void ProgressState::advance(std::uint64_t n) {
  if (n == 0) return;
  atomic_add_saturating(done_, n);
  {
    std::lock_guard lock(plan_mutex_);
    const auto t = now();
    std::size_t c = cursor_;
    while (c < steps_.size()) {
      RunStep& s = steps_[c];
      // A step's start time is set by the first units that reach it, unless begin_pass already set
      // it.
      if (!s.started) s.started = t;
      const std::uint64_t take = std::min(n, saturating_sub(s.units, s.done));
      s.done += take;
      if (s.done < s.units) break;
      if (!s.ended) {
        s.ended = t;
        // The count the step really ran with, for the estimate of later steps.
        const std::uint64_t g = model_gaussians_.load(std::memory_order_relaxed);
        // Only steps planned with Gaussians record the model's real counts, and only after an
        // iteration has reported a count.
        if (s.gaussians > 0 && g > 0) {
          s.model_gaussians = g;
          s.pdfs = model_pdfs_.load(std::memory_order_relaxed);
        }
      }
      ++c;
      // take == n means every unit is placed; otherwise the remainder moves on to the next step.
      if (take == n) break;
      n -= take;
    }
    cursor_ = c;
  }

  update_eta(false);

  // Redraws only when a bar is shown, and only for the one thread that claims the 50 ms interval.
  if (!quiet_ && !hidden_ && claim(last_redraw_, ns_since_start(), kRedrawNs)) redraw();

  {
    // Without a callback the call throttle's stamp is left untouched.
    std::lock_guard lock(callback_mutex_);
    if (!callback_) return;
  }
  // Once every planned unit is counted, throttled calls stop so that the callback hears done ==
  // total only from finish.
  if (final_call_pending()) return;
  if (!claim(last_callback_, ns_since_start(), kCallbackNs)) return;
  // The callback is read again under the lock because it may have been replaced or removed since
  // the check. The shared_ptr copy keeps it alive while it runs outside the lock.
  std::shared_ptr<ProgressCallback> callback;
  {
    std::lock_guard lock(callback_mutex_);
    callback = callback_;
  }
  if (callback) call(callback);
}

// Any exception from the callback ends up as a warning in the log and goes no further.
void ProgressState::call(const std::shared_ptr<ProgressCallback>& callback) const {
  try {
    (*callback)(snapshot());
  } catch (const std::exception& e) {
    base::log::warn(kTarget, "progress callback failed", {{"error", e.what()}});
  } catch (...) {
    base::log::warn(kTarget, "progress callback failed");
  }
}

// Example: total 100, done 100, outcome 0 gives true. After finish the outcome is nonzero, giving
// false. A run without a plan (total 0) never pends.
bool ProgressState::final_call_pending() const {
  const std::uint64_t t = total();
  return t != 0 && done() >= t && outcome_.load(std::memory_order_relaxed) == 0;
}

void ProgressState::emit_callback() const {
  std::shared_ptr<ProgressCallback> callback;
  {
    std::lock_guard lock(callback_mutex_);
    callback = callback_;
  }
  if (!callback) return;
  // Stamping the throttle keeps a tick right after this forced call from calling again within 100
  // ms.
  last_callback_.store(ns_since_start(), std::memory_order_relaxed);
  call(callback);
}

ProgressUpdate ProgressState::snapshot() const {
  ProgressUpdate u;
  u.done = done();
  u.total = total();
  const int outcome = outcome_.load(std::memory_order_relaxed);
  u.finished = outcome != 0;
  // outcome_ stores 1 + RunOutcome, so Failed is 2 and 0 still means running.
  u.failed = outcome == 1 + static_cast<int>(RunOutcome::Failed);
  // The pass lock is taken before the plan lock, keeping the documented order; figures reads only
  // atomics.
  std::lock_guard pass_lock(pass_mutex_);
  const ProgressFigures f = figures();
  u.elapsed = f.elapsed;
  u.eta = f.eta;
  u.fraction = static_cast<double>(f.fraction_millionths) / 1e6;
  {
    std::lock_guard plan_lock(plan_mutex_);
    u.mismatches = mismatches_;
  }
  if (!stage_.empty()) u.stage = stage_label(stage_);
  u.step = step_text(pass_, pass_units_, pass_done_);
  return u;
}

void ProgressState::update_eta(bool force) {
  const std::uint64_t offset = plan_offset_.load(std::memory_order_relaxed);
  // There is no estimate without a plan or after finish, so the figures fixed by finish are not
  // overwritten.
  if (offset == 0 || outcome_.load(std::memory_order_relaxed) != 0) return;
  const std::uint64_t now_ns = ns_since_start();
  // A forced update also moves the throttle stamp, so the next tick waits a full interval.
  if (force)
    last_eta_.store(now_ns, std::memory_order_relaxed);
  else if (!claim(last_eta_, now_ns, kEtaNs))
    return;

  std::optional<double> remaining;
  {
    std::lock_guard lock(plan_mutex_);
    // The remaining time comes from the recorded steps, the plan's start, now and the priors, all
    // read under the plan lock. nullopt marks the estimate as unknown.
    if (plan_start_) remaining = estimate_remaining(steps_, *plan_start_, now(), priors_);
  }
  // A finished run keeps its final figures even if this computation started first.
  if (outcome_.load(std::memory_order_relaxed) != 0) return;
  if (!remaining) {
    eta_known_.store(false, std::memory_order_relaxed);
    return;
  }
  eta_.store(to_ns(*remaining), std::memory_order_relaxed);
  eta_known_.store(true, std::memory_order_relaxed);
  const double elapsed = static_cast<double>(saturating_sub(now_ns, offset)) / 1e9;
  if (elapsed + *remaining > 0) {
    // Fraction is elapsed over elapsed plus remaining, in millionths. Example: 30 s elapsed and 90
    // s left give 30/120 = 0.25, which is 250000.
    const auto fresh = static_cast<std::uint64_t>(std::min(1.0, elapsed / (elapsed + *remaining)) * 1e6);
    std::uint64_t cur = fraction_.load(std::memory_order_relaxed);
    // Stores only a larger value, so the fraction never drops when a later estimate grows the
    // remaining time.
    while (cur < fresh && !fraction_.compare_exchange_weak(cur, fresh, std::memory_order_relaxed)) {
    }
  }
}

// The message joins the estimate, stage, pass, done/total and iteration status with " · ", then is
// fitted to the terminal width.
void ProgressState::redraw() {
  if (quiet_ || hidden_) return;
  std::vector<std::string> parts;
  const ProgressFigures f = figures();
  if (f.eta) parts.push_back(format_duration(*f.eta) + " left");
  std::lock_guard lock(pass_mutex_);
  if (!stage_.empty()) parts.push_back(stage_label(stage_));
  if (std::string step = step_text(pass_, pass_units_, pass_done_); !step.empty()) parts.push_back(std::move(step));
  parts.push_back(format_count(f.done) + "/" + format_count(f.total));
  // Status text is cut after its " iters · " marker to keep the bar short; without the marker the
  // whole status is shown.
  if (status_) {
    constexpr std::string_view kIters = " iters · ";
    const std::size_t at = status_->find(kIters);
    parts.push_back(at == std::string::npos ? *status_ : status_->substr(at + kIters.size()));
  }
  std::string message;
  for (const std::string& p : parts) {
    if (!message.empty()) message += " · ";
    message += p;
  }
  const TerminalSize size = terminal_size(bar_->fd());
  // A terminal reporting zero rows or columns is treated as having width 0 here.
  const std::size_t avail = message_width(size.rows != 0 && size.columns != 0 ? size.columns : 0);
  // set_plan sets the bar length to 1000, so millionths / 1000 is the position in thousandths;
  // 250000 gives 250.
  bar_->set_position(f.fraction_millionths / 1000);
  bar_->set_message(fit_message(message, avail));
}

// ---- PassGuard ----

PassGuard::PassGuard(std::shared_ptr<ProgressState> state, bool active)
    : state_(std::move(state)), started_(state_->now()), active_(active) {}

// Only active guards write a timing line, and only when a progress log is installed. Stage and
// pass are read at close time under the pass lock, because the driver thread may change them.
PassGuard::~PassGuard() {
  if (!active_ || !progress_log_installed()) return;
  try {
    std::string stage, pass;
    std::uint64_t gaussians = 0;
    {
      std::lock_guard lock(state_->pass_mutex_);
      stage = state_->stage_;
      pass = state_->pass_;
      gaussians = state_->gaussians_;
    }
    const auto now = state_->now();
    // Time spent is clamped to 0 if the clock reads earlier than the guard's start.
    const double secs = now > started_ ? std::chrono::duration<double>(now - started_).count() : 0.0;
    write_progress_line(pass_timing_line(stage, pass, ticks(), secs, gaussians, state_->seconds_since_plan()));
  } catch (...) {
    // Closing a pass never fails; the timing line is lost.
  }
}

// Every guard updates the running pass's count. Only active guards add to the run's count and the
// plan through advance.
void PassGuard::tick(std::uint64_t n) const {
  if (n == 0) return;
  {
    std::lock_guard lock(state_->pass_mutex_);
    state_->pass_done_ = saturating_add(state_->pass_done_, n);
  }
  if (active_) {
    atomic_add_saturating(ticks_, n);
    state_->advance(n);
  }
}

// ---- ProgressReporter ----

ProgressReporter::ProgressReporter(const ProgressOptions& options) : state_(std::make_shared<ProgressState>(options)) {
  // Without a visible bar there is no overlay and no ticker thread.
  if (!state_->bar_->visible()) return;
  base::log::set_overlay(state_->bar_);
  // Draws held back by the bar's rate limit must still appear when nothing else
  // happens for a while (a long pass without ticks). A test clock does not move
  // by itself, so such tests flush by hand.
  if (options.clock) return;
  // Each round waits kMinDrawInterval with a predicate that is never true, so it ends either by
  // timeout, which flushes, or by the jthread's stop request, which exits. The local mutex exists
  // only for this wait.
  ticker_ = std::jthread([bar = state_->bar_](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    while (!wake.wait_for(lock, stop, TerminalBar::kMinDrawInterval, [] { return false; }) && !stop.stop_requested())
      bar->flush();
  });
}

ProgressReporter::~ProgressReporter() {
  // Joining the ticker first means no ticker flush can follow the bar being cleared.
  ticker_ = {};  // stops and joins the ticker
  state_->bar_->finish_and_clear();
  base::log::remove_overlay(state_->bar_.get());
}

void ProgressReporter::set_callback(std::shared_ptr<ProgressCallback> callback) const {
  std::shared_ptr<ProgressCallback> previous;  // released outside the lock
  std::lock_guard lock(state_->callback_mutex_);
  previous = std::exchange(state_->callback_, std::move(callback));
}

// Resets the counts and rebuilds the recorded steps from the plan. Each step is given its stage's
// leaf budget.
void ProgressReporter::set_plan(const ProgressPlan& plan) const {
  ProgressState& s = *state_;
  {
    std::lock_guard lock(s.pass_mutex_);
    s.stage_keys_.clear();
    for (const PlanStage& stage : plan.stages) s.stage_keys_.push_back(stage.key);
  }
  s.total_.store(plan.total(), std::memory_order_relaxed);
  s.done_.store(0, std::memory_order_relaxed);
  s.fraction_.store(0, std::memory_order_relaxed);
  s.eta_known_.store(false, std::memory_order_relaxed);
  {
    std::lock_guard lock(s.plan_mutex_);
    s.steps_.clear();
    for (const PlanStep& p : plan.steps) {
      RunStep step{p.stage, p.step, p.units, p.gaussians, p.variant, 0, std::nullopt, std::nullopt};
      for (const PlanStage& stage : plan.stages)
        if (stage.key == p.stage) step.leaves = stage.leaves;
      s.steps_.push_back(std::move(step));
    }
    s.plan_start_ = s.now();
    s.cursor_ = 0;
    s.mismatches_ = 0;
  }
  // The offset is at least 1 ns, because 0 stands for "no plan" in figures and update_eta.
  s.plan_offset_.store(std::max<std::uint64_t>(s.ns_since_start(), 1), std::memory_order_relaxed);
  if (!s.quiet_ && !s.hidden_) {
    s.bar_->set_length(1000);
    s.bar_->set_position(0);
    s.redraw();
  }
}

void ProgressReporter::set_eta_priors(EtaPriorTable table) const {
  std::lock_guard lock(state_->plan_mutex_);
  state_->priors_ = table;
}

void ProgressReporter::print_plain(std::string_view line) const {
  if (state_->quiet_) return;
  state_->bar_->print_lines(line);
}

// Clears the status and the running pass. The title is built from the stage keys under the pass
// lock, then the line is written outside it.
void ProgressReporter::start_stage(std::string_view key, std::string_view detail) const {
  ProgressState& s = *state_;
  std::string title;
  {
    std::lock_guard lock(s.pass_mutex_);
    s.stage_.assign(key);
    s.stage_started_ = s.now();
    s.status_.reset();
    s.pass_.clear();
    s.pass_units_ = 0;
    s.pass_done_ = 0;
    title = pad_left(stage_title(s.stage_keys_, key), kIndentWidth);
  }
  const ProgressFigures f = s.figures();
  write_progress_line(fmt::format("{} {}{}", title, detail, progress_summary(f)));
  // Plain progress lines go to the terminal only when it is hidden and the run is not quiet.
  if (!s.quiet_ && s.hidden_) {
    const std::string brief = progress_brief(f);
    print_plain(fmt::format("{} {}{}{}", title, detail, brief.empty() ? "" : " · ", brief));
  }
  // Forces an estimate, redraws the bar and calls the callback unthrottled, even when the final
  // call is pending.
  s.update_eta(true);
  s.redraw();
  s.emit_callback();
  base::log::debug(kTarget, std::string(detail), {{"stage", std::string(key)}});
}

void ProgressReporter::finish_stage(std::string_view key, std::string_view summary) const {
  ProgressState& s = *state_;
  std::optional<std::chrono::nanoseconds> duration;
  std::optional<std::string> status;
  std::string title;
  {
    std::lock_guard lock(s.pass_mutex_);
    // A stage finished without a recorded start gets no duration on its line.
    if (s.stage_started_) {
      const auto now = s.now();
      duration = now > *s.stage_started_ ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - *s.stage_started_)
                                         : std::chrono::nanoseconds(0);
    }
    s.stage_started_.reset();
    s.pass_.clear();
    s.pass_units_ = 0;
    s.pass_done_ = 0;
    status = std::exchange(s.status_, std::nullopt);
    title = stage_title(s.stage_keys_, key);
  }
  std::vector<std::string> parts;
  if (!summary.empty()) parts.emplace_back(summary);
  if (status) parts.push_back(*status);
  const std::string line = stage_finish_line(title, parts, duration, s.color_);
  s.update_eta(true);
  const ProgressFigures f = s.figures();
  write_progress_line(line + progress_summary(f));
  if (!s.quiet_) {
    if (s.hidden_) {
      const std::string brief = progress_brief(f);
      print_plain(brief.empty() ? line : line + " · " + brief);
    } else {
      s.bar_->print_lines(line);
    }
  }
  s.redraw();
  // Stays silent after all units are counted, leaving done == total to finish's call.
  if (!s.final_call_pending()) s.emit_callback();
}

PassGuard ProgressReporter::begin_pass(std::string_view step, std::uint64_t units, std::uint64_t done_before) const {
  ProgressState& s = *state_;
  // Only the first guard of a planned pass is compared with the plan; chunks continuing a pass
  // (done_before > 0) skip this check.
  if (units > 0 && done_before == 0) {
    const std::string_view key = compare_key(step);
    std::optional<std::string> expected;
    {
      std::lock_guard lock(s.plan_mutex_);
      auto& steps = s.steps_;
      while (s.cursor_ < steps.size() && steps[s.cursor_].finished()) ++s.cursor_;
      if (s.cursor_ < steps.size()) {
        // On a mismatch the cursor jumps to the first unfinished step further on with this name,
        // if one exists. Steps passed over keep their counts, because advance fills only from the
        // cursor on.
        if (steps[s.cursor_].step != key) {
          ++s.mismatches_;
          expected = steps[s.cursor_].step;
          for (std::size_t j = s.cursor_; j < steps.size(); ++j) {
            if (steps[j].step == key && !steps[j].finished()) {
              s.cursor_ = j;
              break;
            }
          }
        }
        if (!steps[s.cursor_].started) steps[s.cursor_].started = s.now();
      }
    }
    // The warning and log line are written after the plan lock is released.
    if (expected) {
      base::log::warn(kTarget, "progress plan mismatch", {{"expected", *expected}, {"got", std::string(key)}});
      write_progress_line(fmt::format("progress plan mismatch: expected pass {}, got {}", *expected, key));
    }
  }
  {
    std::lock_guard lock(s.pass_mutex_);
    s.pass_.assign(step);
    s.pass_units_ = units;
    s.pass_done_ = done_before;
  }
  s.redraw();
  // Passes opened without units give inactive guards, which count only in the pass display.
  return PassGuard(state_, units > 0);
}

void ProgressReporter::iteration_complete(const IterationReport& report) const {
  ProgressState& s = *state_;
  {
    std::lock_guard lock(s.pass_mutex_);
    s.status_ = iteration_status(report);
    s.gaussians_ = report.gaussians;
  }
  // advance copies these counts into each plan step that ends after this point.
  s.model_gaussians_.store(report.gaussians, std::memory_order_relaxed);
  s.model_pdfs_.store(report.pdfs, std::memory_order_relaxed);
  const std::string detail = std::string(kIndentWidth, ' ') + " " + iteration_detail(report);
  write_progress_line(detail + progress_summary(s.figures()));
  // Example: with 40 iterations, plain lines appear at 5, 10, …, 40.
  if (!s.quiet_ && s.hidden_ && (report.iteration % 5 == 0 || report.iteration == report.num_iterations))
    print_plain(detail);
  s.redraw();
  base::log::debug(kTarget, "iteration complete",
                   {{"stage", report.stage},
                    {"iteration", report.iteration},
                    {"loglike_per_frame", report.loglike_per_frame},
                    {"gaussians", report.gaussians},
                    {"pdfs", report.pdfs},
                    {"failed", report.failed},
                    {"elapsed_s", std::chrono::duration<double>(report.elapsed).count()}});
}

void ProgressReporter::warn(std::string_view message) const {
  println(warning_line(message, state_->color_));
  base::log::warn(kTarget, std::string(message));
}

void ProgressReporter::cap_planned_gaussians(std::uint64_t max) const {
  ProgressState& s = *state_;
  std::lock_guard lock(s.plan_mutex_);
  // Lowers the expected Gaussian count; planned counts below max stay as they are.
  for (RunStep& step : s.steps_) step.gaussians = std::min(step.gaussians, max);
}

void ProgressReporter::println(std::string_view line) const {
  write_progress_line(line);
  print_plain(line);
}

void ProgressReporter::finish(RunOutcome outcome) const {
  ProgressState& s = *state_;
  int expected = 0;
  // Only the first call records an outcome; later calls return without clearing the bar or calling
  // back.
  if (!s.outcome_.compare_exchange_strong(expected, 1 + static_cast<int>(outcome))) return;  // finished already
  if (outcome == RunOutcome::Succeeded) {
    // A success fixes the fraction at full and the estimate at 0 before the final callback reads
    // them.
    s.fraction_.store(1'000'000, std::memory_order_relaxed);
    s.eta_.store(0, std::memory_order_relaxed);
    s.eta_known_.store(true, std::memory_order_relaxed);
  } else {
    // The run stopped: what it reached stays, and there is nothing left to predict.
    s.eta_known_.store(false, std::memory_order_relaxed);
  }
  s.bar_->finish_and_clear();
  const std::uint64_t done = s.done(), total = s.total();
  // A successful planned run that did not count exactly its total is reported as a plan mismatch
  // in the log.
  if (outcome == RunOutcome::Succeeded && total != 0 && done != total) {
    base::log::warn(kTarget, "progress plan mismatch", {{"done", done}, {"total", total}});
    write_progress_line(fmt::format("progress plan mismatch: done {} != total {}", done, total));
  }
  s.emit_callback();
}

}  // namespace lumra::console
