// A process-wide slot filled once with a strong reference that lives until the
// process ends (the module object, an exception or class type).
#pragma once

#include <Python.h>

#include <atomic>
#include <mutex>

namespace lumra::py {

class OnceCell {
 public:
  // The stored object (borrowed), or null before the first successful fill.
  // May be called without the interpreter lock.
  PyObject* get() const noexcept { return value_.load(std::memory_order_acquire); }

  // Returns the stored object (borrowed), creating it first with `make` (which
  // returns a new reference, or null with a Python error set). A failed `make`
  // stores nothing, so a later call tries again. Several threads may race: only
  // one runs `make`, and the others wait for it without holding the interpreter
  // lock, so `make` may itself release and re-take the lock.
  template <class F>
  PyObject* get_or_try_init(F&& make) {
    if (PyObject* v = get()) return v;
    PyThreadState* state = PyEval_SaveThread();
    std::unique_lock<std::mutex> lock(mutex_);
    PyEval_RestoreThread(state);
    if (PyObject* v = get()) return v;
    PyObject* made = make();
    if (made) value_.store(made, std::memory_order_release);
    return made;
  }

 private:
  std::atomic<PyObject*> value_{nullptr};
  std::mutex mutex_;
};

}  // namespace lumra::py
