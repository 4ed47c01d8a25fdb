// The process-wide "interrupt requested" flag.
//
// Long operations cannot be stopped from outside while they run with the Python
// interpreter's lock released: the host only notices Ctrl-C when the call
// returns. The command line therefore installs its own SIGINT handler for the
// duration of a command (see cli/interrupt.h), which only sets this flag; long
// operations look at it at fixed points (before a stage, between batches of
// utterances, before writing outputs) and stop cleanly with `Interrupted`,
// leaving no partial output behind.
//
// The flag is a lock-free atomic: setting it is async-signal-safe, reading it is
// one relaxed load, cheap enough for a loop over utterances. Nothing sets it
// unless a handler (or a test) does, so library callers that never install one
// see it false forever.
#pragma once

#include <exception>

namespace lumra::base {

// Thrown by `check_interrupt` once an interrupt is requested. Deliberately not a
// `base::Error`: no layer adds context to it or turns it into a result; it
// unwinds to the entry point, which reports it (the command line exits with 130).
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

// True once an interrupt was requested and not cleared since. Any thread.
bool interrupt_requested() noexcept;
// Sets the flag. Async-signal-safe: may be called from a signal handler.
void request_interrupt() noexcept;
// Clears the flag (the command line does so before each command).
void clear_interrupt() noexcept;
// Throws `Interrupted` when the flag is set; the fixed points call this.
void check_interrupt();

}  // namespace lumra::base
