// The progress bridge: dicts built from updates on pipeline threads, errors of
// the callable reported as unraisable, and the callable's reference released
// only with the interpreter lock held.
#include "python/progress_bridge.h"

#include <Python.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "python/gil.h"
#include "python/ref.h"

namespace lumra::test {
namespace {

using namespace lumra::py;

// Like the audio tests' helper, but without numpy.
Ref eval(const std::string& expr) {
  Ref globals = Ref::steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  PyObject* builtin_eval = PyDict_GetItemString(PyEval_GetBuiltins(), "eval");
  Ref r = Ref::steal(PyObject_CallFunction(builtin_eval, "sOO", expr.c_str(), globals.get(), globals.get()));
  if (!r) PyErr_Print();
  return r;
}

std::string str(PyObject* o) {
  Ref s = Ref::steal(PyObject_Str(o));
  Py_ssize_t n = 0;
  const char* p = s ? PyUnicode_AsUTF8AndSize(s.get(), &n) : nullptr;
  return p ? std::string(p, static_cast<std::size_t>(n)) : "<error>";
}

// Runs `f` on `threads` new threads while this thread lets go of the lock.
template <class F>
void on_threads(int threads, F f) {
  // The lock is released so the new threads can take it to call Python; while this thread held it
  // and joined, they would wait forever.
  ReleaseGil released;
  std::vector<std::thread> pool;
  // Each thread gets its own copy of f.
  for (int t = 0; t < threads; ++t) pool.emplace_back(f);
  for (auto& t : pool) t.join();
}

// Installs a sys.unraisablehook that appends the exception type names to a list.
class UnraisableCollector {
 public:
  UnraisableCollector() {
    seen_ = Ref::steal(PyList_New(0));
    // The outer lambda binds the list, and each report appends the exception type's name and
    // args.object.
    Ref make = eval("lambda seen: lambda args: seen.append((args.exc_type.__name__, args.object))");
    Ref hook = Ref::steal(PyObject_CallFunctionObjArgs(make.get(), seen_.get(), nullptr));
    Ref sys = Ref::steal(PyImport_ImportModule("sys"));
    // The previous hook is saved so the destructor can put it back and later tests see the normal
    // hook.
    old_ = Ref::steal(PyObject_GetAttrString(sys.get(), "unraisablehook"));
    PyObject_SetAttrString(sys.get(), "unraisablehook", hook.get());
  }
  ~UnraisableCollector() {
    Ref sys = Ref::steal(PyImport_ImportModule("sys"));
    PyObject_SetAttrString(sys.get(), "unraisablehook", old_.get());
  }
  std::string text() const { return str(seen_.get()); }

