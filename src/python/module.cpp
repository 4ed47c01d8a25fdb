/*
 * Builds the `_lumra` module at most once per process and returns that same object on every later
 * import from the same interpreter. The entry point first compares the importing interpreter with
 * the id stored atomically by the first import. It then asks the once-cell for the module, which
 * runs `create_module` until one run succeeds. `create_module` makes the bare module and fills it
 * through `init_module`. A failed fill leaves the cell empty, so a later import builds a fresh
 * module.
 */
#include "python/module.h"

#include <atomic>
#include <cstdint>

#include "base/version.h"
#include "python/errors.h"
#include "python/once_cell.h"
#include "python/ref.h"
#include "python/registry.h"

namespace lumra::py {
namespace {

// Id of the interpreter that first imported the module; -1 before that.
std::atomic<std::int64_t> g_interpreter_id{-1};
// Holds the built module for the life of the process, and stays empty until a create succeeds.
OnceCell g_module;

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_lumra",                                // m_name
    "The `lumra._lumra` extension module.",  // m_doc
    0,                                       // m_size: no per-module state
    nullptr,                                 // m_methods: the body adds everything
    nullptr,                                 // m_slots: single-phase
    nullptr,                                 // m_traverse
    nullptr,                                 // m_clear
    nullptr,                                 // m_free
};

// Records the first importing interpreter; refuses any other one.
bool check_interpreter() {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  // A negative id is treated as a failure, and the import is refused.
  if (id < 0) return false;
  std::int64_t expected = -1;
  // The exchange succeeds only for the first importer. When it fails it loads the stored id into
  // `expected`, so a repeat import from the same interpreter still passes.
  if (g_interpreter_id.compare_exchange_strong(expected, id) || expected == id) return true;
  PyErr_SetString(PyExc_ImportError,
                  "lumra._lumra does not support sub-interpreters: it is already loaded in another "
                  "interpreter of this process");
  return false;
}

PyObject* create_module() {
  Ref module = Ref::steal(PyModule_Create2(&g_module_def, PYTHON_ABI_VERSION));
  if (!module) return nullptr;
  if (init_module(module.get()) < 0) return nullptr;  // the half-filled module is released
  return module.release();
}

}  // namespace

int init_module(PyObject* module) {
  return guarded_status([&] {
    if (PyModule_AddStringConstant(module, "__version__", base::kVersion) < 0) return -1;
    PyObject* error_type = lumra_error_type();
    if (!error_type || PyModule_AddObjectRef(module, "LumraError", error_type) < 0) return -1;
    for (const ClassEntry& c : module_classes()) {
      if (add_class(module, c) < 0) return -1;
    }
    for (PyMethodDef& f : module_functions()) {
      if (add_function(module, &f) < 0) return -1;
    }
    return 0;
  });
}

}  // namespace lumra::py

PyMODINIT_FUNC PyInit__lumra(void) {
  using namespace lumra::py;
  if (!check_interpreter()) return nullptr;
  PyObject* module = g_module.get_or_try_init(create_module);
  // The cell keeps its own reference, so each import hands out a new reference to the same module.
  return module ? Py_NewRef(module) : nullptr;
}
