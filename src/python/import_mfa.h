// The module function `import_mfa`: a Montreal Forced Aligner acoustic model
// (a .zip archive or an unpacked directory) converted into a ready `Model`,
// optionally written as a model file. Prints nothing.
#pragma once

#include <Python.h>

namespace lumra::py {

PyObject* import_mfa_function(PyObject* self, PyObject* args, PyObject* kwargs);

inline constexpr char kImportMfaDoc[] =
    "import_mfa(path, out=None)\n--\n\n"
    "Convert a Montreal Forced Aligner acoustic model (a `.zip` or an unpacked directory)\n"
    "into a lumra model, optionally writing it to `out`.";

}  // namespace lumra::py
