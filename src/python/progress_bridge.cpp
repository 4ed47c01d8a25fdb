/*
 * Turns pipeline progress updates into Python dicts and delivers them to a user callable.
 * `progress_dict` builds the dict while the lock is held. The bridge's call operator takes the
 * lock itself, builds the dict, calls the stored object with it, and reports any failure as
 * unraisable, so nothing reaches the pipeline. The bridge owns one reference to the object, which
 * is handed to `release_later` on destruction.
 */
#include "python/progress_bridge.h"

#include <chrono>

#include "python/gil.h"
#include "python/ref.h"

namespace lumra::py {
namespace {

// Splits the duration into whole seconds and a remainder so the fraction converts without loss.
// For example, 2500000000 ns gives 2 + 500000000 / 1e9 = 2.5.
double seconds(std::chrono::nanoseconds d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

// Sets `key` to the new reference `value` (null: a creation failed).
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  // Stealing first means the new reference is dropped even when the insert fails; the dict keeps
  // its own reference.
  Ref v = Ref::steal(value);
  return v && PyDict_SetItemString(dict, key, v.get()) == 0;
}

PyObject* utf8(const std::string& s) {
  // Invalid UTF-8 in stage or step is replaced rather than failing the whole update.
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

}  // namespace

PyObject* progress_dict(const console::ProgressUpdate& u) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  // The && chain stops at the first failure and leaves that error set; the values after it are
  // never created.
  const bool ok = set_item(d, "done", PyLong_FromUnsignedLongLong(u.done)) &&
                  set_item(d, "total", PyLong_FromUnsignedLongLong(u.total)) &&
                  set_item(d, "fraction", PyFloat_FromDouble(u.fraction)) &&
                  set_item(d, "elapsed", PyFloat_FromDouble(seconds(u.elapsed))) &&
                  set_item(d, "eta", u.eta ? PyFloat_FromDouble(seconds(*u.eta)) : Py_NewRef(Py_None)) &&
                  set_item(d, "stage", utf8(u.stage)) && set_item(d, "step", utf8(u.step)) &&
                  set_item(d, "mismatches", PyLong_FromUnsignedLongLong(u.mismatches)) &&
                  set_item(d, "finished", PyBool_FromLong(u.finished)) &&
                  set_item(d, "failed", PyBool_FromLong(u.failed));
  return ok ? dict.release() : nullptr;
}

ProgressBridge::ProgressBridge(PyObject* object) : object_(Py_NewRef(object)) {}

ProgressBridge::~ProgressBridge() { release_later(object_); }

void ProgressBridge::operator()(const console::ProgressUpdate& update) noexcept {
  GilGuard gil;
  Ref dict = Ref::steal(progress_dict(update));
  if (dict) {
    Ref args = Ref::steal(PyTuple_Pack(1, dict.get()));
    Ref result = Ref::steal(args ? PyObject_Call(object_, args.get(), nullptr) : nullptr);
    if (result) return;
  }
  // Covers a null result with no error set, so the unraisable report always has an error to print.
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  // Reported with no object, like any other unraisable error; the indicator is
  // clear afterwards.
  PyErr_WriteUnraisable(nullptr);
}

}  // namespace lumra::py
