// Ctrl-C pressed before `train` starts: the pending KeyboardInterrupt is raised
// and nothing is scanned or trained.
#include <Python.h>
#include <gtest/gtest.h>

#include "python/errors.h"
#include "python/module.h"
#include "python/ref.h"

namespace lumra::test {
namespace {

using namespace lumra::py;

TEST(PythonTrain, PendingInterruptStopsTrainBeforeTheScan) {
  Ref module = Ref::steal(PyInit__lumra());
  ASSERT_TRUE(module);
  Ref train = Ref::steal(PyObject_GetAttrString(module.get(), "train"));
  ASSERT_TRUE(train);
  Ref signal = Ref::steal(PyImport_ImportModule("signal"));
  Ref handler = Ref::steal(PyObject_GetAttrString(signal.get(), "default_int_handler"));
  Ref old = Ref::steal(PyObject_CallMethod(signal.get(), "signal", "iO", 2, handler.get()));
  ASSERT_TRUE(old);

  Ref args = Ref::steal(Py_BuildValue("(s)", "/nonexistent/corpus"));
  // Without an interrupt the missing corpus is the error.
  EXPECT_EQ(PyObject_Call(train.get(), args.get(), nullptr), nullptr);
  EXPECT_TRUE(PyErr_ExceptionMatches(lumra_error_type()));
  PyErr_Clear();

  PyErr_SetInterrupt();
  EXPECT_EQ(PyObject_Call(train.get(), args.get(), nullptr), nullptr);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_KeyboardInterrupt));
  PyErr_Clear();

  Ref restored = Ref::steal(PyObject_CallMethod(signal.get(), "signal", "iO", 2, old.get()));
  EXPECT_TRUE(restored);
}

}  // namespace
}  // namespace lumra::test
