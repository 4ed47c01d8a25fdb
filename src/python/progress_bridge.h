// Training progress delivered to a Python callable.
//
// `ProgressBridge` is the pipeline's `ProgressCallback` for a `progress` object
// given to `train`. Each call takes the interpreter lock (from whichever
// pipeline thread reports; the reporter throttles ticks to about ten calls a
// second), builds a new dict with the keys, in this order:
//   done, total (int), fraction, elapsed (float, seconds), eta (float seconds or
//   None), stage, step (str), mismatches (int), finished, failed (bool)
// and calls the object with it. Whatever the object raises (also because it is
// not callable) goes to the host's unraisable-error hook and never reaches the
// pipeline, so training goes on.
//
// The bridge holds one reference to the object; it is dropped at once when the
// last holder releases the bridge while holding the lock through this layer,
// and otherwise queued for the next holder of the lock (gil.h).
#pragma once

#include <Python.h>

#include <memory>

#include "align/progress.h"

namespace lumra::py {

class ProgressBridge final : public console::ProgressCallback {
 public:
  // Takes a new reference to `object`. Interpreter lock held.
  explicit ProgressBridge(PyObject* object);
  ~ProgressBridge() override;
  ProgressBridge(const ProgressBridge&) = delete;
  ProgressBridge& operator=(const ProgressBridge&) = delete;

  // Callable from any thread, with or without the lock. Never throws.
  void operator()(const console::ProgressUpdate& update) noexcept override;

 private:
  PyObject* object_;
};

// The dict of one update (new reference), or null with a Python error set.
// Interpreter lock held.
PyObject* progress_dict(const console::ProgressUpdate& update);

}  // namespace lumra::py
