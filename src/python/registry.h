// What the module body adds after `__version__` and `LumraError`: the classes
// and then the functions, each list in its order of addition. The lists live in
// registry.cpp; adding a class or function is one entry there plus its own
// source file.
//
// Functions use the classic calling convention (positional arguments in a tuple,
// keywords in a dict) and are written as `KwFunction`s that may throw: `entry`
// converts escaping exceptions into Python errors (see errors.h).
//
// Docstring convention of every exported function and method: the first line is
// the Python signature with defaults, the second "--", the third empty, then the
// description. The host turns that header into `__text_signature__`, so
// `inspect.signature` works:
//
//   inline constexpr char kMainDoc[] =
//       "main(argv=None)\n--\n\nRuns the lumra command line ...";
//   static_assert(has_signature_header("main", kMainDoc));
#pragma once

#include <Python.h>

#include <span>
#include <string_view>

#include "python/errors.h"

namespace lumra::py {

using KwFunction = PyObject* (*)(PyObject* self, PyObject* args, PyObject* kwargs);

// The C entry point of `F`: exceptions become Python errors.
template <KwFunction F>
PyObject* entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&] { return F(self, args, kwargs); });
}

// The method definition of `F` under `name` with the docstring `doc` (both with
// static storage).
template <KwFunction F>
PyMethodDef function_def(const char* name, const char* doc) {
  // The host stores keyword functions in the PyCFunction slot; the cast through
  // void(*)() is the documented way to do so.
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<F>)),
                     METH_VARARGS | METH_KEYWORDS, doc};
}

// True when `doc` starts with "name(...)" on its own line followed by "--" and an
// empty line.
constexpr bool has_signature_header(std::string_view name, std::string_view doc) {
  if (doc.substr(0, name.size()) != name || doc.substr(name.size(), 1) != "(") return false;
  const auto end = doc.find('\n');
  if (end == std::string_view::npos || doc[end - 1] != ')') return false;
  return doc.substr(end, 5) == "\n--\n\n";
}

// A class of the module: its name and the function that returns its type object
// (borrowed; created on first use), or null with a Python error set.
struct ClassEntry {
  const char* name;
  PyObject* (*type)();
};

std::span<const ClassEntry> module_classes();
// Definitions with static storage: the function objects keep pointers to them.
std::span<PyMethodDef> module_functions();

// Adds one class or function to `module`; 0, or -1 with a Python error set.
// A function becomes a built-in bound to the module, with the module's name as
// its `__module__`.
int add_class(PyObject* module, const ClassEntry& entry);
int add_function(PyObject* module, PyMethodDef* def);

}  // namespace lumra::py
