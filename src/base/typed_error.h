// The plumbing shared by the typed errors at the bottom of error chains
// (`AudioError` in audio/errors.h; `ModelFileError`, `KaldiReadError` and
// `MfaImportError` in model/errors.h).
//
// Each type is a closed set of variants. A value holds one variant struct with its
// named fields; `kind()` names the variant, `what()` is its fixed message text with
// the fields filled in, `debug()` the debug form for logs
// (`BadMagic { path: "m.lumra", found: [50, 4b, 03, 04] }`).
//
// Variants that wrap an inner error print the inner text inside their own message
// and expose it through `source_chain()`. Raise them as
//
//   throw base::Error::from_root(AudioError::open(path_text, base::text::os_error_text(errno)));
//
// whose chain is the one link "failed to open audio file a.wav: No such file or
// directory (os error 2)": the inner text, already inside the message, is not
// repeated as a link of its own. Callers add their own context
// (`add_context("reading audio for utterance u1")`), and `root_as<AudioError>()`
// recovers the typed value.
//
// Paths are stored as display text: invalid UTF-8 becomes U+FFFD on construction
// (`clean_text`). Inner errors of outside components are kept as their message text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace lumra::base {

// "[50, 4b, 03, 04]": each byte as two lower-case hex digits.
std::string format_bytes(const std::uint8_t* bytes, std::size_t n);
template <std::size_t N>
std::string format_bytes(const std::array<std::uint8_t, N>& bytes) {
  return format_bytes(bytes.data(), N);
}

// `s` in double quotes, escaped so the result is one line: a backslash before '"'
// and '\', "\t", "\r", "\n", "\0", other control characters (and U+2028, U+2029)
// as "\u{hex}". Invalid UTF-8 becomes U+FFFD first.
std::string quoted(std::string_view s);

// Replaces invalid UTF-8 in `s` by U+FFFD: texts of typed errors reach people and
// Python strings.
void clean_text(std::string& s);

// Visitor of several lambdas, for std::visit over the variants.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// The precomputed message of every typed error.
class TypedError : public std::exception {
 public:
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 protected:
  std::string message_;
};

// The accessors every typed error offers, over `Variants`: a record declaring the
// `Kind` enum, one struct per variant and `Variant`, the std::variant of those
// structs in the order of `Kind`. The error class inherits these names, so
// `ModelFileError::Io` and `ModelFileError::Kind::Io` name the variant and its kind.
template <class Variants>
class TypedErrorOf : public TypedError, public Variants {
 public:
  using Kind = typename Variants::Kind;
  using Variant = typename Variants::Variant;
  static_assert(std::is_enum_v<Kind>);

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  const Variant& value() const noexcept { return value_; }
  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&value_);
  }

 protected:
  explicit TypedErrorOf(Variant v) : value_(std::move(v)) {}

  Variant value_;
};

}  // namespace lumra::base
