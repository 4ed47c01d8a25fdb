// Long native work that Ctrl-C can stop.
//
// While a call runs with the interpreter lock released, the host only records a
// signal; its handler (for SIGINT the one raising KeyboardInterrupt) runs when
// the main thread next executes Python code. `run_interruptible` therefore runs
// the work on a worker thread and lets the calling thread wait for it, running
// the host's signal handlers about every 100 ms. When a handler raises, the
// process-wide interrupt flag (base/interrupt.h) is set, so the work stops at
// its next check point; once the work has ended the handler's exception is
// raised in the caller (and the flag cleared again).
//
// Handlers run only on the interpreter's main thread: called from any other
// thread the work simply runs to its end.
#pragma once

#include <functional>

namespace lumra::py {

// Runs `work` (which must not touch Python objects without taking the lock
// itself) to its end. Interpreter lock held on entry and on return.
//
// Outcome, in this order:
// - the work threw anything but base::Interrupted: that exception is rethrown
//   on the calling thread (a failure wins over a Ctrl-C pressed meanwhile);
// - a signal handler raised while the work ran, or one raises at the check
//   after it ended: PyErrorAlreadySet with that exception set;
// - the work stopped with base::Interrupted although no handler raised (the
//   flag was set by someone else): PyErrorAlreadySet with KeyboardInterrupt;
// - otherwise normal return.
// Throws base::Fatal "failed to spawn thread" when no thread can be started.
void run_interruptible(const std::function<void()>& work);

}  // namespace lumra::py
