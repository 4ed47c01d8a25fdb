/*
 * Builds Alignment and AlignSummary result objects straight from Python arguments, so the module's
 * tests can check them without an alignment run. Each hook parses its keyword arguments, converts
 * them into the C++ record, and wraps the record in a new Python object.
 */
#include "python/test_hooks.h"

#include "io/textgrid.h"
#include "python/classes.h"
#include "python/convert.h"

namespace lumra::py {

PyObject* alignment_for_tests(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"textgrid_text", nullptr};
  PyObject* text = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_alignment_for_tests", const_cast<char**>(kwlist), &text))
    return nullptr;
  return new_alignment(alignment_from_textgrid(io::TextGrid::parse(to_text(text, "textgrid_text")))).release();
}

PyObject* summary_for_tests(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"utterances", "aligned", "failed", "oov_words", nullptr};
  PyObject *utterances = nullptr, *aligned = nullptr, *failed = nullptr, *oov = nullptr;
  // The format "OOO!O!" makes `failed` a list and `oov_words` a dict; PyArg raises TypeError
  // before any conversion if either type is wrong.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO!O!:_summary_for_tests", const_cast<char**>(kwlist), &utterances,
                                   &aligned, &PyList_Type, &failed, &PyDict_Type, &oov))
    return nullptr;
  SummaryRecord r;
  r.utterances = to_u64(utterances, "utterances");
  r.aligned = to_u64(aligned, "aligned");
  // PyList_GetItem borrows its item, so nothing here needs a decref.
  for (Py_ssize_t i = 0; i < PyList_Size(failed); ++i) r.failed.push_back(to_text(PyList_GetItem(failed, i), "failed"));
  PyObject *key = nullptr, *value = nullptr;
  // PyDict_Next walks the dict from position 0 and fills one oov_words entry per key.
  Py_ssize_t pos = 0;
  while (PyDict_Next(oov, &pos, &key, &value)) r.oov_words[to_text(key, "oov_words")] = to_u64(value, "oov_words");
  return new_align_summary(std::move(r)).release();
}

}  // namespace lumra::py