 private:
  Ref seen_, old_;
};

// Elapsed 1500 ms shows up as 1.5 in the dict; eta is left unset.
console::ProgressUpdate sample_update() {
  console::ProgressUpdate u;
  u.done = 12;
  u.total = 40;
  u.fraction = 0.25;
  u.elapsed = std::chrono::milliseconds(1500);
  u.stage = "Monophone";
  u.step = "align 12/40 \xc2\xb7 iter 2";
  u.mismatches = 1;
  return u;
}

TEST(PythonProgressBridge, DictKeysInOrderFromPipelineThreads) {
  Ref calls = Ref::steal(PyList_New(0));
  Ref append = Ref::steal(PyObject_GetAttrString(calls.get(), "append"));
  auto bridge = std::make_shared<ProgressBridge>(append.get());

  console::ProgressUpdate with_eta = sample_update();
  // 2,000,000,001 ns must arrive as 2.000000001, so the conversion keeps nanoseconds.
  with_eta.eta = std::chrono::nanoseconds(2'000'000'001);
  with_eta.finished = true;
  // Each update comes from a thread not holding the lock, so the bridge must take it itself.
  on_threads(1, [&] { (*bridge)(sample_update()); });
  on_threads(1, [&] { (*bridge)(with_eta); });
  ASSERT_EQ(PyList_Size(calls.get()), 2);
  PyObject* first = PyList_GetItem(calls.get(), 0);
  PyObject* second = PyList_GetItem(calls.get(), 1);
  // Each call gets a fresh dict.
  EXPECT_NE(first, second);
  Ref keys = Ref::steal(PySequence_List(first));
  // Keys come in a fixed order; an unset eta is None, and finished and failed default to False.
  EXPECT_EQ(str(keys.get()),
            "['done', 'total', 'fraction', 'elapsed', 'eta', 'stage', 'step', 'mismatches', 'finished', 'failed']");
  EXPECT_EQ(str(first),
            "{'done': 12, 'total': 40, 'fraction': 0.25, 'elapsed': 1.5, 'eta': None, 'stage': 'Monophone', "
            "'step': 'align 12/40 \xc2\xb7 iter 2', 'mismatches': 1, 'finished': False, 'failed': False}");
  EXPECT_EQ(str(PyDict_GetItemString(second, "eta")), "2.000000001");
  EXPECT_EQ(PyDict_GetItemString(second, "finished"), Py_True);

  // Many threads at once: every call arrives.
  on_threads(4, [&] {
    for (int i = 0; i < 50; ++i) (*bridge)(sample_update());
  });
  // Two earlier calls plus 4 threads of 50 calls each give 202.
  EXPECT_EQ(PyList_Size(calls.get()), 202);
}

TEST(PythonProgressBridge, ErrorsOfTheCallableAreUnraisable) {
  UnraisableCollector collector;
  Ref not_callable = Ref::steal(PyLong_FromLong(5));
  Ref raises = eval("lambda d: 1 / 0");
  Ref interrupt = eval("lambda d: (_ for _ in ()).throw(KeyboardInterrupt())");
  // A non-callable gives TypeError, a raising callable ZeroDivisionError, and KeyboardInterrupt is
  // reported too rather than propagated. Each object is called twice from a thread and once here,
  // giving three entries each, nine in all, with object None.
  for (PyObject* object : {not_callable.get(), raises.get(), interrupt.get()}) {
    ProgressBridge bridge(object);
    on_threads(1, [&] {
      bridge(sample_update());
      bridge(sample_update());
    });
    bridge(sample_update());  // from a thread that holds the lock
    // Nothing stays pending on the calling thread, even though it held the lock during the call.
    EXPECT_FALSE(PyErr_Occurred());
  }
  EXPECT_EQ(collector.text(),
            "[('TypeError', None), ('TypeError', None), ('TypeError', None), "
            "('ZeroDivisionError', None), ('ZeroDivisionError', None), ('ZeroDivisionError', None), "
            "('KeyboardInterrupt', None), ('KeyboardInterrupt', None), ('KeyboardInterrupt', None)]");
}

TEST(PythonProgressBridge, TheLastHolderWithoutTheLockDefersTheRelease) {
  Ref object = eval("lambda d: None");
  const Py_ssize_t before = Py_REFCNT(object.get());
  auto bridge = std::make_shared<ProgressBridge>(object.get());
  // The bridge holds one reference to the callable.
  EXPECT_EQ(Py_REFCNT(object.get()), before + 1);
  on_threads(1, [&] { bridge.reset(); });
  EXPECT_EQ(Py_REFCNT(object.get()), before + 1);  // queued, not dropped without the lock
  { HoldingGil holding; }
  EXPECT_EQ(Py_REFCNT(object.get()), before);

  // Released with the lock held through this layer: at once.
  bridge = std::make_shared<ProgressBridge>(object.get());
  {
    HoldingGil holding;
    // With the lock held through HoldingGil, the last reset drops the reference at once.
    bridge.reset();
    EXPECT_EQ(Py_REFCNT(object.get()), before);
  }
}

TEST(PythonProgressBridge, ReporterCallsReachPython) {
  Ref calls = Ref::steal(PyList_New(0));
  Ref append = Ref::steal(PyObject_GetAttrString(calls.get(), "append"));
  {
    // Quiet and no terminal keep the reporter from printing; it only forwards to the callback.
    const console::ProgressReporter reporter(console::ProgressOptions{.quiet = true, .no_terminal = true});
    reporter.set_callback(std::make_shared<ProgressBridge>(append.get()));
    // start_stage and finish each produce one call, two in all, made from a thread without the
    // lock.
    on_threads(1, [&] {
      reporter.start_stage("mono", "monophone");
      reporter.finish(console::RunOutcome::Failed);
    });
  }
  // The reporter is destroyed at the closing brace, so both calls are counted here.
  ASSERT_EQ(PyList_Size(calls.get()), 2);
  PyObject* last = PyList_GetItem(calls.get(), 1);
  EXPECT_EQ(PyDict_GetItemString(last, "finished"), Py_True);
  EXPECT_EQ(PyDict_GetItemString(last, "failed"), Py_True);
  // A failed finish reports finished and failed as True and no eta.
  EXPECT_EQ(PyDict_GetItemString(last, "eta"), Py_None);
}

}  // namespace
}  // namespace lumra::test
