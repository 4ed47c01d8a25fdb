// The `AlignSummary` class: what aligning a corpus directory did.
#include <fmt/format.h>

#include "python/classes.h"
#include "python/errors.h"
#include "python/once_cell.h"

namespace lumra::py {
namespace {

// The type's docstring, installed through the Py_tp_doc slot.
constexpr char kSummaryDoc[] = "What `Model.align_corpus` did.";

// Each getter builds a fresh Python object from the stored record on every access, so changing the
// returned object never changes the summary.
PyObject* get_utterances(PyObject* self, void*) noexcept {
  return guarded([&] { return classes::py_int(summary_record(self).utterances).release(); });
}
PyObject* get_aligned(PyObject* self, void*) noexcept {
  return guarded([&] { return classes::py_int(summary_record(self).aligned).release(); });
}
PyObject* get_failed(PyObject* self, void*) noexcept {
  return guarded([&] {
    const SummaryRecord& r = summary_record(self);
    // The list is created at full length and each index is filled once; PyList_SetItem steals the
    // reference, which is why release() is used.
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(r.failed.size())));
    for (std::size_t i = 0; i < r.failed.size(); ++i)
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), classes::py_str(r.failed[i]).release());
    return list.release();
  });
}
PyObject* get_oov_words(PyObject* self, void*) noexcept {
  return guarded([&] {
    const SummaryRecord& r = summary_record(self);
    Ref dict = Ref::check(PyDict_New());
    // Unlike PyList_SetItem, PyDict_SetItem takes its own references, so `key` and `value` drop
    // theirs at the end of each iteration.
    for (const auto& [word, count] : r.oov_words) {
      Ref key = classes::py_str(word);
      Ref value = classes::py_int(count);
      // A negative result means Python has already set the error, which PyErrorAlreadySet carries
      // out.
      if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw PyErrorAlreadySet();
    }
    return dict.release();
  });
}

// Failed ids and OOV words appear only as counts, e.g. failed=3, oov_words=2.
PyObject* repr(PyObject* self) noexcept {
  return guarded([&] {
    const SummaryRecord& r = summary_record(self);
    const std::string text = fmt::format("AlignSummary(utterances={}, aligned={}, failed={}, oov_words={})",
                                         r.utterances, r.aligned, r.failed.size(), r.oov_words.size());
    return classes::py_str(text).release();
  });
}

// Every setter is null, so assigning any of these attributes raises AttributeError; the all-null
// entry ends the array.
PyGetSetDef g_getset[] = {
    {"utterances", get_utterances, nullptr, "Utterances found in the corpus.", nullptr},
    {"aligned", get_aligned, nullptr, "How many produced a TextGrid.", nullptr},
    {"failed", get_failed, nullptr, "Ids of the utterances that failed to align.", nullptr},
    {"oov_words", get_oov_words, nullptr, "Out-of-vocabulary word -> number of occurrences.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(kSummaryDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&classes::dealloc<SummaryRecord>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr)},
    {Py_tp_getset, g_getset},
    {0, nullptr},
};

// The instance size covers the Instance wrapper around the record; the item size is 0, since
// instances have no variable part.
PyType_Spec g_spec = {"lumra._lumra.AlignSummary", sizeof(classes::Instance<SummaryRecord>), 0,
                      classes::kResultClassFlags, g_slots};

// Holds the heap type once it has been created.
OnceCell g_type;

}  // namespace

// The type is made on first use, and later calls return the same object.
PyObject* align_summary_type() {
  return g_type.get_or_try_init([] { return classes::make_type(&g_spec); });
}

// The record is moved into the new instance.
Ref new_align_summary(SummaryRecord record) { return classes::new_instance(align_summary_type(), std::move(record)); }

// Passes the expected type and name to record_of; the returned reference lives as long as `self`.
const SummaryRecord& summary_record(PyObject* self) {
  return classes::record_of<SummaryRecord>(self, align_summary_type(), "AlignSummary");
}

}  // namespace lumra::py
