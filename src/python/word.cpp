// The `Word` class: one word interval with its phones.
#include <fmt/format.h>

#include "python/classes.h"
#include "python/errors.h"
#include "python/once_cell.h"

namespace lumra::py {
namespace {

constexpr char kWordDoc[] = "One word interval, with the phones that fall inside it.";

PyObject* get_label(PyObject* self, void*) noexcept {
  // Each access builds a new Python object from the stored record; nothing is cached on the
  // instance.
  return guarded([&] { return classes::py_str(word_record(self).label).release(); });
}
PyObject* get_start(PyObject* self, void*) noexcept {
  return guarded([&] { return classes::py_float(word_record(self).start).release(); });
}
PyObject* get_end(PyObject* self, void*) noexcept {
  return guarded([&] { return classes::py_float(word_record(self).end).release(); });
}
PyObject* get_phones(PyObject* self, void*) noexcept {
  return guarded([&] { return classes::py_phone_list(word_record(self).phones).release(); });
}

PyObject* repr(PyObject* self) noexcept {
  return guarded([&] {
    const WordRecord& r = word_record(self);
    // The repr shows how many phones the word has, not the phones themselves; the label goes
    // through quote_label and the times through fixed3.
    const std::string text = fmt::format("Word(label={}, start={}, end={}, phones={})", quote_label(r.label),
                                         classes::fixed3(r.start), classes::fixed3(r.end), r.phones.size());
    return classes::py_str(text).release();
  });
}

// Every entry has a null setter, so all four attributes are read-only. The all-null entry ends the
// table, as Python requires.
PyGetSetDef g_getset[] = {
    {"label", get_label, nullptr, "", nullptr},    {"start", get_start, nullptr, "", nullptr},
    {"end", get_end, nullptr, "", nullptr},        {"phones", get_phones, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The {0, nullptr} entry ends the slot list, and dealloc<WordRecord> destroys the record stored in
// the instance.
PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(kWordDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&classes::dealloc<WordRecord>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr)},
    {Py_tp_getset, g_getset},
    {0, nullptr},
};

// The instance size is sizeof(Instance<WordRecord>) with an item size of 0, so each Word holds one
// WordRecord inline.
PyType_Spec g_spec = {"lumra._lumra.Word", sizeof(classes::Instance<WordRecord>), 0, classes::kResultClassFlags,
                      g_slots};

OnceCell g_type;

}  // namespace

PyObject* word_type() {
  // The type is created from g_spec on first use and kept in g_type; later calls return the same
  // type object.
  return g_type.get_or_try_init([] { return classes::make_type(&g_spec); });
}

Ref new_word(WordRecord record) { return classes::new_instance(word_type(), std::move(record)); }

// The record is read through record_of with word_type() and the name "Word".
const WordRecord& word_record(PyObject* self) { return classes::record_of<WordRecord>(self, word_type(), "Word"); }

}  // namespace lumra::py
