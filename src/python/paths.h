// Path arguments.
//
// `path_argument` converts a parameter that names a file or directory: the
// host's os.fspath protocol (str, or an object with __fspath__ returning str),
// encoded with the file-system encoding (UTF-8 with surrogate escapes on Linux,
// so undecodable bytes of a name survive). A bytes path is refused with TypeError
// "'bytes' object cannot be cast as 'str'". Failures name the parameter by the
// rule of convert.h.
//
// `extract_path` is the looser test used where a parameter takes a path or
// something else (`audio`, `train`'s `config`): a str or an object with
// __fspath__ is a path; bytes, arrays, lists and numbers are not. Its errors are
// not renamed.
//
// Interpreter lock held; failures throw PyErrorAlreadySet.
#pragma once

#include <Python.h>

#include <filesystem>
#include <optional>
#include <string>

namespace lumra::py {

std::filesystem::path path_argument(PyObject* object, const char* name);

// Absent (null) or None gives nothing.
std::optional<std::filesystem::path> optional_path_argument(PyObject* object, const char* name);

// The path text (UTF-8) when `object` is a path, nothing when it is something
// else.
std::optional<std::string> extract_path(PyObject* object);

}  // namespace lumra::py
