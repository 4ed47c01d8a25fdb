/*
 * Turns Python argument objects into the fixed-width integers, floats, flags and UTF-8 strings the
 * core takes. On failure each converter throws PyErrorAlreadySet with the Python error still
 * pending. The public converters run their work inside `named`, which on failure calls
 * name_type_error, so only an exact TypeError gains the parameter name. Both integer converters
 * share index_u64, and each optional variant maps null or None to nothing before delegating. Every
 * call needs the interpreter lock.
 */
#include "python/convert.h"

#include <fmt/format.h>

#include <limits>

#include "python/ref.h"

namespace lumra::py {
namespace {

// The UTF-8 buffer belongs to the str object, so it is copied out at once; passing the size keeps
// any embedded NUL characters.
std::string utf8_of(PyObject* str_object) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(str_object, &n);
  if (!p) throw PyErrorAlreadySet();
  return std::string(p, static_cast<std::size_t>(n));
}

// Runs `f`; a Python error escaping it gets the parameter name by the rule above.
template <class F>
auto named(const char* name, F&& f) {
  try {
    return f();
  } catch (const PyErrorAlreadySet&) {
    // The pending error is rewritten before the rethrow, so the catch site already sees the named
    // TypeError.
    name_type_error(name);
    throw;
  }
}

// The int value of `object` (through __index__) as unsigned 64 bits, or
// OverflowError with the fixed text.
std::uint64_t index_u64(PyObject* object) {
  Ref index = Ref::check(PyNumber_Index(object));
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The value (unsigned long long)-1 is also a real result (2**64-1), so only a pending error
  // marks failure.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // Negative ints and ints of more than 64 bits both raise OverflowError here; the text is
    // replaced so that every range failure reads the same as in to_u32.
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    }
    throw PyErrorAlreadySet();
  }
  return v;
}

}  // namespace

void name_type_error(const char* name) noexcept {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // This is an identity test, so subclasses of TypeError pass through unchanged.
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, tb);
    return;
  }
  PyErr_NormalizeException(&type, &value, &tb);
  // For example, TypeError "'float' object cannot be interpreted as an integer" with name "n"
  // becomes "argument 'n': 'float' object cannot be interpreted as an integer". The old traceback
  // is dropped.
  Ref message = Ref::steal(value ? PyObject_Str(value) : nullptr);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  if (!message) return;  // the error of str() stays set
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, message.get());
}

std::string type_name(PyObject* object) {
  Ref name = Ref::check(PyType_GetQualName(Py_TYPE(object)));
  return utf8_of(name.get());
}

namespace {

// NumPy's boolean scalar type: numpy.bool_ (numpy.bool from NumPy 2).
bool is_numpy_bool(PyObject* object) {
  // A type without a readable str `__module__` is simply not NumPy's boolean; that lookup error is
  // cleared.
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__module__"));
  if (!module || !PyUnicode_Check(module.get())) {
    PyErr_Clear();
    return false;
  }
  if (utf8_of(module.get()) != "numpy") return false;
  const std::string name = type_name(object);
  return name == "bool_" || name == "bool";
}

}  // namespace

void raise_cast_error(PyObject* object, const char* target) {
  const std::string message = fmt::format("'{}' object cannot be cast as '{}'", type_name(object), target);
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw PyErrorAlreadySet();
}

std::string text_from(PyObject* object) {
  if (!PyUnicode_Check(object)) raise_cast_error(object, "str");
  return utf8_of(object);
}

bool to_bool(PyObject* object, const char* name) {
  return named(name, [&] {
    // True and False are singletons, so identity gives the value; ints fail this check and reach
    // the cast error.
    if (PyBool_Check(object)) return object == Py_True;
    if (is_numpy_bool(object)) {
      const int truth = PyObject_IsTrue(object);
      if (truth < 0) throw PyErrorAlreadySet();
      return truth == 1;
    }
    raise_cast_error(object, "bool");
  });
}

std::string to_text(PyObject* object, const char* name) {
  return named(name, [&] { return text_from(object); });
}

std::uint64_t to_u64(PyObject* object, const char* name) {
  return named(name, [&] { return index_u64(object); });
}

std::uint32_t to_u32(PyObject* object, const char* name) {
  return named(name, [&] {
    const std::uint64_t v = index_u64(object);
    // Values above 4294967295 get the same OverflowError text as index_u64 gives for out-of-range
    // values.
    if (v > std::numeric_limits<std::uint32_t>::max()) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
      throw PyErrorAlreadySet();
    }
    return static_cast<std::uint32_t>(v);
  });
}

float to_f32(PyObject* object, const char* name) {
  return named(name, [&] {
    const double v = PyFloat_AsDouble(object);
    // -1.0 is a legitimate float, so only a pending error means the conversion failed.
    if (v == -1.0 && PyErr_Occurred()) throw PyErrorAlreadySet();
    return static_cast<float>(v);
  });
}

std::optional<std::uint64_t> to_optional_u64(PyObject* object, const char* name) {
  // A null pointer stands for an argument the caller did not give.
  if (!object || object == Py_None) return std::nullopt;
  return to_u64(object, name);
}

std::optional<std::uint32_t> to_optional_u32(PyObject* object, const char* name) {
  if (!object || object == Py_None) return std::nullopt;
  return to_u32(object, name);
}

std::optional<float> to_optional_f32(PyObject* object, const char* name) {
  if (!object || object == Py_None) return std::nullopt;
  return to_f32(object, name);
}

std::optional<std::string> to_optional_text(PyObject* object, const char* name) {
  if (!object || object == Py_None) return std::nullopt;
  return to_text(object, name);
}

void check_signals() {
  if (PyErr_CheckSignals() < 0) throw PyErrorAlreadySet();
}

}  // namespace lumra::py
