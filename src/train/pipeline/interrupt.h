// The "stop training" request of a run (Ctrl-C on the command line, a signal in
// the Python host).
//
// A run looks at the flag at fixed points: before every utterance of feature
// extraction, before every stage, before the monophone stage's graph and
// equal-alignment passes, before every iteration, and before every chunk of a
// pass (alignment, statistics, the final alignment). It then stops with
// `Interrupted`, which unwinds to `run_training` like an error: a stage that
// did not finish writes no model, models of finished stages stay whole (every
// model file is written to a temporary name and renamed into place), and the
// progress reporter is finished as failed.
//
// The flag is a lock-free atomic: `request_training_interrupt` is
// async-signal-safe and may be called from a signal handler; the check is one
// relaxed load. Nothing sets the flag unless a handler or a test does.
#pragma once

#include <exception>

namespace lumra::train {

// Thrown at a fixed point once an interrupt is requested. Not a base::Error: no
// layer adds context to it or turns it into a result.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

// True once an interrupt was requested and not cleared since. Any thread.
bool training_interrupt_requested() noexcept;
// Sets the flag. Async-signal-safe.
void request_training_interrupt() noexcept;
// Clears the flag (callers do so before starting a run).
void clear_training_interrupt() noexcept;
// Throws `Interrupted` when the flag is set.
void check_training_interrupt();

}  // namespace lumra::train
