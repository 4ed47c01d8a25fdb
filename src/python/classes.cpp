#include "python/classes.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

#include "base/text.h"

namespace lumra::py::classes {

PyObject* make_type(PyType_Spec* spec) { return PyType_FromSpec(spec); }

Ref py_float(double v) { return Ref::check(PyFloat_FromDouble(v)); }

Ref py_int(std::uint64_t v) { return Ref::check(PyLong_FromUnsignedLongLong(v)); }

Ref py_str(const std::string& text) {
  return Ref::check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

Ref py_phone_list(const std::vector<PhoneRecord>& phones) {
  Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(phones.size())));
  for (std::size_t i = 0; i < phones.size(); ++i) {
    Ref phone = new_phone(phones[i]);
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), phone.release());  // steals
  }
  return list;
}

std::string fixed3(double v) {
  if (std::isnan(v)) return "NaN";
  // glibc prints the exact binary value rounded to nearest, ties to even.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

}  // namespace lumra::py::classes

namespace lumra::py {

// Defined here for every class: the quoted label of reprs.
std::string quote_label(std::string_view label) {
  return base::text::quoted(label, base::text::QuoteEscapes::NonPrintable);
}

}  // namespace lumra::py
