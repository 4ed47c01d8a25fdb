#include "python/cli_main.h"

#include <string>
#include <vector>

#include "cli/entry.h"
#include "cli/log_sink.h"
#include "python/ref.h"
#include "python/registry.h"

namespace lumra::py {

namespace {

const char* type_name(PyObject* o) {
  // The limited API has no tp_name access; the qualified name comes from the type.
  static thread_local std::string name;
  Ref n = Ref::steal(PyType_GetName(Py_TYPE(o)));
  const char* s = n ? PyUnicode_AsUTF8AndSize(n.get(), nullptr) : nullptr;
  if (!s) {
    PyErr_Clear();
    return "object";
  }
  name = s;
  return name.c_str();
}

[[noreturn]] void argv_type_error(const std::string& reason) {
  PyErr_Format(PyExc_TypeError, "argument 'argv': %s", reason.c_str());
  throw PyErrorAlreadySet();
}

// The words of a sequence of str as the operating system's bytes. A type
// failure raises TypeError naming `argv`; an encoding failure raises the
// host's error unchanged.
std::vector<std::string> argv_words(PyObject* seq) {
  if (PyUnicode_Check(seq)) argv_type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(seq))
    argv_type_error(std::string("'") + type_name(seq) + "' object cannot be converted to 'Sequence'");
  Ref list = Ref::check(PySequence_List(seq));
  const Py_ssize_t n = PyList_Size(list.get());
  std::vector<std::string> words;
  words.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(list.get(), i);  // borrowed
    if (!PyUnicode_Check(item))
      argv_type_error(std::string("'") + type_name(item) + "' object cannot be converted to 'PyString'");
    Ref bytes = Ref::check(PyUnicode_EncodeFSDefault(item));
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) throw PyErrorAlreadySet();
    words.emplace_back(data, static_cast<std::size_t>(size));
  }
  return words;
}

std::vector<std::string> sys_argv_words() {
  Ref sys = Ref::check(PyImport_ImportModule("sys"));
  Ref argv = Ref::check(PyObject_GetAttrString(sys.get(), "argv"));
  try {
    return argv_words(argv.get());
  } catch (const PyErrorAlreadySet&) {
    PyErr_Clear();  // a list that does not convert is just the program name
    return {"lumra"};
  }
}

}  // namespace

PyObject* run_main(PyObject* args, PyObject* kwargs, const cli::Runners& runners) {
  static const char* kKeywords[] = {"argv", nullptr};
  PyObject* argv_arg = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:main", const_cast<char**>(kKeywords), &argv_arg)) return nullptr;
  std::vector<std::string> argv = argv_arg == Py_None ? sys_argv_words() : argv_words(argv_arg);
  if (argv.empty()) argv.emplace_back("lumra");
  cli::install_log_sink_once(cli::LogSettings::from_environment());
  int code = 0;
  {
    ReleaseGil unlocked;
    code = cli::run_command_line(argv, runners);
  }
  return PyLong_FromLong(code);
}

PyObject* main_function(PyObject*, PyObject* args, PyObject* kwargs) {
  static const cli::Runners runners = cli::default_runners();
  return run_main(args, kwargs, runners);
}

}  // namespace lumra::py
