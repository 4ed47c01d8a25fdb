// Compact JSON text for the viewer's API bodies.
//
// Layout: no white space between tokens; strings escape `"` and `\`, write
// U+0008, U+0009, U+000A, U+000C and U+000D as \b \t \n \f \r, other characters
// below U+0020 as \u00XX (lower-case hex) and everything else unchanged as UTF-8.
// Finite numbers are the shortest decimal text that reads back as the same value
// at the number's own width (an integral value keeps ".0"; magnitudes outside
// 1e-5 .. 1e16 for doubles, 1e-6 .. 1e13 for floats, use an exponent such as
// "1e-7" or "1.5e20"); a non-finite number is written as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumra::serve {

// Appends the quoted, escaped string.
void json_append_string(std::string& out, std::string_view text);
// Appends a 64-bit or 32-bit float as described above.
void json_append_number(std::string& out, double value);
void json_append_number(std::string& out, float value);

// A small streaming writer that places the commas itself.
class JsonWriter {
 public:
  void begin_object() {
    value_start();
    out_ += '{';
    first_ = true;
  }
  void end_object() {
    out_ += '}';
    first_ = false;
  }
  void begin_array() {
    value_start();
    out_ += '[';
    first_ = true;
  }
  void end_array() {
    out_ += ']';
    first_ = false;
  }
  void key(std::string_view name) {
    value_start();
    json_append_string(out_, name);
    out_ += ':';
    after_key_ = true;
  }
  void string(std::string_view text) {
    value_start();
    json_append_string(out_, text);
  }
  void number(double v) {
    value_start();
    json_append_number(out_, v);
  }
  void number(float v) {
    value_start();
    json_append_number(out_, v);
  }
  void integer(std::uint64_t v) {
    value_start();
    out_ += std::to_string(v);
  }
  void null() {
    value_start();
    out_ += "null";
  }

  std::string& text() { return out_; }
  void reserve(std::size_t n) { out_.reserve(n); }

 private:
  void value_start() {
    if (after_key_) {
      after_key_ = false;
    } else if (!first_) {
      out_ += ',';
    }
    first_ = false;
  }

  std::string out_;
  bool first_ = true;
  bool after_key_ = false;
};

}  // namespace lumra::serve
