/*
 * Creates the LumraError type on first use and maps native failures to Python errors.
 * PendingError::from_current_exception rethrows the active exception to sort it into one of three
 * kinds, without touching Python state. restore later sets the matching Python error with the lock
 * held. The Lumra kind goes through set_lumra_error, which gets its type from lumra_error_type.
 */
#include "python/errors.h"

#include <new>

#include "base/error.h"
#include "python/once_cell.h"
#include "python/ref.h"

namespace lumra::py {
namespace {

// The LumraError type object that every lumra_error_type call shares.
OnceCell g_lumra_error;

constexpr const char* kLumraErrorName = "lumra._lumra.LumraError";
constexpr const char* kLumraErrorDoc = "Raised for every error that comes out of lumra's native core.";
constexpr const char* kTypeFailure = "Failed to initialize new exception type.";

// Replaces the current Python error with SystemError(text), keeping the former
// error as its cause.
void raise_chained_system_error(const char* text) noexcept {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // The SystemError is set first, so with nothing pending before it stands alone without a cause.
  PyErr_SetString(PyExc_SystemError, text);
  if (!type) return;
  // Normalizing turns the fetched value into an exception instance that can serve as a cause.
  PyErr_NormalizeException(&type, &value, &tb);
  PyObject *new_type = nullptr, *new_value = nullptr, *new_tb = nullptr;
  PyErr_Fetch(&new_type, &new_value, &new_tb);
  PyErr_NormalizeException(&new_type, &new_value, &new_tb);
  if (new_value && value) {
    // Both calls steal a reference, hence one new reference each.
    PyException_SetCause(new_value, Py_NewRef(value));
    PyException_SetContext(new_value, Py_NewRef(value));
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  PyErr_Restore(new_type, new_value, new_tb);
}

}  // namespace

PyObject* lumra_error_type() {
  PyObject* type = g_lumra_error.get_or_try_init(
      [] { return PyErr_NewExceptionWithDoc(kLumraErrorName, kLumraErrorDoc, nullptr, nullptr); });
  // A broken invariant of the host; reported, never aborting.
  if (!type) raise_chained_system_error(kTypeFailure);
  return type;
}

PendingError into_py_err(const base::Error& error) { return PendingError(error.message()); }

void set_lumra_error(const std::string& message) noexcept {
  PyObject* type = lumra_error_type();
  if (!type) return;  // the type-creation failure is set instead
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return;  // the decoding error (MemoryError) stays set
  PyErr_SetObject(type, text.get());
}

namespace {

PendingError capture_current() {
  try {
    // Rethrowing the exception being handled lets the typed catch clauses classify it.
    // std::bad_alloc derives from std::exception, so its clause must come before the
    // std::exception clause; otherwise it would become a LumraError message.
    throw;
  } catch (const PyErrorAlreadySet&) {
    return PendingError(PendingError::Kind::Python);
  } catch (const std::bad_alloc&) {
    return PendingError(PendingError::Kind::NoMemory);
  } catch (const base::Error& e) {
    return PendingError(e.message());
  } catch (const base::Fatal& e) {
    return PendingError(e.what());
  } catch (const std::exception& e) {
    return PendingError(e.what());
  } catch (...) {
    return PendingError("unknown native error");
  }
}

}  // namespace

PendingError PendingError::from_current_exception() noexcept {
  try {
    // Copying a message string into the PendingError can itself throw std::bad_alloc.
    return capture_current();
  } catch (...) {
    // Copying the message failed.
    return PendingError(Kind::NoMemory);
  }
}

void PendingError::restore() const noexcept {
  switch (kind_) {
    case Kind::Python:
      // When the throw site left no exception pending, a SystemError is set so that null is never
      // returned without one.
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "native error without a Python exception");
      return;
    case Kind::NoMemory:
      PyErr_NoMemory();
      return;
    case Kind::Lumra:
      set_lumra_error(message_);
      return;
  }
}

}  // namespace lumra::py
