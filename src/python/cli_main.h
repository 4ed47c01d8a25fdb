// The module function `main(argv=None)`: the `lumra` command line run in-process.
//
// With the interpreter lock held it converts the argument list and installs the
// log sink (once per process); the parse and the whole run happen with the lock
// released, so other Python threads keep running; it returns the exit code.
//
// Argument list: `argv` is a sequence of `str` (a `str` itself is refused with
// TypeError "argument 'argv': ..."); None reads `sys.argv`. Each word is turned
// into the operating system's bytes as `os.fsencode` does, so a word the host
// decoded with surrogate escapes (bytes that are not valid UTF-8) reaches the
// command as the original bytes. A word that cannot be encoded raises the
// host's UnicodeEncodeError for an explicit `argv`; from `sys.argv` it makes
// the list just "lumra" (the help, exit code 2). An empty list is "lumra".
#pragma once

#include <Python.h>

#include "cli/runners.h"
#include "python/registry.h"

namespace lumra::py {

inline constexpr char kMainDoc[] =
    "main(argv=None)\n"
    "--\n"
    "\n"
    "Run the `lumra` command-line interface in-process.\n"
    "\n"
    "`argv` defaults to `sys.argv`; the first element is the program name, as in C.\n"
    "Returns the process exit code (0 on success, 1 on error) instead of exiting, so an\n"
    "embedder stays in control.";
static_assert(has_signature_header("main", kMainDoc));

// The module function.
PyObject* main_function(PyObject* self, PyObject* args, PyObject* kwargs);

// The same with the given runners (tests run fake commands through it).
PyObject* run_main(PyObject* args, PyObject* kwargs, const cli::Runners& runners);

}  // namespace lumra::py
