/*
 * Builds the three error classes declared in errors.h. Each constructor first passes every
 * free-text field of the active alternative to clean_text, then formats the user-facing message_
 * once from those fields, so the message always shows cleaned text. debug() renders a struct-like
 * form with strings wrapped in quoted, and source_chain() exposes the text of any wrapped inner
 * error. Every rendering uses std::visit with an Overloaded visitor, so an alternative added to a
 * Variant without a matching lambda here fails to compile.
 */
#include "model/errors.h"

#include <fmt/format.h>

namespace lumra::model {
using base::clean_text;
using base::format_bytes;
using base::Overloaded;
using base::quoted;

// ---------------------------------------------------------------- ModelFileError

ModelFileError::ModelFileError(Variant v) : TypedErrorOf(std::move(v)) {
  // Cleaning must come before message_ is formatted below. Numeric and byte-array fields are not
  // text, so only strings are passed to clean_text.
  std::visit(Overloaded{
                 [](Io& e) {
                   clean_text(e.path);
                   clean_text(e.source);
                 },
                 [](BadMagic& e) { clean_text(e.path); },
                 [](Truncated& e) { clean_text(e.path); },
                 [](VersionMismatch& e) { clean_text(e.path); },
                 [](Decode& e) {
                   clean_text(e.path);
                   clean_text(e.source);
                 },
                 [](Encode& e) { clean_text(e.source); },
             },
             value_);
  // The message is built once and stored. For example, Truncated{path "m.lumr", len 10, need 16}
  // gives "m.lumr is truncated: 10 bytes, need at least 16".
  message_ = std::visit(Overloaded{
                            [](const Io& e) { return fmt::format("i/o error on {}: {}", e.path, e.source); },
                            [](const BadMagic& e) {
                              // Both the bytes found and the expected kModelFileMagic are printed
                              // through format_bytes, so non-printable header bytes never reach
                              // the message raw.
                              return fmt::format("{} is not a lumra model file (bad magic {}, expected {})", e.path,
                                                 format_bytes(e.found), format_bytes(kModelFileMagic));
                            },
                            [](const Truncated& e) {
                              return fmt::format("{} is truncated: {} bytes, need at least {}", e.path, e.len, e.need);
                            },
                            [](const VersionMismatch& e) {
                              return fmt::format("{} has format version {}, but this build reads version {}", e.path,
                                                 e.found, e.expected);
                            },
                            [](const Decode& e) { return fmt::format("failed to decode {}: {}", e.path, e.source); },
                            [](const Encode& e) { return fmt::format("failed to encode model: {}", e.source); },
                        },
                        value_);
}

// Every string is wrapped in quoted and numbers print raw. The doubled braces are fmt's escape for
// literal braces, so Truncated prints as "Truncated { path: "m.lumr", len: 10, need: 16 }".
std::string ModelFileError::debug() const {
  return std::visit(
      Overloaded{
          [](const Io& e) { return fmt::format("Io {{ path: {}, source: {} }}", quoted(e.path), quoted(e.source)); },
          [](const BadMagic& e) {
            return fmt::format("BadMagic {{ path: {}, found: {} }}", quoted(e.path), format_bytes(e.found));
          },
          [](const Truncated& e) {
            return fmt::format("Truncated {{ path: {}, len: {}, need: {} }}", quoted(e.path), e.len, e.need);
          },
          [](const VersionMismatch& e) {
            return fmt::format("VersionMismatch {{ path: {}, found: {}, expected: {} }}", quoted(e.path), e.found,
                               e.expected);
          },
          [](const Decode& e) {
            return fmt::format("Decode {{ path: {}, source: {} }}", quoted(e.path), quoted(e.source));
          },
          [](const Encode& e) { return fmt::format("Encode {{ source: {} }}", quoted(e.source)); },
      },
      value_);
}

// Only the variants that wrap an inner error give a link, and each gives exactly one: its source
// text, already cleaned by the constructor. BadMagic, Truncated and VersionMismatch end the chain.
std::vector<std::string> ModelFileError::source_chain() const {
  if (auto* e = get_if<Io>()) return {e->source};
  if (auto* e = get_if<Decode>()) return {e->source};
  if (auto* e = get_if<Encode>()) return {e->source};
  return {};
}

// ---------------------------------------------------------------- KaldiReadError

KaldiReadError::KaldiReadError(Variant v) : TypedErrorOf(std::move(v)) {
  // Tokens are kept as read; `quoted` makes them printable.
  if (auto* e = std::get_if<Malformed>(&value_)) clean_text(e->msg);
  // BadWidth's `what` is cleaned because the message prints it unquoted, while BadToken's tokens
  // go through quoted instead.
  if (auto* e = std::get_if<BadWidth>(&value_)) clean_text(e->what);
  // Offsets count bytes from the start of the object's buffer.
  message_ = std::visit(
      Overloaded{
          [](const Eof& e) {
            return fmt::format("unexpected end of file at offset {}: need {} more bytes", e.offset, e.need);
          },
          [](const NotBinary& e) {
            // The escaped backslash prints a literal \0B header name, not a NUL character.
            return fmt::format("not a Kaldi binary file: expected a \\0B header, found {}", format_bytes(e.found));
          },
          [](const BadToken& e) {
            return fmt::format("at offset {}: expected token {}, found {}", e.offset, quoted(e.expected),
                               quoted(e.found));
          },
          [](const BadWidth& e) {
            // The size byte is widened to unsigned so it always prints as a number.
            return fmt::format("at offset {}: expected a {}-byte {}, but the size byte says {}", e.offset, e.want,
                               e.what, static_cast<unsigned>(e.got));
          },
          [](const Malformed& e) { return fmt::format("at offset {}: {}", e.offset, e.msg); },
      },
      value_);
}

// debug() quotes the same strings that message_ leaves as plain text, for example Malformed's msg.
std::string KaldiReadError::debug() const {
  return std::visit(
      Overloaded{
          [](const Eof& e) { return fmt::format("Eof {{ offset: {}, need: {} }}", e.offset, e.need); },
          [](const NotBinary& e) { return fmt::format("NotBinary {{ found: {} }}", format_bytes(e.found)); },
          [](const BadToken& e) {
            return fmt::format("BadToken {{ offset: {}, expected: {}, found: {} }}", e.offset, quoted(e.expected),
                               quoted(e.found));
          },
          [](const BadWidth& e) {
            return fmt::format("BadWidth {{ offset: {}, what: {}, want: {}, got: {} }}", e.offset, quoted(e.what),
                               e.want, static_cast<unsigned>(e.got));
          },
          [](const Malformed& e) {
            return fmt::format("Malformed {{ offset: {}, msg: {} }}", e.offset, quoted(e.msg));
          },
      },
      value_);
}

// ---------------------------------------------------------------- MfaImportError

MfaImportError::MfaImportError(Variant v) : TypedErrorOf(std::move(v)) {
  // Parse cleans only its file name, because its source is a KaldiReadError whose constructor
  // already prepared its own message.
  std::visit(Overloaded{
                 [](Io& e) {
                   clean_text(e.path);
                   clean_text(e.source);
                 },
                 [](Zip& e) {
                   clean_text(e.path);
                   clean_text(e.source);
                 },
                 [](Missing& e) {
                   clean_text(e.path);
                   clean_text(e.missing);
                 },
                 [](Parse& e) { clean_text(e.file); },
                 [](BadContent& e) {
                   clean_text(e.file);
                   clean_text(e.msg);
                 },
                 [](Inconsistent& e) { clean_text(e.text); },
             },
             value_);
  // Parse embeds the inner error's message. For example, file "tree" with Eof{120, 4} gives
  // "failed to parse tree: unexpected end of file at offset 120: need 4 more bytes".
  message_ =
      std::visit(Overloaded{
                     [](const Io& e) { return fmt::format("i/o error on {}: {}", e.path, e.source); },
                     [](const Zip& e) { return fmt::format("{} is not a readable zip archive: {}", e.path, e.source); },
                     [](const Missing& e) {
                       return fmt::format("{} does not look like an MFA model: no {} inside it", e.path, e.missing);
                     },
                     [](const Parse& e) { return fmt::format("failed to parse {}: {}", e.file, e.source.message()); },
                     [](const BadContent& e) { return fmt::format("failed to parse {}: {}", e.file, e.msg); },
                     [](const Inconsistent& e) {
                       return fmt::format("the imported tree and topology do not agree with final.mdl: {}", e.text);
                     },
                 },
                 value_);
}

std::string MfaImportError::debug() const {
  return std::visit(
      Overloaded{
          [](const Io& e) { return fmt::format("Io {{ path: {}, source: {} }}", quoted(e.path), quoted(e.source)); },
          [](const Zip& e) { return fmt::format("Zip {{ path: {}, source: {} }}", quoted(e.path), quoted(e.source)); },
          [](const Missing& e) {
            return fmt::format("Missing {{ path: {}, missing: {} }}", quoted(e.path), quoted(e.missing));
          },
          [](const Parse& e) {
            // The inner KaldiReadError's debug form is nested unquoted, since it is already
            // structured text.
            return fmt::format("Parse {{ file: {}, source: {} }}", quoted(e.file), e.source.debug());
          },
          [](const BadContent& e) {
            return fmt::format("BadContent {{ file: {}, msg: {} }}", quoted(e.file), quoted(e.msg));
          },
          [](const Inconsistent& e) { return fmt::format("Inconsistent({})", quoted(e.text)); },
      },
      value_);
}

// Io and Zip give one link each. Parse gives the inner message followed by the inner error's own
// chain, which is always empty for a KaldiReadError, so Parse also gives one link. Missing,
// BadContent and Inconsistent give none.
std::vector<std::string> MfaImportError::source_chain() const {
  if (auto* e = get_if<Io>()) return {e->source};
  if (auto* e = get_if<Zip>()) return {e->source};
  if (auto* e = get_if<Parse>()) {
    std::vector<std::string> links{e->source.message()};
    for (auto& link : e->source.source_chain()) links.push_back(link);
    return links;
  }
  return {};
}

}  // namespace lumra::model
