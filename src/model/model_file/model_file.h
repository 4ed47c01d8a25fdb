// The model file: the 4-byte magic "LUMR", the format version 2 as unsigned
// 32-bit little-endian, then the seventeen `ModelBundle` fields in order in the
// compact codec of codec.h. Bytes after the last field are ignored.
//
// Every failure is thrown as a base::Error whose root is a `ModelFileError`
// (errors.h); callers add their own context ("writing intermediate model {}").
// A payload that decodes but breaks an invariant of the bundle (bundle.h) is
// refused as a `Decode` failure naming the first inconsistency, so nothing that
// reads a model ever indexes with ids or counts it has not checked.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "model/errors.h"
#include "model/model_file/bundle.h"

namespace lumra::model {

struct ModelFile {
  static constexpr std::array<std::uint8_t, 4> MAGIC = kModelFileMagic;
  static constexpr std::uint32_t VERSION = 2;
  static constexpr std::size_t kHeaderBytes = 8;
  // The default file name of a model.
  static constexpr std::string_view kDefaultName = "model.lumra";

  // Encodes the bundle whole into memory, then creates the parent folders and
  // writes the file to a temporary name beside `path` and renames it into place,
  // so a failure never leaves a partial file where a model was. Failures: Encode
  // (an inconsistent bundle; nothing is touched), Io on the parent folder, Io on
  // the file.
  static void write(const std::filesystem::path& path, const ModelBundle& bundle);

  // Reads and decodes the whole file; the acoustic models take fresh versions
  // (`am` first). Only a regular file is read, and never beyond the size it has
  // when opened: a device or pipe is an Io failure "not a regular file".
  // Failures: Io, Truncated, BadMagic, VersionMismatch, Decode.
  static ModelBundle read(const std::filesystem::path& path);

  // The whole file's bytes for `bundle` (header included). Throws like `write`'s
  // Encode failure.
  static std::string to_bytes(const ModelBundle& bundle);

  // Decodes a whole file held in memory; `path` is the display text used in
  // messages. Throws like `read`, without the Io failure.
  static ModelBundle from_bytes(std::string_view bytes, std::string_view path);
};

}  // namespace lumra::model
