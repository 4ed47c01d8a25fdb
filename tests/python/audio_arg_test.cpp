// The audio argument read through the buffer protocol: which buffers are read
// in place, and the sample values of every accepted layout.
#include "python/audio_arg.h"

#include <Python.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "python/ref.h"

namespace lumra::test {
namespace {

using namespace lumra::py;

// Evaluates a Python expression with numpy imported as np.
Ref eval(const std::string& expr) {
  // Each call gets its own globals dict, so names bound by one expression never reach the next.
  Ref globals = Ref::steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  Ref np = Ref::steal(PyImport_ImportModule("numpy"));
  // If numpy cannot be imported, the error is printed and an empty Ref comes back, which the
  // callers' ASSERT_TRUE turns into a test failure.
  if (!np) {
    PyErr_Print();
    return Ref();
  }
  PyDict_SetItemString(globals.get(), "np", np.get());
  // The standard array module is exposed too, for the array.array case; its import result is not
  // checked.
  Ref array_module = Ref::steal(PyImport_ImportModule("array"));
  PyDict_SetItemString(globals.get(), "array", array_module.get());
  // The limited API has no PyRun_*: the builtin eval does the same.
  PyObject* builtin_eval = PyDict_GetItemString(PyEval_GetBuiltins(), "eval");
  // The format "sOO" passes the expression as a str and the same dict as both globals and locals.
  Ref r = Ref::steal(PyObject_CallFunction(builtin_eval, "sOO", expr.c_str(), globals.get(), globals.get()));
  if (!r) PyErr_Print();
  return r;
}

// Copies the samples into a vector so whole sequences compare with EXPECT_EQ; std::get throws
// std::bad_variant_access if the argument came back as a path.
std::vector<float> values(const AudioArg& arg) {
  const auto& s = std::get<AudioSamples>(arg);
  return {s.samples().begin(), s.samples().end()};
}

TEST(PythonAudioArg, ContiguousMonoFloat32IsReadInPlace) {
  Ref array = eval("np.array([0.5, -0.25, 0.125], dtype=np.float32)");
  ASSERT_TRUE(array);
  AudioArg arg = extract_audio(array.get(), 16000);
  const auto& s = std::get<AudioSamples>(arg);
  // borrowed() reports that no copy was made: a contiguous one-dimensional float32 array is taken
  // as it is.
  EXPECT_TRUE(s.borrowed());
  EXPECT_EQ(s.sample_rate(), 16000u);
  EXPECT_EQ(values(arg), (std::vector<float>{0.5f, -0.25f, 0.125f}));
  // The samples point into the array's own memory.
  Ref address = Ref::steal(PyObject_GetAttrString(array.get(), "ctypes"));
  Ref data = Ref::steal(PyObject_GetAttrString(address.get(), "data"));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s.samples().data()), PyLong_AsUnsignedLongLong(data.get()));
  // While the argument lives the array cannot be resized under it.
  Ref resized = Ref::steal(PyObject_CallMethod(array.get(), "resize", "(i)", 10));
  EXPECT_FALSE(resized);
  PyErr_Clear();
}

TEST(PythonAudioArg, OtherLayoutsAreConverted) {
  // The int16 scale 1/32768: -32768 maps to -1.0, 16384 to 0.5 and 32767 to 32767/32768, just
  // under 1.0.
  const float n32 = 1.0f / 32768.0f;
  // Expected layouts. Two channels are averaged per frame: rows [1,0],[0.5,0.25] give 0.5 and
  // 0.375, and a (2, frames) array averages its columns, giving (1+0)/2, (0.5+0.25)/2 and (0+1)/2.
  // A single channel of either orientation and a memoryview of float32 stay borrowed. Fortran
  // order, strides, reversal, big-endian and other dtypes are copied. int16 (numpy or array 'h')
  // is scaled, int32 and bytes are not, and a list converts each item, True to 1.0.
  const struct {
    const char* expr;
    std::vector<float> want;
    bool borrowed;
  } cases[] = {
      {"np.array([0.1, -2.5], dtype=np.float64)", {0.1f, -2.5f}, false},
      {"np.array([-32768, 0, 16384, 32767], dtype=np.int16)", {-1.0f, 0.0f, 0.5f, 32767 * n32}, false},
      {"np.array([[1.0, 0.0], [0.5, 0.25]], dtype=np.float32)", {0.5f, 0.375f}, false},                  // (frames, 2)
      {"np.array([[1.0, 0.5, 0.0], [0.0, 0.25, 1.0]], dtype=np.float32)", {0.5f, 0.375f, 0.5f}, false},  // (2, frames)
      {"np.array([[1.0], [2.0]], dtype=np.float32)", {1.0f, 2.0f}, true},                                // (frames, 1)
      {"np.array([[1.0, 2.0, 3.0]], dtype=np.float32)", {1.0f, 2.0f, 3.0f}, true},                       // (1, frames)
      {"np.asfortranarray(np.array([[1.0, 0.0], [0.5, 0.25]], dtype=np.float32))", {0.5f, 0.375f}, false},
      {"np.arange(6, dtype=np.float32)[::2]", {0.0f, 2.0f, 4.0f}, false},
      {"np.arange(3, dtype=np.float32)[::-1]", {2.0f, 1.0f, 0.0f}, false},
      {"np.array([1.5, 2.0], dtype='>f4')", {1.5f, 2.0f}, false},   // item by item
      {"np.array([3, -7], dtype=np.int32)", {3.0f, -7.0f}, false},  // item by item, unscaled
      {"array.array('h', [16384])", {0.5f}, false},
      {"memoryview(np.array([0.25], dtype=np.float32))", {0.25f}, true},
      {"[0, 1.5, True]", {0.0f, 1.5f, 1.0f}, false},
      {"b'\\x01\\x02'", {1.0f, 2.0f}, false},
      {"np.zeros(0, dtype=np.float32)", {}, true},
  };
  // SCOPED_TRACE puts the expression into any failure message, so a failing case can be told
  // apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    Ref object = eval(c.expr);
    ASSERT_TRUE(object);
    AudioArg arg = extract_audio(object.get(), 8000);
    EXPECT_EQ(values(arg), c.want);
    // A case that should be read in place but was copied, or the reverse, fails here even when the
    // values match.
    EXPECT_EQ(std::get<AudioSamples>(arg).borrowed(), c.borrowed);
  }
}

TEST(PythonAudioArg, Float64RoundsToTheNearestFloat32) {
  // 1e-40 lies below the normal float32 range, and the last value is the largest finite float32,
  // so it converts exactly.
  Ref array = eval("np.array([0.1, 1/3, 1e-40, 3.4028234663852886e38], dtype=np.float64)");
  ASSERT_TRUE(array);
  const std::vector<float> got = values(extract_audio(array.get(), 8000));
  // Each expected value is the C++ float conversion of the same double, so the test asks for
  // round-to-nearest, not truncation.
  EXPECT_EQ(got, (std::vector<float>{0.1f, 1.0f / 3.0f, static_cast<float>(1e-40), 3.4028235e38f}));
}

TEST(PythonAudioArg, PathsKeepTheirText) {
  // The space in the name checks that the path's text is taken unchanged.
  Ref path = eval("__import__('pathlib').Path('dir/a b.wav')");
  // No sample rate is passed for a path argument.
  AudioArg arg = extract_audio(path.get(), std::nullopt);
  EXPECT_EQ(std::get<AudioPath>(arg).path, "dir/a b.wav");
}

}  // namespace
}  // namespace lumra::test
