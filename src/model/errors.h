// Typed errors at the bottom of error chains: model files (`ModelFileError`),
// Kaldi binary objects (`KaldiReadError`) and MFA model imports (`MfaImportError`);
// base/typed_error.h describes the plumbing they share.
//
// Variants that wrap an inner error (the OS error of `Io`, the codec error, the
// ZIP reader's error, the `KaldiReadError` of `MfaImportError::Parse`) print the
// inner text inside their own message and expose it through `source_chain()`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/typed_error.h"

namespace lumra::model {

// The first four bytes of a lumra model file, "LUMR".
inline constexpr std::array<std::uint8_t, 4> kModelFileMagic = {0x4c, 0x55, 0x4d, 0x52};

// The variants of `ModelFileError`.
struct ModelFileErrorVariants {
  enum class Kind { Io, BadMagic, Truncated, VersionMismatch, Decode, Encode };
  struct Io {
    std::string path;
    std::string source;  // the OS error text
  };
  struct BadMagic {
    std::string path;
    std::array<std::uint8_t, 4> found;
  };
  struct Truncated {
    std::string path;
    std::size_t len;
    std::size_t need;
  };
  struct VersionMismatch {
    std::string path;
    std::uint32_t found;
    std::uint32_t expected;
  };
  struct Decode {
    std::string path;
    std::string source;  // the codec's message
  };
  struct Encode {
    std::string source;  // the codec's message
  };
  // Alternatives in the order of `Kind`.
  using Variant = std::variant<Io, BadMagic, Truncated, VersionMismatch, Decode, Encode>;
};

class ModelFileError : public base::TypedErrorOf<ModelFileErrorVariants> {
 public:
  explicit ModelFileError(Variant v);
  static ModelFileError io(std::string path, std::string source) {
    return ModelFileError(Io{std::move(path), std::move(source)});
  }
  static ModelFileError bad_magic(std::string path, std::array<std::uint8_t, 4> found) {
    return ModelFileError(BadMagic{std::move(path), found});
  }
  static ModelFileError truncated(std::string path, std::size_t len, std::size_t need) {
    return ModelFileError(Truncated{std::move(path), len, need});
  }
  static ModelFileError version_mismatch(std::string path, std::uint32_t found, std::uint32_t expected) {
    return ModelFileError(VersionMismatch{std::move(path), found, expected});
  }
  static ModelFileError decode(std::string path, std::string source) {
    return ModelFileError(Decode{std::move(path), std::move(source)});
  }
  static ModelFileError encode(std::string source) { return ModelFileError(Encode{std::move(source)}); }

  std::string debug() const;
  // The inner error's text for Io, Decode and Encode; empty otherwise.
  std::vector<std::string> source_chain() const;
};

// The variants of `KaldiReadError`.
struct KaldiReadErrorVariants {
  enum class Kind { Eof, NotBinary, BadToken, BadWidth, Malformed };
  // `offset` counts bytes from the first byte of the object's buffer (the "\0" of
  // the binary header is offset 0).
  struct Eof {
    std::size_t offset;  // where the missing bytes should have started
    std::size_t need;    // how many bytes are missing there
  };
  struct NotBinary {
    std::array<std::uint8_t, 2> found;
  };
  struct BadToken {
    std::size_t offset;  // where the token read began, before skipped white space
    std::string expected;
    std::string found;
  };
  struct BadWidth {
    std::size_t offset;  // of the size byte
    std::string what;    // "integer", "unsigned integer", "float" or "integer-vector element"
    std::size_t want;
    std::uint8_t got;
  };
  struct Malformed {
    std::size_t offset;
    std::string msg;
  };
  using Variant = std::variant<Eof, NotBinary, BadToken, BadWidth, Malformed>;
};

class KaldiReadError : public base::TypedErrorOf<KaldiReadErrorVariants> {
 public:
  explicit KaldiReadError(Variant v);
  static KaldiReadError eof(std::size_t offset, std::size_t need) { return KaldiReadError(Eof{offset, need}); }
  static KaldiReadError not_binary(std::array<std::uint8_t, 2> found) { return KaldiReadError(NotBinary{found}); }
  static KaldiReadError bad_token(std::size_t offset, std::string expected, std::string found) {
    return KaldiReadError(BadToken{offset, std::move(expected), std::move(found)});
  }
  static KaldiReadError bad_width(std::size_t offset, std::string what, std::size_t want, std::uint8_t got) {
    return KaldiReadError(BadWidth{offset, std::move(what), want, got});
  }
  static KaldiReadError malformed(std::size_t offset, std::string msg) {
    return KaldiReadError(Malformed{offset, std::move(msg)});
  }

  std::string debug() const;
  // A KaldiReadError ends its chain: always empty.
  std::vector<std::string> source_chain() const { return {}; }
};

// The variants of `MfaImportError`.
struct MfaImportErrorVariants {
  enum class Kind { Io, Zip, Missing, Parse, BadContent, Inconsistent };
  struct Io {
    std::string path;  // the model path, or the member that failed to read
    std::string source;
  };
  struct Zip {
    std::string path;
    std::string source;  // the ZIP reader's message
  };
  struct Missing {
    std::string path;
    std::string missing;  // member name, e.g. "tree"
  };
  struct Parse {
    std::string file;
    KaldiReadError source;
  };
  struct BadContent {
    std::string file;
    std::string msg;
  };
  struct Inconsistent {
    std::string text;
  };
  using Variant = std::variant<Io, Zip, Missing, Parse, BadContent, Inconsistent>;
};

class MfaImportError : public base::TypedErrorOf<MfaImportErrorVariants> {
 public:
  explicit MfaImportError(Variant v);
  static MfaImportError io(std::string path, std::string source) {
    return MfaImportError(Io{std::move(path), std::move(source)});
  }
  static MfaImportError zip(std::string path, std::string source) {
    return MfaImportError(Zip{std::move(path), std::move(source)});
  }
  static MfaImportError missing(std::string path, std::string member) {
    return MfaImportError(Missing{std::move(path), std::move(member)});
  }
  static MfaImportError parse(std::string file, KaldiReadError source) {
    return MfaImportError(Parse{std::move(file), std::move(source)});
  }
  static MfaImportError bad_content(std::string file, std::string msg) {
    return MfaImportError(BadContent{std::move(file), std::move(msg)});
  }
  static MfaImportError inconsistent(std::string text) { return MfaImportError(Inconsistent{std::move(text)}); }

  std::string debug() const;
  // Io and Zip: the inner text; Parse: the KaldiReadError's message (which ends the chain).
  std::vector<std::string> source_chain() const;
};

}  // namespace lumra::model
