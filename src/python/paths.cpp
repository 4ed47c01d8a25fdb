/*
 * Turns Python path arguments into native paths. `path_argument` runs os.fspath, accepts only a
 * str result and keeps its file-system-encoded bytes, renaming any failure after the parameter.
 * The optional form adds absent and None. `extract_path` separates paths from other values without
 * raising for non-paths.
 */
#include "python/paths.h"

#include "python/convert.h"
#include "python/ref.h"

namespace lumra::py {

std::filesystem::path path_argument(PyObject* object, const char* name) {
  try {
    Ref fspath = Ref::check(PyOS_FSPath(object));
    if (!PyUnicode_Check(fspath.get())) raise_cast_error(fspath.get(), "str");
    Ref encoded = Ref::check(PyUnicode_EncodeFSDefault(fspath.get()));
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) < 0) throw PyErrorAlreadySet();
    return std::filesystem::path(std::string(data, static_cast<std::size_t>(size)));
  } catch (const PyErrorAlreadySet&) {
    name_type_error(name);
    throw;
  }
}

std::optional<std::filesystem::path> optional_path_argument(PyObject* object, const char* name) {
  if (!object || object == Py_None) return std::nullopt;
  return path_argument(object, name);
}

std::optional<std::string> extract_path(PyObject* object) {
  if (PyUnicode_Check(object)) return text_from(object);
  Ref method = Ref::steal(PyObject_GetAttrString(object, "__fspath__"));
  if (!method) {
    // Only a missing attribute means the object is not a path; any other lookup error propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorAlreadySet();
    PyErr_Clear();
    return std::nullopt;
  }
  Ref fspath = Ref::check(PyOS_FSPath(object));
  return text_from(fspath.get());
}

}  // namespace lumra::py
