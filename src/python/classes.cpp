#include "python/classes.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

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
  const std::string s = base::text::utf8_lossy(label);
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t cp = base::text::next_code_point(s, i);
    switch (cp) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    const auto c = static_cast<UChar32>(cp);
    bool printable = true;
    switch (u_charType(c)) {
      case U_CONTROL_CHAR:
      case U_FORMAT_CHAR:
      case U_SURROGATE:
      case U_PRIVATE_USE_CHAR:
      case U_UNASSIGNED:
      case U_LINE_SEPARATOR:
      case U_PARAGRAPH_SEPARATOR:
        printable = false;
        break;
      case U_SPACE_SEPARATOR:
        printable = cp == U' ';
        break;
      default:
        break;
    }
    if (!printable || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND))
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    else
      out.append(s, start, i - start);
  }
  out += "\"";
  return out;
}

}  // namespace lumra::py
