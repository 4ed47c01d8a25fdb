// The `Alignment` class: one aligned utterance, with its TextGrid, and the
// methods `to_textgrid`, `textgrid` and `plot`. All of them keep the
// interpreter lock: writing one TextGrid is short, and `plot` runs Python code.
#include <fmt/format.h>

#include "python/classes.h"
#include "python/errors.h"
#include "python/once_cell.h"
#include "python/paths.h"
#include "python/registry.h"

namespace lumra::py {
namespace {

constexpr char kAlignmentDoc[] = "A finished alignment of one utterance.";
// The "name($self, ...)\n--\n\n" prefix is CPython's signature convention, which inspect reads as
// the text signature.
constexpr char kToTextgridDoc[] =
    "to_textgrid($self, path)\n--\n\nWrite the alignment as a Praat TextGrid (long format).";
constexpr char kTextgridDoc[] = "textgrid($self)\n--\n\nThe TextGrid text, exactly as `to_textgrid` would write it.";
constexpr char kPlotDoc[] =
    "plot($self, audio, sample_rate=None, **kwargs)\n--\n\nPlot the alignment over `audio`; see `lumra.plot.plot`.";

// new_word builds new objects on every access, so editing the returned list leaves the record
// unchanged.
PyObject* get_words(PyObject* self, void*) noexcept {
  return guarded([&] {
    const AlignmentRecord& r = alignment_record(self);
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(r.words.size())));
    for (std::size_t i = 0; i < r.words.size(); ++i)
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), new_word(r.words[i]).release());
    return list.release();
  });
}
PyObject* get_phones(PyObject* self, void*) noexcept {
  return guarded([&] { return classes::py_phone_list(alignment_record(self).phones).release(); });
}
// Duration is passed as a Python float; repr rounds it through fixed3.
PyObject* get_duration(PyObject* self, void*) noexcept {
  return guarded([&] { return classes::py_float(alignment_record(self).duration).release(); });
}

PyObject* repr(PyObject* self) noexcept {
  return guarded([&] {
    const AlignmentRecord& r = alignment_record(self);
    const std::string text = fmt::format("Alignment(words={}, phones={}, duration={})", r.words.size(), r.phones.size(),
                                         classes::fixed3(r.duration));
    return classes::py_str(text).release();
  });
}

// "O:to_textgrid" takes exactly one object, and the name after the colon appears in argument
// errors.
PyObject* to_textgrid(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"path", nullptr};
  PyObject* path_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:to_textgrid", const_cast<char**>(kwlist), &path_obj))
    return nullptr;
  // The instance is checked before the path, so a wrong `self` fails before the path is converted.
  const AlignmentRecord& r = alignment_record(self);
  const std::filesystem::path path = path_argument(path_obj, "path");
  r.textgrid.write(path);
  Py_RETURN_NONE;
}

PyObject* textgrid(PyObject* self, PyObject*) noexcept {
  // Uses the same record and writer text as to_textgrid, so the two outputs agree.
  return guarded([&] { return classes::py_str(io::write_textgrid_text(alignment_record(self).textgrid)).release(); });
}

// The TypeError is set first and then carried as PyErrorAlreadySet, so the error Python sees is
// this one.
[[noreturn]] void bind_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw PyErrorAlreadySet();
}

// Binding is done by hand so that every keyword other than audio and sample_rate can be forwarded
// to lumra.plot.plot unchanged.
PyObject* plot(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Binding: audio, then sample_rate, by position or keyword; other keywords
  // are passed on in their order.
  const Py_ssize_t n = PyTuple_Size(args);
  // For example plot(a, 16000, x) is refused here.
  if (n > 2) bind_error(fmt::format("plot() takes at most 2 positional arguments ({} given)", n));
  // PyTuple_GetItem returns borrowed references, which stay valid while `args` is alive.
  PyObject* slots[2] = {n > 0 ? PyTuple_GetItem(args, 0) : nullptr, n > 1 ? PyTuple_GetItem(args, 1) : nullptr};
  Ref extra;
  if (kwargs) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      int slot = -1;
      // A key that is not a str never matches a slot and is forwarded with the extra keywords.
      if (PyUnicode_Check(key)) {
        if (PyUnicode_CompareWithASCIIString(key, "audio") == 0) slot = 0;
        if (PyUnicode_CompareWithASCIIString(key, "sample_rate") == 0) slot = 1;
      }
      if (slot >= 0) {
        // A keyword for a slot already filled by position is refused, as Python does for ordinary
        // functions.
        if (slots[slot])
          bind_error(fmt::format("plot() got multiple values for argument '{}'", slot == 0 ? "audio" : "sample_rate"));
        slots[slot] = value;
        continue;
      }
      // The dict is created only when there is something to forward; a null `extra` makes
      // PyObject_Call receive no keywords.
      if (!extra) extra = Ref::check(PyDict_New());
      if (PyDict_SetItem(extra.get(), key, value) < 0) throw PyErrorAlreadySet();
    }
  }
  // Only audio is required; a missing sample_rate is passed on as None.
  if (!slots[0]) bind_error("plot() missing required argument 'audio' (pos 1)");
  alignment_record(self);  // the instance check

  // The module is imported on every call; Python's module cache makes repeats cheap.
  Ref module = Ref::check(PyImport_ImportModule("lumra.plot"));
  Ref fn = Ref::check(PyObject_GetAttrString(module.get(), "plot"));
  // PyTuple_Pack takes new references, so the tuple is (self, audio, sample_rate or None).
  Ref call_args = Ref::check(PyTuple_Pack(3, self, slots[0], slots[1] ? slots[1] : Py_None));
  // The result is returned as is: null with the Python error set when the plot function raises.
  return PyObject_Call(fn.get(), call_args.get(), extra.get());
}

PyMethodDef g_methods[] = {
    function_def<&to_textgrid>("to_textgrid", kToTextgridDoc),
    {"textgrid", reinterpret_cast<PyCFunction>(&textgrid), METH_NOARGS, kTextgridDoc},
    function_def<&plot>("plot", kPlotDoc),
    {nullptr, nullptr, 0, nullptr},
};

// Empty docstrings; the three attributes are read-only like AlignSummary's.
PyGetSetDef g_getset[] = {
    {"words", get_words, nullptr, "", nullptr},
    {"phones", get_phones, nullptr, "", nullptr},
    {"duration", get_duration, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(kAlignmentDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&classes::dealloc<AlignmentRecord>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr)},
    {Py_tp_getset, g_getset},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

PyType_Spec g_spec = {"lumra._lumra.Alignment", sizeof(classes::Instance<AlignmentRecord>), 0,
                      classes::kResultClassFlags, g_slots};

OnceCell g_type;

}  // namespace

// Made lazily on first use and shared after that.
PyObject* alignment_type() {
  return g_type.get_or_try_init([] { return classes::make_type(&g_spec); });
}

Ref new_alignment(AlignmentRecord record) { return classes::new_instance(alignment_type(), std::move(record)); }

const AlignmentRecord& alignment_record(PyObject* self) {
  return classes::record_of<AlignmentRecord>(self, alignment_type(), "Alignment");
}

}  // namespace lumra::py
