/*
 * Runs native work on a worker thread while the calling thread, which holds the interpreter lock,
 * waits in 100 ms slices with the lock released and runs the host's signal handlers between
 * slices. The worker reports its outcome through the mutex-guarded `Shared` record. If a handler
 * raises, its exception is parked in a `SavedException` and the interrupt flag stops the work; the
 * exception is restored only after the worker has been joined.
 */
#include "python/interruptible.h"

#include <Python.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/error.h"
#include "base/interrupt.h"
#include "python/ref.h"

namespace lumra::py {
namespace {

constexpr std::chrono::milliseconds kSignalPoll{100};

// A Python exception taken out of the interpreter until it is raised again.
struct SavedException {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;

  explicit operator bool() const noexcept { return type != nullptr; }
  // If no error is set, a SystemError is raised and fetched instead, so a fetched `SavedException`
  // always tests true.
  void fetch() noexcept {
    PyErr_Fetch(&type, &value, &traceback);
    if (!type) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
      PyErr_Fetch(&type, &value, &traceback);
    }
  }
  // Sets it as the current error again; the references pass to the host.
  void restore() noexcept {
    PyErr_Restore(type, value, traceback);
    // Cleared so the destructor does not drop references the interpreter now owns.
    type = value = traceback = nullptr;
  }
  ~SavedException() {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
  }
};

// Written by the worker and read by the caller, always under `mutex`; `done` is the condition the
// caller waits on.
struct Shared {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::exception_ptr error;
  bool interrupted = false;  // the work ended with base::Interrupted
};

}  // namespace

void run_interruptible(const std::function<void()>& work) {
  Shared shared;
  std::thread worker;
  try {
    // The worker captures `shared` by reference, which is sound only because the caller joins it
    // before `shared` goes out of scope.
    worker = std::thread([&] {
      std::exception_ptr error;
      bool interrupted = false;
      try {
        work();
      } catch (const base::Interrupted&) {
        interrupted = true;
      } catch (...) {
        error = std::current_exception();
      }
      // The outcome is published under the lock just before notifying, so a waiter that sees
      // `done` also sees `error` and `interrupted`.
      std::lock_guard lock(shared.mutex);
      shared.error = error;
      shared.interrupted = interrupted;
      shared.done = true;
      shared.done_cv.notify_all();
    });
  } catch (const std::system_error&) {
    throw base::Fatal("failed to spawn thread");
  }

  SavedException raised;
  bool requested = false;
  for (;;) {
    bool done;
    Py_BEGIN_ALLOW_THREADS;
    {
      std::unique_lock lock(shared.mutex);
      done = shared.done_cv.wait_for(lock, kSignalPoll, [&] { return shared.done; });
    }
    Py_END_ALLOW_THREADS;
    if (done) break;
    // Only the first handler exception is kept; once one is parked, the loop stops checking and
    // just waits for the work to stop.
    if (!raised && PyErr_CheckSignals() < 0) {
      raised.fetch();
      base::request_interrupt();
      requested = true;
    }
  }
  Py_BEGIN_ALLOW_THREADS;
  // Joined with the lock released because the work may itself take the lock, through GilGuard for
  // example.
  worker.join();
  Py_END_ALLOW_THREADS;
  // The interrupt flag is cleared only when this call set it.
  if (requested) base::clear_interrupt();

  if (shared.error) std::rethrow_exception(shared.error);
  // Catches a signal that arrived during the last slice, so a Ctrl-C pressed near the end is not
  // lost.
  if (!raised && PyErr_CheckSignals() < 0) raised.fetch();
  if (raised) {
    raised.restore();
    throw PyErrorAlreadySet();
  }
  if (shared.interrupted) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw PyErrorAlreadySet();
  }
}

}  // namespace lumra::py
