// The module code driven from an embedded interpreter: error conversion, the
// function adder with its docstring convention, and the entry point's
// one-module, one-interpreter rules.
#include <Python.h>
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "audio/errors.h"
#include "base/error.h"
#include "python/errors.h"
#include "python/module.h"
#include "python/ref.h"
#include "python/registry.h"

namespace lumra::test {

using namespace lumra::py;

namespace {

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override {
    // Py_InitializeEx(0) skips installing signal handlers; the check keeps a second SetUp from
    // initializing again.
    if (!Py_IsInitialized()) Py_InitializeEx(0);
  }
  // The interpreter lives until the process ends: the module's cells keep
  // references for the life of the process.
};
// gtest takes ownership of the environment and runs its SetUp before the first test.
const auto* const kInterpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

// Returns a marker string instead of failing when str() raises or its result is not valid UTF-8.
std::string str(PyObject* o) {
  Ref s = Ref::steal(PyObject_Str(o));
  if (!s) return "<str failed>";
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n);
  return p ? std::string(p, static_cast<std::size_t>(n)) : "<utf8 failed>";
}

// Takes the pending Python error: its type and its single argument.
struct Raised {
  Ref type;
  Ref value;
};
Raised take_error() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // PyErr_Fetch takes ownership of the pending error and clears it, so later calls start with no
  // error set.
  PyErr_Fetch(&type, &value, &tb);
  // Normalizing turns the raw value into an exception instance, so its args attribute can be read;
  // the traceback is then dropped.
  PyErr_NormalizeException(&type, &value, &tb);
  Py_XDECREF(tb);
  return {Ref::steal(type), Ref::steal(value)};
}

// Checks that `value` is LumraError with exactly one str argument `text`.
void expect_lumra_error(const Raised& r, const std::string& text) {
  // With no error pending both refs are empty and this assertion fails.
  ASSERT_TRUE(r.type);
  EXPECT_EQ(r.type.get(), lumra_error_type());
  Ref args = Ref::steal(PyObject_GetAttrString(r.value.get(), "args"));
  ASSERT_TRUE(args && PyTuple_Check(args.get()));
  ASSERT_EQ(PyTuple_Size(args.get()), 1);
  PyObject* arg = PyTuple_GetItem(args.get(), 0);
  ASSERT_TRUE(PyUnicode_Check(arg));
  EXPECT_EQ(str(arg), text);
  // Both the single argument and str() of the exception must equal the text, so no prefix or extra
  // arguments are added.
  EXPECT_EQ(str(r.value.get()), text);
}

