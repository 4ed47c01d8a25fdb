#include "python/registry.h"

#include <array>

#include "python/cli_main.h"
#include "python/ref.h"

namespace lumra::py {

std::span<const ClassEntry> module_classes() {
  // In order: Model, Alignment, Phone, Word, AlignSummary.
  static const std::array<ClassEntry, 0> classes{};
  return classes;
}

std::span<PyMethodDef> module_functions() {
  // In order: train, import_mfa, serve, main; e.g.
  //   function_def<&train>("train", kTrainDoc),
  static std::array<PyMethodDef, 1> functions{
      function_def<&main_function>("main", kMainDoc),
  };
  return functions;
}

int add_class(PyObject* module, const ClassEntry& entry) {
  PyObject* type = entry.type();
  if (!type) return -1;
  return PyModule_AddObjectRef(module, entry.name, type);
}

int add_function(PyObject* module, PyMethodDef* def) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  Ref fn = Ref::steal(PyCFunction_NewEx(def, module, module_name.get()));
  if (!fn) return -1;
  return PyModule_AddObjectRef(module, def->ml_name, fn.get());
}

}  // namespace lumra::py
