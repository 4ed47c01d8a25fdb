// `LumraError` and the conversion of native failures into Python exceptions.
//
// Every failure of the native core reaches Python as `LumraError` with one
// argument, the message text: for a `base::Error` its whole chain, outermost
// first, joined by ": "; for a `base::Fatal` (a broken invariant) its text. A fatal
// error ends the operation in progress but never the host process.
//
// Entry points wrap their body in `guarded`, which turns any C++ exception into a
// Python error and returns NULL:
//
//   PyObject* fn(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
//     return guarded([&] { ...; return result.release(); });
//   }
#pragma once

#include <Python.h>

#include <exception>
#include <string>
#include <utility>

#include "base/error.h"

namespace lumra::py {

// The `LumraError` type (borrowed), created on first use. When the host cannot
// create it: null, with SystemError "Failed to initialize new exception type."
// set (the host's error as its cause).
PyObject* lumra_error_type();

// A failure on its way to Python. The message is formatted at once (the
// interpreter lock may be released); the exception object is built by `restore`,
// with the lock held.
class PendingError {
 public:
  enum class Kind {
    Lumra,     // LumraError(message)
    NoMemory,  // MemoryError
    Python,    // a Python error is already set: leave it
  };

  explicit PendingError(std::string message) noexcept : message_(std::move(message)), kind_(Kind::Lumra) {}
  explicit PendingError(Kind kind) noexcept : kind_(kind) {}

  // Captures the exception being handled (call inside a catch block): base::Error,
  // base::Fatal and other std::exception texts become LumraError messages,
  // std::bad_alloc a MemoryError, PyErrorAlreadySet keeps the Python error.
  // Needs no interpreter lock.
  static PendingError from_current_exception() noexcept;

  const std::string& message() const noexcept { return message_; }
  Kind kind() const noexcept { return kind_; }

  // Sets the Python error. Interpreter lock held.
  void restore() const noexcept;

 private:
  std::string message_;
  Kind kind_;
};

// The pending LumraError of a core error: its whole chain joined by ": ".
PendingError into_py_err(const base::Error& error);

// Sets LumraError(message) as the current Python error. Invalid UTF-8 in the
// message becomes U+FFFD.
void set_lumra_error(const std::string& message) noexcept;

// Runs `f` (returning a new reference or null with an error set); any C++
// exception escaping it becomes the matching Python error and null is returned.
template <class F>
PyObject* guarded(F&& f) noexcept {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    PendingError::from_current_exception().restore();
    return nullptr;
  }
}

// Same for functions that report with an int (0 success, -1 error).
template <class F>
int guarded_status(F&& f) noexcept {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    PendingError::from_current_exception().restore();
    return -1;
  }
}

}  // namespace lumra::py
