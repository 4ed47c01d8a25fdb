// Conversion of Python arguments to the values the core takes.
//
// Every converter runs with the interpreter lock held and throws
// PyErrorAlreadySet with the Python error set. A failed conversion to a
// declared type (text, number, flag, path) names its parameter: when the error's
// type is exactly TypeError it becomes TypeError "argument '{name}': {first
// message}"; other error types (OverflowError, ValueError, ...) pass unchanged.
#pragma once

#include <Python.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace lumra::py {

// Replaces a pending TypeError (exactly that type) by TypeError
// "argument '{name}': {message}". Any other pending error stays.
void name_type_error(const char* name) noexcept;

// The qualified name of the object's type ("int", "ndarray").
std::string type_name(PyObject* object);

// TypeError "'{type of object}' object cannot be cast as '{target}'".
[[noreturn]] void raise_cast_error(PyObject* object, const char* target);

// The UTF-8 text of a str; other objects are refused with the cast error.
std::string text_from(PyObject* object);

// The converters below name `name` in their errors. `object` may be null for an
// argument that was not given only where the result is optional.

// A Python bool (or a NumPy boolean scalar); anything else, ints included, is
// refused with the cast error naming bool.
bool to_bool(PyObject* object, const char* name);
// A str.
std::string to_text(PyObject* object, const char* name);
// An int (or an object with __index__) within the type's range: TypeError
// otherwise, OverflowError "out of range integral type conversion attempted"
// outside the range (negative values included).
std::uint64_t to_u64(PyObject* object, const char* name);
std::uint32_t to_u32(PyObject* object, const char* name);
// A float or an int (anything Python's float() takes as a number), narrowed to 32 bits.
float to_f32(PyObject* object, const char* name);

// Absent (null) or None gives nothing; anything else is converted.
std::optional<std::uint64_t> to_optional_u64(PyObject* object, const char* name);
std::optional<std::uint32_t> to_optional_u32(PyObject* object, const char* name);
std::optional<float> to_optional_f32(PyObject* object, const char* name);
std::optional<std::string> to_optional_text(PyObject* object, const char* name);

// Runs the host's signal handlers; a handler that raised (Ctrl-C:
// KeyboardInterrupt) throws PyErrorAlreadySet with its exception pending.
void check_signals();

}  // namespace lumra::py
