// The neutral value tree that both configuration readers produce and the one
// record mapper consumes. Internal to the configuration readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumra::train::config_text {

__extension__ typedef unsigned __int128 U128;

enum class Syntax : std::uint8_t { Toml, Json };

// 1-based; line 0 means no place in the text.
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const { return line != 0; }
};

struct Member;

struct Value {
  enum class Kind : std::uint8_t { Null, Bool, Integer, Float, String, Datetime, Array, Table };

  Kind kind = Kind::Null;
  bool boolean = false;
  // Integer: sign and magnitude, exact for every literal of up to 128 bits.
  // `overflow` marks a TOML literal beyond that ("integer number overflowed").
  bool negative = false;
  U128 magnitude = 0;
  bool overflow = false;
  // Float: the value; `overflow` marks a TOML literal that does not fit a double.
  double number = 0.0;
  std::string text;  // String contents; Datetime as written
  std::vector<Value> items;
  std::vector<Member> members;  // in text order
  // Where problems with the value are reported; `end` is where a missing key of
  // a table is reported (JSON: the closing brace; TOML: the table itself).
  Position pos;
  Position end;
  // JSON text that stopped with a syntax error inside this container: what it
  // holds was read, and the error is reported when the mapper needs more.
  bool truncated = false;
};

struct Member {
  std::string key;
  Position key_pos;
  Value value;
};

// A problem found while reading, before it is rendered.
struct Problem {
  std::string message;
  Position pos;
};

// Thrown inside the readers and the mapper; turned into ConfigTextError at the top.
struct ReadFailure {
  Problem problem;
};

// The document of a JSON text: the tree, and the syntax error that stopped the
// parser, if any. A syntax error after the complete root value ("trailing
// characters") is reported only when the tree maps without problem.
struct JsonDocument {
  Value root;
  std::optional<Problem> syntax_error;
  bool error_after_root = false;
};

// Parses JSON text (strict: one value, white space around it). Never throws for
// bad text; nesting deeper than 128 levels stops with "recursion limit exceeded".
JsonDocument parse_json(std::string_view text);

// Parses a TOML document; throws ReadFailure with toml++'s message for bad
// syntax. Integer literals outside the signed 64-bit range and float literals
// beyond the double range, which toml++ refuses, become values with their exact
// magnitude or an overflow mark, reported only when a declared key reads them.
Value parse_toml(std::string_view text);

// Decimal text of a 128-bit magnitude.
std::string u128_text(U128 v);

}  // namespace lumra::train::config_text
