// The five classes of the module: type objects and instances.
//
// Every class is final (no Py_TPFLAGS_BASETYPE) and immutable: instances hold
// their record by value inside the object, have no __dict__ and no weak-reference
// slot, and every attribute is a read-only descriptor. Only `Model` can be
// constructed from Python; calling the other four raises the host's TypeError
// "cannot create 'lumra._lumra.{Name}' instances". No class defines comparison,
// hashing or str(), so equality is identity and str() is the repr.
//
// Type objects are created on first use and kept for the life of the process.
// Everything here runs with the interpreter lock held; failures throw
// PyErrorAlreadySet.
#pragma once

#include <Python.h>

#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "python/convert.h"
#include "python/records.h"
#include "python/ref.h"

namespace lumra::py {

// The type objects (borrowed), created on first use; null with a Python error
// set when the host cannot create one.
PyObject* model_type();
PyObject* alignment_type();
PyObject* phone_type();
PyObject* word_type();
PyObject* align_summary_type();

// New instances from finished records; the record is moved in.
Ref new_model(ModelRecord record);
Ref new_alignment(AlignmentRecord record);
Ref new_phone(PhoneRecord record);
Ref new_word(WordRecord record);
Ref new_align_summary(SummaryRecord record);

// The record of an instance, after checking that `self` is an instance of the
// class (or of a subclass): TypeError "'{type}' object cannot be cast as
// '{class}'" otherwise.
const ModelRecord& model_record(PyObject* self);
const AlignmentRecord& alignment_record(PyObject* self);
const PhoneRecord& phone_record(PyObject* self);
const WordRecord& word_record(PyObject* self);
const SummaryRecord& summary_record(PyObject* self);

// Building blocks of the class sources.
namespace classes {

template <class Record>
struct Instance {
  PyObject_HEAD Record record;
};

// Allocates an instance of `type` and moves `record` into it.
template <class Record>
Ref new_instance(PyObject* type, Record&& record) {
  if (!type) throw PyErrorAlreadySet();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  Ref self = Ref::check(alloc(reinterpret_cast<PyTypeObject*>(type), 0));
  new (&reinterpret_cast<Instance<Record>*>(self.get())->record) Record(std::move(record));
  return self;
}

// tp_dealloc of a class holding `Record`.
template <class Record>
void dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<Instance<Record>*>(self)->record.~Record();
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

// The record of `self` after the instance check against `type` named `name`.
template <class Record>
const Record& record_of(PyObject* self, PyObject* type, const char* name) {
  if (!type) throw PyErrorAlreadySet();
  if (!PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type))) raise_cast_error(self, name);
  return reinterpret_cast<Instance<Record>*>(self)->record;
}

// Type flags of every class: final, immutable; `Model` alone drops
// Py_TPFLAGS_DISALLOW_INSTANTIATION.
inline constexpr unsigned long kClassFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
inline constexpr unsigned long kResultClassFlags = kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// A type from its spec; new reference or null.
PyObject* make_type(PyType_Spec* spec);

// Python values of record fields; every call builds new objects.
Ref py_float(double v);
Ref py_int(std::uint64_t v);
Ref py_str(const std::string& text);
Ref py_phone_list(const std::vector<PhoneRecord>& phones);

// The repr pieces: "{:.3}" of a seconds value, and the quoted label.
std::string fixed3(double v);

}  // namespace classes

// A label as a quoted string literal for reprs: `"`, `\\`, tab, CR, LF and NUL
// escaped with a backslash; other characters that are not printable (controls,
// format characters, separators other than the space, private-use and
// unassigned code points) and combining (grapheme-extending) characters as
// \\u{hex}; everything else unchanged.
std::string quote_label(std::string_view label);

}  // namespace lumra::py
