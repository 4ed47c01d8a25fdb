// Functions for the module's own tests, compiled in only when the tests are
// built (LUMRA_PYTHON_TEST_HOOKS; never in a wheel). They make result objects
// that otherwise only come out of an alignment run:
//   _alignment_for_tests(textgrid_text) -> Alignment  (from a two-tier TextGrid)
//   _summary_for_tests(utterances, aligned, failed, oov_words) -> AlignSummary
#pragma once

#include <Python.h>

namespace lumra::py {

PyObject* alignment_for_tests(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* summary_for_tests(PyObject* self, PyObject* args, PyObject* kwargs);

inline constexpr char kAlignmentForTestsDoc[] =
    "_alignment_for_tests(textgrid_text)\n--\n\nAn Alignment made from the text of a TextGrid (tests only).";
inline constexpr char kSummaryForTestsDoc[] =
    "_summary_for_tests(utterances, aligned, failed, oov_words)\n--\n\nAn AlignSummary from its fields (tests only).";

}  // namespace lumra::py