// Each case's expected text: context joins the chain outer to inner with ": ", a fatal error and a
// plain std::exception keep their message, and an invalid byte is replaced.
TEST(PythonErrors, NativeFailuresBecomeLumraError) {
  const std::string os = "No such file or directory (os error 2)";
  const struct {
    const char* name;
    void (*fail)();
    std::string text;
  } cases[] = {
      {"typed chain with context",
       [] {
         throw base::Error::from_root(audio::AudioError::open("a.wav", "No such file or directory (os error 2)"))
             .add_context("reading audio for utterance u1");
       },
       "reading audio for utterance u1: failed to open audio file a.wav: " + os},
      {"fatal error", [] { base::index_out_of_bounds(3, 7); }, "index out of bounds: the len is 3 but the index is 7"},
      {"other exception", [] { throw std::runtime_error("plain"); }, "plain"},
      {"invalid UTF-8", [] { throw base::Error("bad \xff byte"); }, "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // guarded returns the lambda's result; on an exception it sets a Python error and returns
    // nullptr.
    PyObject* result = guarded([&]() -> PyObject* {
      c.fail();
      Py_RETURN_NONE;
    });
    EXPECT_EQ(result, nullptr);
    expect_lumra_error(take_error(), c.text);
  }
}

TEST(PythonErrors, MemoryAndPythonErrorsKeepTheirKind) {
  // std::bad_alloc becomes MemoryError, not LumraError.
  EXPECT_EQ(guarded([]() -> PyObject* { throw std::bad_alloc(); }), nullptr);
  Raised r = take_error();
  EXPECT_EQ(r.type.get(), PyExc_MemoryError);

  // PyErrorAlreadySet leaves the TypeError already set untouched.
  EXPECT_EQ(guarded([]() -> PyObject* {
              PyErr_SetString(PyExc_TypeError, "argument 'path': expected str");
              throw PyErrorAlreadySet();
            }),
            nullptr);
  r = take_error();
  EXPECT_EQ(r.type.get(), PyExc_TypeError);
  EXPECT_EQ(str(r.value.get()), "argument 'path': expected str");

  // A pending error built without the interpreter lock, raised later.
  PendingError pending("later");
  {
    // The error is built while the lock is released; from_current_exception must be called inside
    // the catch block so that there is a current exception to capture.
    ReleaseGil released;
    try {
      throw base::make_error("chunk {} failed", 4);
    } catch (...) {
      pending = PendingError::from_current_exception();
    }
  }
  // restore, run once the lock is held again, replaces the "later" text with the captured message.
  pending.restore();
  expect_lumra_error(take_error(), "chunk 4 failed");

  // into_py_err turns a base::Error straight into a pending error; the added context comes first
  // in the text.
  into_py_err(base::Error("inner").add_context("cannot import m.zip")).restore();
  expect_lumra_error(take_error(), "cannot import m.zip: inner");
}

// The header is the name and parameters, then a "--" line and a blank line, then the body, the
// layout from which Python reads a function's text signature.
constexpr char kProbeDoc[] = "probe(path, out=None, *, cpu=False)\n--\n\nA function for tests.";
// The checks are constexpr: a missing separator, another name, or a bare header all fail.
static_assert(has_signature_header("probe", kProbeDoc));
static_assert(!has_signature_header("probe", "probe(path)\nA function without the separator."));
static_assert(!has_signature_header("probe", "other(path)\n--\n\n"));
static_assert(!has_signature_header("probe", "probe(path)"));

// Any positional argument triggers base::fatal, so the test can call the function both ways.
PyObject* probe(PyObject*, PyObject* args, PyObject*) {
  if (PyTuple_Size(args) > 0) base::fatal("DiagGmm::compute_gconsts: NaN at component {}", 2);
  Py_RETURN_NONE;
}

TEST(PythonModule, FunctionsFollowTheDocstringConvention) {
  // Static because the function object built from the PyMethodDef keeps a pointer to it.
  static PyMethodDef def = function_def<&probe>("probe", kProbeDoc);
  Ref module = Ref::steal(PyModule_New("lumra.probe"));
  ASSERT_TRUE(module);
  // add_function returns 0 on success.
  ASSERT_EQ(add_function(module.get(), &def), 0);
  Ref fn = Ref::steal(PyObject_GetAttrString(module.get(), "probe"));
  ASSERT_TRUE(fn);

  Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
  ASSERT_TRUE(inspect);
  Ref sig = Ref::steal(PyObject_CallMethod(inspect.get(), "signature", "O", fn.get()));
  // The comma expression prints the Python error before the failure message is streamed.
  ASSERT_TRUE(sig) << (PyErr_Print(), "signature failed");
  // inspect reads the signature from the header, so the keyword-only marker and defaults survive.
  EXPECT_EQ(str(sig.get()), "(path, out=None, *, cpu=False)");
  Ref mod_name = Ref::steal(PyObject_GetAttrString(fn.get(), "__module__"));
  // __module__ is the name of the module the function was added to.
  EXPECT_EQ(str(mod_name.get()), "lumra.probe");
  Ref doc = Ref::steal(PyObject_GetAttrString(fn.get(), "__doc__"));
  // The header and separator are stripped, leaving only the body as the docstring.
  EXPECT_EQ(str(doc.get()), "A function for tests.");

  // A fatal error inside the call ends the call, not the process.
  Ref ok = Ref::steal(PyObject_CallNoArgs(fn.get()));
  EXPECT_EQ(ok.get(), Py_None);
  Ref args = Ref::steal(Py_BuildValue("(i)", 1));
  // With one argument the fatal error surfaces as a null result and a LumraError, and the process
  // keeps running.
  EXPECT_EQ(PyObject_Call(fn.get(), args.get(), nullptr), nullptr);
  expect_lumra_error(take_error(), "DiagGmm::compute_gconsts: NaN at component 2");
}

// One test, because the order matters: the first entry-point call records this
// interpreter, then a sub-interpreter is refused and this one keeps working.
TEST(PythonModule, OneModuleObjectAndOneInterpreter) {
  Ref first = Ref::steal(PyInit__lumra());
  ASSERT_TRUE(first) << (PyErr_Print(), "init failed");
  Ref second = Ref::steal(PyInit__lumra());
  // A second entry-point call returns the same module object, not a new one.
  EXPECT_EQ(first.get(), second.get());

  Ref version = Ref::steal(PyObject_GetAttrString(first.get(), "__version__"));
  EXPECT_EQ(str(version.get()), "0.5.1");
  Ref error = Ref::steal(PyObject_GetAttrString(first.get(), "LumraError"));
  EXPECT_EQ(error.get(), lumra_error_type());
  EXPECT_EQ(PyObject_IsSubclass(error.get(), PyExc_Exception), 1);
  Ref qualified = Ref::steal(PyObject_GetAttrString(error.get(), "__module__"));
  // The exception class reports lumra._lumra as its module.
  EXPECT_EQ(str(qualified.get()), "lumra._lumra");

  PyThreadState* main_state = PyThreadState_Get();
  // Py_NewInterpreter makes the new sub-interpreter's thread state current, so the next call runs
  // inside it.
  PyThreadState* sub = Py_NewInterpreter();
  ASSERT_NE(sub, nullptr);
  PyObject* refused = PyInit__lumra();
  EXPECT_EQ(refused, nullptr);
  Raised r = take_error();
  EXPECT_EQ(r.type.get(), PyExc_ImportError);
  EXPECT_NE(str(r.value.get()).find("sub-interpreters"), std::string::npos);
  // The error objects belong to the sub-interpreter and are released before it ends.
  r = {};
  Py_EndInterpreter(sub);
  // Py_EndInterpreter leaves no current thread state, so the main state is swapped back in before
  // more Python calls.
  PyThreadState_Swap(main_state);

  Ref again = Ref::steal(PyInit__lumra());
  // The refusal did not disturb the recorded interpreter, which still gets the first module.
  EXPECT_EQ(again.get(), first.get());
}

}  // namespace
}  // namespace lumra::test
