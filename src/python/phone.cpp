// The `Phone` class: one phone interval.
#include <fmt/format.h>

#include "python/classes.h"
#include "python/errors.h"
#include "python/once_cell.h"

namespace lumra::py {
namespace {

constexpr char kPhoneDoc[] =
    "One phone interval, in seconds. The label is untagged (`AH_B` -> `AH`), matching\n"
    "what the TextGrid writer emits.";

// Each getter reads the record through `phone_record`, which checks `self` against the Phone type
// first. `guarded` turns a thrown error into a null return with a Python error set.
PyObject* get_label(PyObject* self, void*) noexcept {
  return guarded([&] { return classes::py_str(phone_record(self).label).release(); });
}
PyObject* get_start(PyObject* self, void*) noexcept {
  return guarded([&] { return classes::py_float(phone_record(self).start).release(); });
}
PyObject* get_end(PyObject* self, void*) noexcept {
  return guarded([&] { return classes::py_float(phone_record(self).end).release(); });
}

// The label goes through `quote_label` and both times through `fixed3`, so the repr is built from
// formatted text rather than from the raw doubles.
PyObject* repr(PyObject* self) noexcept {
  return guarded([&] {
    const PhoneRecord& r = phone_record(self);
    const std::string text = fmt::format("Phone(label={}, start={}, end={})", quote_label(r.label),
                                         classes::fixed3(r.start), classes::fixed3(r.end));
    return classes::py_str(text).release();
  });
}

// Every attribute has a null setter, so all of them are read-only, matching records that never
// change after creation.
PyGetSetDef g_getset[] = {
    {"label", get_label, nullptr, "", nullptr},
    {"start", get_start, nullptr, "", nullptr},
    {"end", get_end, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No constructor slot is listed; instances are made from C++ through `new_phone`.
PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(kPhoneDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&classes::dealloc<PhoneRecord>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr)},
    {Py_tp_getset, g_getset},
    {0, nullptr},
};

// The basic size reserves room for the record held by value inside the instance itself.
PyType_Spec g_spec = {"lumra._lumra.Phone", sizeof(classes::Instance<PhoneRecord>), 0, classes::kResultClassFlags,
                      g_slots};

// Created on first use by `phone_type` and kept for the rest of the process.
OnceCell g_type;

}  // namespace

// Borrowed. Null with a Python error set when creating the type fails, and a later call tries
// again.
PyObject* phone_type() {
  return g_type.get_or_try_init([] { return classes::make_type(&g_spec); });
}

Ref new_phone(PhoneRecord record) { return classes::new_instance(phone_type(), std::move(record)); }

const PhoneRecord& phone_record(PyObject* self) { return classes::record_of<PhoneRecord>(self, phone_type(), "Phone"); }

}  // namespace lumra::py
