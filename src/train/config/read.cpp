// The record mapper shared by the TOML and JSON readers: every record is
// described once, as a list of fields in declared order, and read from a table
// or an array of the neutral value tree.
#include "train/config/read.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "train/config/train_config.h"
#include "train/config/value.h"

namespace lumra::train {
namespace {

using config_text::Member;
using config_text::Position;
using config_text::Problem;
using config_text::ReadFailure;
using config_text::Syntax;
using config_text::U128;
using config_text::Value;
using Kind = Value::Kind;

// ---------------------------------------------------------------------------
// Reading context: the text form, and the syntax error that cut a JSON text short.

class Reader {
 public:
  // For JSON, `syntax_error` is the parser's error that cut the text short; a truncated container
  // reports it where its content ends. By default there is none.
  explicit Reader(Syntax syntax, std::optional<Problem> syntax_error = std::nullopt)
      : syntax_(syntax), syntax_error_(std::move(syntax_error)) {}

  Syntax syntax() const { return syntax_; }

  // Every read failure leaves by this throw of ReadFailure. The public readers catch it and turn
  // it into a rendered configuration error.
  [[noreturn]] void fail(Position pos, std::string message) const {
    throw ReadFailure{Problem{std::move(message), pos}};
  }
  // The syntax error where a truncated container's content ends.
  [[noreturn]] void fail_truncated() const {
    // The stored syntax error is preferred, so the message points to where parsing actually
    // stopped. Without one, the failure has a default position and a generic message.
    if (syntax_error_) throw ReadFailure{*syntax_error_};
    fail({}, "unexpected end of input");
  }

