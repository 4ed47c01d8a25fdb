// The `_lumra` extension module (`lumra._lumra`).
//
// Rules of the module:
// - One module object per process: the first import builds it and every later
//   call of the entry point returns that same object (nothing is re-added).
// - One interpreter per process: the id of the interpreter that first imports
//   the module is recorded; an import from any other (sub-)interpreter raises
//   ImportError, and the first one keeps working.
// - Importing creates no thread, worker pool, GPU context, server or log sink.
#pragma once

#include <Python.h>

namespace lumra::py {

// The module body: `__version__`, `LumraError`, the classes and the functions,
// in that order, stopping at the first failure. 0, or -1 with a Python error set.
int init_module(PyObject* module);

}  // namespace lumra::py

// The only symbol the shared object exports.
PyMODINIT_FUNC PyInit__lumra(void);
