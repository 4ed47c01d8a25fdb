// Taking the interpreter lock from native threads, and releasing Python
// references from threads that may not hold it.
//
// The module counts, per thread, how often it holds the lock through this
// layer (`GilGuard`, `HoldingGil`), so code that may run on either kind of
// thread can tell whether it may touch Python objects.
#pragma once

#include <Python.h>

namespace lumra::py {

// Holds the interpreter lock for its lifetime on any thread: a thread that
// already holds it counts one holding more; a pipeline thread the interpreter
// has never seen gets a thread state. Drops the references queued by
// `release_later` once the lock is taken.
class GilGuard {
 public:
  GilGuard() noexcept;
  ~GilGuard();
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  PyGILState_STATE state_;
};

// Marks a scope in which the calling thread is known to hold the lock (an
// entry point called by Python, after re-taking the lock), so `release_later`
// drops references at once. Drops queued references on entry.
class HoldingGil {
 public:
  HoldingGil() noexcept;
  ~HoldingGil();
  HoldingGil(const HoldingGil&) = delete;
  HoldingGil& operator=(const HoldingGil&) = delete;
};

// True inside a GilGuard or HoldingGil scope of this thread.
bool holds_gil() noexcept;

// Releases one reference to `object` (may be null): at once when this thread
// holds the lock through this layer, else on a process-wide queue that the next
// GilGuard or HoldingGil drains. Callable without the lock.
void release_later(PyObject* object) noexcept;

// Drops the queued references. Interpreter lock held.
void drain_pending_releases() noexcept;

}  // namespace lumra::py