 private:
  Syntax syntax_;
  std::optional<Problem> syntax_error_;
};

// ---------------------------------------------------------------------------
// Descriptions of values, in the wording of the messages.

// A float in positional notation from its shortest round-trip digits, with ".0"
// for whole numbers: 2.5 -> "2.5", 1e19 -> "10000000000000000000.0".
std::string float_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[64];
  // The shortest round-trip digits in scientific form. For example, 2.5 gives "2.5e+00" and 1e19
  // gives "1e+19"; 64 bytes hold any double written this way.
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string digits;
  bool negative = false;
  // Only the mantissa before 'e' is scanned. Keeping its digits drops the decimal point, and the
  // exponent then places it again; a '-' only sets the sign.
  for (const char c : sci.substr(0, e)) {
    if (c == '-') negative = true;
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  const int exponent = std::stoi(std::string(sci.substr(e + 1)));
  // The decimal point stands after digit number exponent + 1.
  const int point = exponent + 1;
  std::string out = negative ? "-" : "";
  // A value below 1, such as 0.001 ("1e-03"): the exponent is -3, so point is -2 and the output is
  // "0." plus two zeros plus "1".
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    // The point falls inside the digits. For 2.5, point is 1, so "2" + "." + "5".
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Values keep their sign apart from a 128-bit magnitude, so the sign is prefixed to the
// magnitude's decimal text.
std::string integer_text(const Value& v) { return (v.negative ? "-" : "") + config_text::u128_text(v.magnitude); }

// The value found, for "invalid type: {}, expected {}".
std::string describe(const Value& v) {
  switch (v.kind) {
    case Kind::Null:
      return "unit value";
    case Kind::Bool:
      return fmt::format("boolean `{}`", v.boolean);
    case Kind::Integer:
      return fmt::format("integer `{}`", integer_text(v));
    case Kind::Float:
      return fmt::format("floating point `{}`", float_text(v.number));
    case Kind::String:
      return "string " + base::text::quoted(v.text, base::text::QuoteEscapes::Controls);
    case Kind::Datetime:
      return fmt::format("datetime `{}`", v.text);
    case Kind::Array:
      return "sequence";
    case Kind::Table:
      return "map";
  }
  // Reached only if `kind` holds a value outside the enumeration.
  return "value";
}

// TOML's names of value kinds, for "expected table, found {}".
std::string_view toml_kind_name(const Value& v) {
  switch (v.kind) {
    case Kind::Null:
      return "none";
    case Kind::Bool:
      return "boolean";
    case Kind::Integer:
      return "integer";
    case Kind::Float:
      return "float";
    case Kind::String:
      return "string";
    case Kind::Datetime:
      return "datetime";
    case Kind::Array:
      return "array";
    case Kind::Table:
      return "table";
  }
  // As in describe, this is a fallback for a kind outside the enumeration.
  return "value";
}

// Every read of a value starts here: a TOML number whose literal could not be
// converted is refused whatever was expected of it.
void touch(const Reader& rd, const Value& v) {
  // Integers must fit a signed or unsigned 128-bit integer.
  const U128 i128_min_magnitude = static_cast<U128>(1) << 127;
  // A negative magnitude of exactly 2^127 (the i128 minimum) passes, and 2^127 + 1 fails. A
  // positive one passes unless the parser flagged it as overflowing.
  if (v.kind == Kind::Integer && (v.overflow || (v.negative && v.magnitude > i128_min_magnitude)))
    rd.fail(v.pos, "integer number overflowed");
  if (v.kind == Kind::Float && v.overflow) rd.fail(v.pos, "floating-point number overflowed");
}

// Noreturn like Reader::fail, so callers may end a non-void path with it.
[[noreturn]] void invalid_type(const Reader& rd, const Value& v, std::string_view expected) {
  rd.fail(v.pos, fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

// ---------------------------------------------------------------------------
// Scalars.

constexpr std::uint64_t kNoBound = std::numeric_limits<std::uint64_t>::max();

// An unsigned integer of `type` ("usize", "u64", "u32") no larger than
// `type_max`, and no larger than `bound` (which names `key` in its message).
std::uint64_t read_unsigned(const Reader& rd, const Value& v, std::string_view type, std::uint64_t type_max,
                            std::string_view key, std::uint64_t bound, std::uint64_t least = 0) {
  // Checks run in a fixed order, each with its own message: convertible literal, integer kind,
  // sign, the u64 range, the type's maximum, `bound`, then `least`.
  touch(rd, v);
  if (v.kind != Kind::Integer) invalid_type(rd, v, type);
  const U128 u64_max = std::numeric_limits<std::uint64_t>::max();
  const U128 i128_max = (static_cast<U128>(1) << 127) - 1;
  // Any negative integer except -0 is refused. Below the i64 minimum, the message adds "as i128":
  // -5 gives "integer `-5`, expected usize", while -2^64 adds "as i128".
  if (v.negative) {
    const U128 i64_min_mag = static_cast<U128>(1) << 63;
    if (v.magnitude > i64_min_mag)
      rd.fail(v.pos, fmt::format("invalid value: integer `{}` as i128, expected {}", integer_text(v), type));
    if (v.magnitude != 0)
      rd.fail(v.pos, fmt::format("invalid value: integer `{}`, expected {}", integer_text(v), type));
    return 0;
  }
  // Past the u64 maximum, the message names the wider type that holds the value. 2^64 gives "as
  // i128", and 2^127 or more gives "as u128".
  if (v.magnitude > u64_max) {
    const char* as = v.magnitude > i128_max ? "u128" : "i128";
    rd.fail(v.pos, fmt::format("invalid value: integer `{}` as {}, expected {}", integer_text(v), as, type));
  }
  const auto n = static_cast<std::uint64_t>(v.magnitude);
  // The type's maximum is checked before the key's bound, so a u32 key given 5000000000 reports
  // the type rather than the bound.
  if (n > type_max) rd.fail(v.pos, fmt::format("invalid value: integer `{}`, expected {}", n, type));
  if (n > bound)
    rd.fail(v.pos, fmt::format("invalid value: integer `{}`, expected at most {} for `{}`", n, bound, key));
  if (n < least)
    rd.fail(v.pos, fmt::format("invalid value: integer `{}`, expected at least {} for `{}`", n, least, key));
  return n;
}

double read_float(const Reader& rd, const Value& v, std::string_view type) {
  touch(rd, v);
  // Integers are accepted where a float is expected and converted from their magnitude; very large
  // magnitudes round to the nearest double.
  if (v.kind == Kind::Float) return v.number;
  if (v.kind == Kind::Integer) {
    const auto x = static_cast<double>(v.magnitude);
    return v.negative ? -x : x;
  }
  invalid_type(rd, v, type);
}

float read_f32(const Reader& rd, const Value& v) {
  touch(rd, v);
  // Integers convert directly, so a large one rounds once.
  if (v.kind == Kind::Integer) {
    // Converting the 128-bit magnitude straight to float avoids rounding twice, first to double
    // and then to float.
    const auto x = static_cast<float>(v.magnitude);
    return v.negative ? -x : x;
  }
  return static_cast<float>(read_float(rd, v, "f32"));
}

// The values a float key accepts: finite, from `least` (or above it, when
// `above_least`) to `most`.
struct FloatRange {
  // An inclusive lower bound, unless `above_least` is set.
  double least;
  double most;
  bool above_least = false;
};

// Checks a float read for `key`. The range is checked on the value as written,
// before an f32 key rounds it, so 1e300 is refused rather than becoming inf.
void check_float(const Reader& rd, const Value& v, double x, std::string_view key, const FloatRange& range) {
  // Non-finite values fail first, so the range tests below never see NaN.
  if (!std::isfinite(x))
    rd.fail(v.pos, fmt::format("invalid value: {}, expected a finite number for `{}`", describe(v), key));
  // With {0, 10, true}, 0 is refused as "expected more than 0" and 0.001 passes. Without
  // `above_least`, 0 would pass and -0.5 would fail.
  if (range.above_least ? !(x > range.least) : x < range.least)
    rd.fail(v.pos,
            fmt::format("invalid value: {}, expected {} {} for `{}`", describe(v),
                        range.above_least ? "more than" : "at least", base::text::number_text(range.least), key));
  // `most` is always inclusive.
  if (x > range.most)
    rd.fail(v.pos, fmt::format("invalid value: {}, expected at most {} for `{}`", describe(v),
                               base::text::number_text(range.most), key));
}

bool read_bool(const Reader& rd, const Value& v) {
  touch(rd, v);
  // TOML and JSON booleans only; integers such as 0 or 1 are refused as an invalid type.
  if (v.kind != Kind::Bool) invalid_type(rd, v, "a boolean");
  return v.boolean;
}

// Each item of an array, in order; a truncated JSON array reports its syntax
// error after the items it holds.
template <class F>
void for_each_item(const Reader& rd, const Value& v, F&& f) {
  // Items are read before the truncation is reported, so an error inside an item that did arrive
  // wins over the syntax error that cut the array short.
  for (const Value& item : v.items) f(item);
  if (v.truncated) rd.fail_truncated();
}

// Each item is a usize held to `bound`, which is named by `key` in the message. An empty array
// gives an empty list.
std::vector<std::uint64_t> read_usize_list(const Reader& rd, const Value& v, std::string_view key,
                                           std::uint64_t bound) {
  touch(rd, v);
  if (v.kind != Kind::Array) invalid_type(rd, v, "a sequence");
  std::vector<std::uint64_t> out;
  for_each_item(rd, v,
                [&](const Value& item) { out.push_back(read_unsigned(rd, item, "usize", kNoBound, key, bound)); });
  return out;
}

// ---------------------------------------------------------------------------
// Records.

template <class R>
struct Field {
  std::string_view key;
  // Reads one member's value into its own place in the record, failing through the Reader.
  std::function<void(const Reader&, const Value&, R&)> read;
};

template <class R>
struct RecordDef {
  // Used both as the expected type in "invalid type" messages and in the length message of the
  // array form.
  std::string name;  // "struct TrainConfig", "struct variant StageSpec::Sat"
  std::vector<Field<R>> fields;
  // Trailing fields that may be left out; they keep the value of `R{}`.
  std::size_t optional_tail = 0;

  // For example, "struct DeltaOptions with 2 elements", and "element" without the s when there is
  // a single field.
  std::string length_text() const {
    return fmt::format("{} with {} element{}", name, fields.size(), fields.size() == 1 ? "" : "s");
  }
};

template <class R>
void read_record(const Reader& rd, const Value& v, R& out, const RecordDef<R>& def) {
  // A record is either a table matched by key or an array matched by position; any other kind is
  // an invalid type naming the record.
  touch(rd, v);
  const std::size_t n = def.fields.size();
  const std::size_t required = n - def.optional_tail;
  if (v.kind == Kind::Table) {
    std::vector<bool> seen(n, false);
    // Members are read in the order the text gives them, not in declared order, so a field's read
    // may overwrite a value another field set earlier.
    for (const Member& m : v.members) {
      std::size_t idx = n;
      for (std::size_t k = 0; k < n; ++k)
        if (def.fields[k].key == m.key) idx = k;
      // Unknown keys are ignored, not refused, so extra keys in a configuration pass silently.
      if (idx == n) continue;  // not ours: skipped with its value
      // A repeated key fails at the second occurrence's key position, after the first value has
      // already been read.
      if (seen[idx]) rd.fail(m.key_pos, fmt::format("duplicate field `{}`", m.key));
      seen[idx] = true;
      def.fields[idx].read(rd, m.value, out);
    }
    // Truncation is reported after the members that did arrive, but before missing fields. A
    // cut-short table therefore reports the syntax error rather than a missing field.
    if (v.truncated) rd.fail_truncated();
    // Missing required fields fail at the table's end position. Fields in the optional tail keep
    // whatever `out` already held.
    for (std::size_t k = 0; k < required; ++k)
      if (!seen[k]) rd.fail(v.end, fmt::format("missing field `{}`", def.fields[k].key));
    return;
  }
  if (v.kind == Kind::Array) {
    const std::size_t given = v.items.size();
    // The array form is positional: item k is read by declared field k, and items past the
    // declared fields are never read.
    for (std::size_t k = 0; k < std::min(given, n); ++k) def.fields[k].read(rd, v.items[k], out);
    // A short array that was cut short reports the syntax error before its length. With 2 fields
    // required and 1 item given, the truncation wins.
    if (given < n && v.truncated) rd.fail_truncated();
    // Example: DeltaOptions given [1] fails with "invalid length 1, expected struct DeltaOptions
    // with 2 elements".
    if (given < required) rd.fail(v.end, fmt::format("invalid length {}, expected {}", given, def.length_text()));
    // JSON refuses extra items at the first extra one, while TOML ignores them. A truncated JSON
    // array with enough items still fails here.
    if (rd.syntax() == Syntax::Json) {
      if (given > n) rd.fail(v.items[n].pos, "trailing characters");
      if (v.truncated) rd.fail_truncated();
    }
    return;
  }
  invalid_type(rd, v, def.name);
}

// Field builders.

template <class R>
Field<R> usize(std::string_view key, std::uint64_t R::*member, std::uint64_t bound = kNoBound,
               std::uint64_t least = 0) {
  // Each builder's lambda copies the key and the member pointer, so a Field can outlive the call
  // that made it; the keys are string literals.
  return {key, [=](const Reader& rd, const Value& v, R& r) {
            r.*member = read_unsigned(rd, v, "usize", kNoBound, key, bound, least);
          }};
}
template <class R>
Field<R> u64(std::string_view key, std::uint64_t R::*member) {
  return {key, [=](const Reader& rd, const Value& v, R& r) {
            r.*member = read_unsigned(rd, v, "u64", kNoBound, key, kNoBound);
          }};
}
template <class R>
Field<R> u32(std::string_view key, std::uint32_t R::*member, std::uint64_t bound = kNoBound, std::uint64_t least = 0) {
  return {key, [=](const Reader& rd, const Value& v, R& r) {
            // `type_max` is the u32 maximum, so the value read always fits the cast.
            r.*member = static_cast<std::uint32_t>(
                read_unsigned(rd, v, "u32", std::numeric_limits<std::uint32_t>::max(), key, bound, least));
          }};
}
template <class R>
Field<R> f32(std::string_view key, float R::*member, FloatRange range) {
  return {key, [=](const Reader& rd, const Value& v, R& r) {
            // When the text has a float, it is read and range-checked separately: the check uses
            // the double as written, and the member gets the float rounded from it.
            const float x = read_f32(rd, v);
            // An integer was converted to f32 directly; a float is checked as written.
            check_float(rd, v, v.kind == Kind::Float ? v.number : double{x}, key, range);
            r.*member = x;
          }};
}
template <class R>
Field<R> f64(std::string_view key, double R::*member, FloatRange range) {
  return {key, [=](const Reader& rd, const Value& v, R& r) {
            const double x = read_float(rd, v, "f64");
            check_float(rd, v, x, key, range);
            r.*member = x;
          }};
}
template <class R>
Field<R> boolean(std::string_view key, bool R::*member) {
  return {key, [=](const Reader& rd, const Value& v, R& r) { r.*member = read_bool(rd, v); }};
}
template <class R>
Field<R> usize_list(std::string_view key, std::vector<std::uint64_t> R::*member, std::uint64_t bound) {
  return {key, [=](const Reader& rd, const Value& v, R& r) { r.*member = read_usize_list(rd, v, key, bound); }};
}
template <class R, class S>
Field<R> record(std::string_view key, S R::*member, const RecordDef<S>& def) {
  // `def` is taken by reference. Every definition passed here is a function-local static, which
  // lives for the rest of the program.
  return {key, [=, &def](const Reader& rd, const Value& v, R& r) { read_record(rd, v, r.*member, def); }};
}

// ---------------------------------------------------------------------------
// Enumerations and schedule entries: a name, or a one-entry table naming it.

std::string one_of(std::span<const std::string_view> names) {
  // For example, names {"a", "b"} give "one of `a`, `b`".
  std::string out = "one of ";
  for (std::size_t k = 0; k < names.size(); ++k) out += fmt::format("{}`{}`", k ? ", " : "", names[k]);
  return out;
}

std::size_t variant_index(const Reader& rd, std::string_view name, Position pos,
                          std::span<const std::string_view> names) {
  // Callers cast the returned index to their enumeration, so `names` lists the names in the
  // enumerators' order.
  for (std::size_t k = 0; k < names.size(); ++k)
    if (names[k] == name) return k;
  rd.fail(pos, fmt::format("unknown variant `{}`, expected {}", name, one_of(names)));
}

// The entry of a one-entry table: checks the count (TOML) or takes the first
// key (JSON; a second key is refused once the first entry is read, by `finish`).
const Member& sole_member(const Reader& rd, const Value& v) {
  // TOML insists on exactly one key, and fails at the table's position otherwise.
  if (rd.syntax() == Syntax::Toml) {
    if (v.members.empty()) rd.fail(v.pos, "wanted exactly 1 element, found 0 elements");
    if (v.members.size() > 1) rd.fail(v.pos, "wanted exactly 1 element, more than 1 element");
    return v.members.front();
  }
  // An empty JSON object fails at its end position, or with the syntax error if it was cut short.
  if (v.members.empty()) {
    if (v.truncated) rd.fail_truncated();
    rd.fail(v.end, "expected value");
  }
  return v.members.front();
}

// After the entry of a JSON one-entry object has been read.
void finish_sole_member(const Reader& rd, const Value& v) {
  if (rd.syntax() != Syntax::Json) return;
  // A second key fails at its key position. This check runs only after the first entry is fully
  // read, so an error in that entry is reported first.
  if (v.members.size() > 1) rd.fail(v.members[1].key_pos, "expected value");
  if (v.truncated) rd.fail_truncated();
}

// The value other than a string or a table, for an enumeration or entry.
[[noreturn]] void not_a_variant(const Reader& rd, const Value& v) {
  // The wording differs by syntax: TOML says "wanted string or table", and JSON says "expected
  // value".
  if (rd.syntax() == Syntax::Toml) rd.fail(v.pos, "wanted string or table");
  rd.fail(v.pos, "expected value");
}

template <class E>
E read_enum(const Reader& rd, const Value& v, std::span<const std::string_view> names) {
  touch(rd, v);
  // The bare-name form, such as "hamming"; an unknown name fails at the string's position.
  if (v.kind == Kind::String) return static_cast<E>(variant_index(rd, v.text, v.pos, names));
  if (v.kind != Kind::Table) not_a_variant(rd, v);
  const Member& m = sole_member(rd, v);
  const auto e = static_cast<E>(variant_index(rd, m.key, m.key_pos, names));
  const Value& payload = m.value;
  touch(rd, payload);
  // The table form's payload must be empty. JSON takes only null, while TOML takes an empty table
  // or an empty array, and gives the found kind for anything else.
  if (rd.syntax() == Syntax::Json) {
    if (payload.kind != Kind::Null) invalid_type(rd, payload, "unit");
  } else if (payload.kind == Kind::Table) {
    if (!payload.members.empty()) rd.fail(payload.pos, "expected empty table");
  } else if (payload.kind == Kind::Array) {
    if (!payload.items.empty()) rd.fail(payload.pos, "expected empty array");
  } else {
    rd.fail(payload.pos, fmt::format("expected table, found {}", toml_kind_name(payload)));
  }
  finish_sole_member(rd, v);
  return e;
}

template <class R, class E>
Field<R> enumeration(std::string_view key, E R::*member, std::span<const std::string_view> names) {
  return {key, [=](const Reader& rd, const Value& v, R& r) { r.*member = read_enum<E>(rd, v, names); }};
}

// ---------------------------------------------------------------------------
// The record descriptions, in declared order.

const RecordDef<kaldi::MfccOptions>& mfcc_def() {
  using M = kaldi::MfccOptions;
  // Built once, on the first call. The field order here fixes the positions used by the array
  // form, so reordering fields changes how arrays are read.
  static const RecordDef<M> def{"struct MfccOptions",
                                {
                                    u32("sample_rate", &M::sample_rate, kMaxConfigSampleRate, 1),
                                    f32("frame_length_ms", &M::frame_length_ms, {0, kMaxConfigFrameMs, true}),
                                    f32("frame_shift_ms", &M::frame_shift_ms, {0, kMaxConfigFrameMs, true}),
                                    f32("dither", &M::dither, {0, 32768}),
                                    f32("preemph", &M::preemph, {0, 1}),
                                    boolean("remove_dc_offset", &M::remove_dc_offset),
                                    enumeration("window", &M::window, std::span(kaldi::kWindowTypeNames)),
                                    boolean("round_to_power_of_two", &M::round_to_power_of_two),
                                    boolean("snip_edges", &M::snip_edges),
                                    u32("num_mel_bins", &M::num_mel_bins, kMaxConfigMelBins, 3),
                                    f32("low_freq", &M::low_freq, {0, kMaxConfigHz}),
                                    f32("high_freq", &M::high_freq, {-kMaxConfigHz, kMaxConfigHz}),
                                    u32("num_ceps", &M::num_ceps, kMaxConfigFeatureDim, 1),
                                    boolean("use_energy", &M::use_energy),
                                    f32("energy_floor", &M::energy_floor, {0, 1e30}),
                                    boolean("raw_energy", &M::raw_energy),
                                    f32("cepstral_lifter", &M::cepstral_lifter, {0, 10000}),
                                    boolean("htk_compat", &M::htk_compat),
                                    f32("vtln_warp", &M::vtln_warp, {0, 10, true}),
                                    f32("blackman_coeff", &M::blackman_coeff, {0, 1}),
                                    f32("vtln_low", &M::vtln_low, {0, kMaxConfigHz}),
                                    f32("vtln_high", &M::vtln_high, {-kMaxConfigHz, kMaxConfigHz}),
                                }};
  return def;
}

const RecordDef<kaldi::DeltaOptions>& deltas_def() {
  using D = kaldi::DeltaOptions;
  static const RecordDef<D> def{"struct DeltaOptions",
                                {
                                    u32("order", &D::order, kMaxConfigDeltaOrder),
                                    u32("window", &D::window, kMaxConfigDeltaWindow, 1),
                                }};
  return def;
}

const RecordDef<kaldi::GraphOptions>& graph_def() {
  using G = kaldi::GraphOptions;
  // All of GraphOptions' fields are required, but its `position_dependent` member is set only by
  // the top-level key.
  static const RecordDef<G> def{
      "struct GraphOptions",
      {
          f32("transition_scale", &G::transition_scale, {0, kMaxConfigScale}),
          f32("self_loop_scale", &G::self_loop_scale, {0, kMaxConfigScale}),
          u32("silence_phone", &G::silence_phone),
          f32("silence_prob", &G::silence_prob, {0, 1}),
          f32("initial_silence_prob", &G::initial_silence_prob, {0, 1}),
          f32("final_silence_correction", &G::final_silence_correction, {0, kMaxConfigScale}),
          f32("final_non_silence_correction", &G::final_non_silence_correction, {0, kMaxConfigScale}),
          // The switch is the configuration's top-level key; this one is kept in
          // the text for its shape and checked for its type only.
          {"position_dependent", [](const Reader& rd, const Value& v, G&) { read_bool(rd, v); }},
      }};
  return def;
}

const RecordDef<kaldi::AlignOptions>& align_def() {
  using A = kaldi::AlignOptions;
  static const RecordDef<A> def{"struct AlignOptions",
                                {
                                    f32("beam", &A::beam, {0, kMaxConfigBeam}),
                                    f32("retry_beam", &A::retry_beam, {0, kMaxConfigBeam}),
                                    f32("acoustic_scale", &A::acoustic_scale, {0, kMaxConfigScale}),
                                    usize("max_active", &A::max_active),
                                    usize("min_active", &A::min_active),
                                    f32("beam_delta", &A::beam_delta, {0, kMaxConfigBeam}),
                                }};
  return def;
}

const RecordDef<kaldi::FmllrOptions>& fmllr_def() {
  using F = kaldi::FmllrOptions;
  static const RecordDef<F> def{
      "struct FmllrOptions",
      {
          enumeration("update_type", &F::update_type, std::span(kaldi::kFmllrUpdateTypeNames)),
          f64("min_count", &F::min_count, {0, kMaxConfigCount}),
          usize("num_iters", &F::num_iters, kMaxConfigFmllrIters),
      }};
  return def;
}

const RecordDef<MonoConfig>& mono_def() {
  using M = MonoConfig;
  // No optional tail, so every field must be present in a table.
  static const RecordDef<M> def{"struct MonoConfig",
                                {
                                    usize("num_iterations", &M::num_iterations, kMaxConfigIterations),
                                    usize("initial_gaussians", &M::initial_gaussians, kMaxConfigGaussians),
                                    usize("max_gaussians", &M::max_gaussians, kMaxConfigGaussians),
                                    f32("power", &M::power, {0, kMaxConfigPower}),
                                    f32("boost_silence", &M::boost_silence, {0, kMaxConfigScale, true}),
                                    f32("initial_beam", &M::initial_beam, {0, kMaxConfigBeam}),
                                    f64("min_gaussian_occupancy", &M::min_gaussian_occupancy, {0, kMaxConfigCount}),
                                    usize("subset", &M::subset),
                                }};
  return def;
}

const RecordDef<TriConfig>& tri_def() {
  using T = TriConfig;
  static const RecordDef<T> def{
      "struct TriConfig",
      {
          usize("num_iterations", &T::num_iterations, kMaxConfigIterations),
          usize("num_leaves", &T::num_leaves, kMaxConfigLeaves),
          usize("max_gaussians", &T::max_gaussians, kMaxConfigGaussians),
          f64("cluster_threshold", &T::cluster_threshold, {-kMaxConfigCount, kMaxConfigCount}),
          f32("boost_silence", &T::boost_silence, {0, kMaxConfigScale, true}),
          f32("power", &T::power, {0, kMaxConfigPower}),
          usize("subset", &T::subset),
          f64("tree_thresh", &T::tree_thresh, {0, kMaxConfigCount}),
          f64("tree_var_floor", &T::tree_var_floor, {0, kMaxConfigCount, true}),
      }};
  return def;
}

const RecordDef<LdaConfig>& lda_def() {
  using L = LdaConfig;
  static const RecordDef<L> def{
      "struct LdaConfig",
      {
          usize("num_iterations", &L::num_iterations, kMaxConfigIterations),
          usize("num_leaves", &L::num_leaves, kMaxConfigLeaves),
          usize("max_gaussians", &L::max_gaussians, kMaxConfigGaussians),
          usize("lda_dimension", &L::lda_dimension, kMaxConfigFeatureDim, 1),
          usize("splice_left", &L::splice_left, kMaxConfigSplice),
          usize("splice_right", &L::splice_right, kMaxConfigSplice),
          f64("random_prune", &L::random_prune, {0, kMaxConfigCount}),
          f32("boost_silence", &L::boost_silence, {0, kMaxConfigScale, true}),
          f32("power", &L::power, {0, kMaxConfigPower}),
          usize("subset", &L::subset),
          usize_list("mllt_iterations", &L::mllt_iterations, kMaxConfigIterations),
          f64("tree_thresh", &L::tree_thresh, {0, kMaxConfigCount}),
          f64("cluster_threshold", &L::cluster_threshold, {-kMaxConfigCount, kMaxConfigCount}),
          f64("tree_var_floor", &L::tree_var_floor, {0, kMaxConfigCount, true}),
      }};
  return def;
}

const RecordDef<SatConfig>& sat_def() {
  using S = SatConfig;
  static const RecordDef<S> def{
      "struct SatConfig",
      {
          usize("num_iterations", &S::num_iterations, kMaxConfigIterations),
          usize("num_leaves", &S::num_leaves, kMaxConfigLeaves),
          usize("max_gaussians", &S::max_gaussians, kMaxConfigGaussians),
          f32("power", &S::power, {0, kMaxConfigPower}),
          f32("boost_silence", &S::boost_silence, {0, kMaxConfigScale, true}),
          usize("subset", &S::subset),
          usize_list("fmllr_iterations", &S::fmllr_iterations, kMaxConfigIterations),
          boolean("quick", &S::quick),
          record("fmllr", &S::fmllr, fmllr_def()),
          f32("silence_weight", &S::silence_weight, {0, 1}),
          f64("tree_thresh", &S::tree_thresh, {0, kMaxConfigCount}),
          f64("cluster_threshold", &S::cluster_threshold, {-kMaxConfigCount, kMaxConfigCount}),
          f64("tree_var_floor", &S::tree_var_floor, {0, kMaxConfigCount, true}),
      }};
  return def;
}

const RecordDef<Stages>& stages_def() {
  static const RecordDef<Stages> def{"struct Stages",
                                     {
                                         boolean("tri", &Stages::tri),
                                         boolean("lda", &Stages::lda),
                                         boolean("sat", &Stages::sat),
                                         boolean("pron_probs", &Stages::pron_probs),
                                     }};
  return def;
}

// Schedule entries.

const RecordDef<StageSpec::Mono>& mono_entry_def() {
  using E = StageSpec::Mono;
  // A single-field record. In array form, the entry is a one-item array.
  static const RecordDef<E> def{"struct variant StageSpec::Mono", {usize("subset", &E::subset)}};
  return def;
}
const RecordDef<StageSpec::Tri>& tri_entry_def() {
  using E = StageSpec::Tri;
  static const RecordDef<E> def{"struct variant StageSpec::Tri",
                                {
                                    usize("subset", &E::subset),
                                    usize("num_leaves", &E::num_leaves, kMaxConfigLeaves),
                                    usize("max_gaussians", &E::max_gaussians, kMaxConfigGaussians),
                                }};
  return def;
}
const RecordDef<StageSpec::Lda>& lda_entry_def() {
  using E = StageSpec::Lda;
  static const RecordDef<E> def{"struct variant StageSpec::Lda",
                                {
                                    usize("subset", &E::subset),
                                    usize("num_leaves", &E::num_leaves, kMaxConfigLeaves),
                                    usize("max_gaussians", &E::max_gaussians, kMaxConfigGaussians),
                                }};
  return def;
}
const RecordDef<StageSpec::Sat>& sat_entry_def() {
  using E = StageSpec::Sat;
  // Every field is required here, `optional` included. Entries of one kind are told apart by
  // `round`, which limit_sat_rounds does not renumber.
  static const RecordDef<E> def{"struct variant StageSpec::Sat",
                                {
                                    usize("round", &E::round),
                                    usize("subset", &E::subset),
                                    usize("num_leaves", &E::num_leaves, kMaxConfigLeaves),
                                    usize("max_gaussians", &E::max_gaussians, kMaxConfigGaussians),
                                    usize("num_iterations", &E::num_iterations, kMaxConfigIterations),
                                    boolean("quick", &E::quick),
                                    boolean("optional", &E::optional),
                                }};
  return def;
}
const RecordDef<StageSpec::PronProbs>& pron_probs_entry_def() {
  using E = StageSpec::PronProbs;
  static const RecordDef<E> def{"struct variant StageSpec::PronProbs",
                                {
                                    usize("round", &E::round),
                                    usize("subset", &E::subset),
                                    boolean("optional", &E::optional),
                                }};
  return def;
}

template <class E>
StageSpec read_entry_fields(const Reader& rd, const Value& v, const RecordDef<E>& def) {
  // Starts from the entry type's defaults, then read_record fills every field, since none of the
  // entry definitions has an optional tail.
  E e{};
  read_record(rd, v, e, def);
  return StageSpec(std::move(e));
}

StageSpec read_stage_entry(const Reader& rd, const Value& v) {
  touch(rd, v);
  const std::span<const std::string_view> names(kStageKindNames);
  if (v.kind == Kind::String) {
    // The name is checked first, so an unknown name reports "unknown variant" rather than the
    // unit-variant error.
    variant_index(rd, v.text, v.pos, names);
    // Every kind has fields, so a bare name is never enough.
    rd.fail(v.pos, "invalid type: unit variant, expected struct variant");
  }
  if (v.kind != Kind::Table) not_a_variant(rd, v);
  const Member& m = sole_member(rd, v);
  const auto kind = static_cast<StageSpec::Kind>(variant_index(rd, m.key, m.key_pos, names));
  // PronProbs breaks out to the return after the switch, so every path of the lambda returns a
  // StageSpec.
  const StageSpec entry = [&] {
    switch (kind) {
      case StageSpec::Kind::Mono:
        return read_entry_fields(rd, m.value, mono_entry_def());
      case StageSpec::Kind::Tri:
        return read_entry_fields(rd, m.value, tri_entry_def());
      case StageSpec::Kind::Lda:
        return read_entry_fields(rd, m.value, lda_entry_def());
      case StageSpec::Kind::Sat:
        return read_entry_fields(rd, m.value, sat_entry_def());
      case StageSpec::Kind::PronProbs:
        break;
    }
    return read_entry_fields(rd, m.value, pron_probs_entry_def());
  }();
  // A JSON object with a second stage key fails here, after the first entry has been read.
  finish_sole_member(rd, v);
  return entry;
}

std::vector<StageSpec> read_schedule(const Reader& rd, const Value& v) {
  touch(rd, v);
  if (v.kind != Kind::Array) invalid_type(rd, v, "a sequence");
  std::vector<StageSpec> out;
  // Entries are kept in text order, and the first failing entry ends the read.
  for_each_item(rd, v, [&](const Value& item) { out.push_back(read_stage_entry(rd, item)); });
  return out;
}

const RecordDef<TrainConfig>& train_config_def() {
  using C = TrainConfig;
  // The optional tail of 1 lets only `chunk_frames` be left out, keeping its TrainConfig{} value.
  // In array form, that means 16 or 17 items.
  static const RecordDef<C> def{
      "struct TrainConfig",
      {
          u64("seed", &C::seed),
          record("mfcc", &C::mfcc, mfcc_def()),
          record("deltas", &C::deltas, deltas_def()),
          usize("num_sil_states", &C::num_sil_states, kMaxConfigHmmStates, 2),
          usize("num_nonsil_states", &C::num_nonsil_states, kMaxConfigHmmStates, 1),
          {"position_dependent",
           [](const Reader& rd, const Value& v, C& c) { c.graph.position_dependent = read_bool(rd, v); }},
          record("graph", &C::graph, graph_def()),
          record("align", &C::align, align_def()),
          record("mono", &C::mono, mono_def()),
          record("tri", &C::tri, tri_def()),
          record("lda", &C::lda, lda_def()),
          record("sat", &C::sat, sat_def()),
          record("stages", &C::stages, stages_def()),
          {"schedule", [](const Reader& rd, const Value& v, C& c) { c.schedule = read_schedule(rd, v); }},
          boolean("subset", &C::subset),
          usize("batch_utts", &C::batch_utts, kMaxConfigBatchUtts),
          usize("chunk_frames", &C::chunk_frames),
      },
      /*optional_tail=*/1};
  return def;
}

// Limits that span several keys: the widths of the features a run derives.
void check_feature_widths(const Reader& rd, const TrainConfig& c) {
  const std::uint64_t ceps = c.mfcc.num_ceps;
  // For example, num_ceps 13 with delta order 2 gives 13 * 3 = 39 dimensions.
  const std::uint64_t delta_width = ceps * (std::uint64_t{c.deltas.order} + 1);
  if (delta_width > kMaxConfigFeatureDim)
    rd.fail({}, fmt::format("invalid value: {} feature dimensions from `num_ceps` {} and delta `order` {}, expected "
                            "at most {}",
                            delta_width, ceps, c.deltas.order, kMaxConfigFeatureDim));
  // The spliced window is splice_left + 1 + splice_right frames wide. For example, 13 cepstra with
  // 3 and 3 give 13 * 7 = 91.
  const std::uint64_t splice_width = ceps * (c.lda.splice_left + 1 + c.lda.splice_right);
  if (splice_width > kMaxConfigFeatureDim)
    rd.fail({}, fmt::format("invalid value: {} spliced feature dimensions from `num_ceps` {}, `splice_left` {} and "
                            "`splice_right` {}, expected at most {}",
                            splice_width, ceps, c.lda.splice_left, c.lda.splice_right, kMaxConfigFeatureDim));
}

// ---------------------------------------------------------------------------
// Rendering.

std::string_view source_line(std::string_view text, std::uint32_t line) {
  // `line` counts from 1. A line past the end of the text gives an empty view.
  std::size_t start = 0;
  for (std::uint32_t l = 1; l < line; ++l) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view out = text.substr(start, end - start);
  // CRLF texts lose the trailing '\r', so the quoted line prints cleanly.
  if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
  return out;
}

[[noreturn]] void throw_config_error(Syntax syntax, std::string_view text, const Problem& p) {
  std::string rendered;
  if (syntax == Syntax::Json) {
    // JSON messages add the position inline as "at line L column C", or give the bare message when
    // the position is unknown.
    rendered = p.pos.known() ? fmt::format("{} at line {} column {}", p.message, p.pos.line, p.pos.column) : p.message;
  } else if (p.pos.known()) {
    const std::string gutter(std::to_string(p.pos.line).size(), ' ');
    const std::string pad(p.pos.column > 0 ? p.pos.column - 1 : 0, ' ');
    rendered = fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}", p.pos.line,
                           p.pos.column, gutter, p.pos.line, source_line(text, p.pos.line), gutter, pad, p.message);
  } else {
    rendered = p.message;
  }
  // The error carries the bare message, the line, the column, and the rendered text.
  throw base::Error::from_root(ConfigTextError(p.message, p.pos.line, p.pos.column, std::move(rendered)));
}

TrainConfig map_config(const Reader& rd, const Value& root) {
  TrainConfig config;
  read_record(rd, root, config, train_config_def());
  // Limits that span several keys are checked only after every field is read, so a type or range
  // error in any one key is reported first.
  check_feature_widths(rd, config);
  return config;
}

}  // namespace

TrainConfig TrainConfig::from_toml(std::string_view text) {
  try {
    const Value root = config_text::parse_toml(text);
    return map_config(Reader(Syntax::Toml), root);
  } catch (const ReadFailure& f) {
    // Any ReadFailure raised inside the try is rendered against the TOML text, with its source
    // line quoted.
    throw_config_error(Syntax::Toml, text, f.problem);
  }
}

TrainConfig TrainConfig::from_json(std::string_view text) {
  try {
    config_text::JsonDocument doc = config_text::parse_json(text);
    // A document whose root is a cut-short null has nothing to map, so its syntax error is
    // reported at once.
    if (doc.syntax_error && doc.root.kind == Kind::Null && doc.root.truncated) throw ReadFailure{*doc.syntax_error};
    // A syntax error that comes after a complete root is withheld from the reader, so mapping
    // errors inside the root are reported before it.
    const Reader rd(Syntax::Json, doc.error_after_root ? std::nullopt : doc.syntax_error);
    TrainConfig config = map_config(rd, doc.root);
    // A text with any syntax error never yields a configuration, even when every field mapped
    // cleanly.
    if (doc.syntax_error) throw ReadFailure{*doc.syntax_error};
    return config;
  } catch (const ReadFailure& f) {
    throw_config_error(Syntax::Json, text, f.problem);
  }
}

}  // namespace lumra::train
