/*
 * Holds the module's class and function lists and the two helpers that add one entry each to a
 * module. The function definitions sit in static arrays because the built function objects keep
 * pointers to them; spans over those arrays are returned.
 */
#include "python/registry.h"

#include <array>

#include "python/classes.h"
#include "python/cli_main.h"
#include "python/import_mfa.h"
#include "python/ref.h"
#include "python/serve.h"
#include "python/test_hooks.h"
#include "python/train.h"

namespace lumra::py {

std::span<const ClassEntry> module_classes() {
  // In order: Model, Alignment, Phone, Word, AlignSummary.
  static const std::array<ClassEntry, 5> classes{{
      {"Model", &model_type},
      {"Alignment", &alignment_type},
      {"Phone", &phone_type},
      {"Word", &word_type},
      {"AlignSummary", &align_summary_type},
  }};
  return classes;
}

// When LUMRA_PYTHON_TEST_HOOKS is defined, two test-only functions follow `main`.
std::span<PyMethodDef> module_functions() {
  // In order: train, import_mfa, serve, main.
  static std::array functions{
      function_def<&train_function>("train", kTrainDoc),
      function_def<&import_mfa_function>("import_mfa", kImportMfaDoc),
      function_def<&serve>("serve", kServeDoc),
      function_def<&main_function>("main", kMainDoc),
#ifdef LUMRA_PYTHON_TEST_HOOKS
      function_def<&alignment_for_tests>("_alignment_for_tests", kAlignmentForTestsDoc),
      function_def<&summary_for_tests>("_summary_for_tests", kSummaryForTestsDoc),
#endif
  };
  return functions;
}

int add_class(PyObject* module, const ClassEntry& entry) {
  // Calling the entry's type function creates the type on first use; a null result means that
  // creation failed.
  PyObject* type = entry.type();
  if (!type) return -1;
  return PyModule_AddObjectRef(module, entry.name, type);
}

int add_function(PyObject* module, PyMethodDef* def) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  Ref fn = Ref::steal(PyCFunction_NewEx(def, module, module_name.get()));
  if (!fn) return -1;
  // PyModule_AddObjectRef takes its own reference, so the one in `fn` is dropped on return.
  return PyModule_AddObjectRef(module, def->ml_name, fn.get());
}

}  // namespace lumra::py
