/*
 * Converts a ModelBundle to the model file's bytes and back, and moves those bytes to and from
 * disk. to_bytes checks the bundle, writes the magic, the little-endian version and the encoded
 * payload; from_bytes checks the length, magic and version before decoding, then checks the
 * decoded bundle again. write and read wrap these two with folder creation, an atomic write and a
 * regular-file read. Each codec or I/O failure is rethrown as a base::Error rooted in a
 * ModelFileError of the matching kind.
 */
#include "model/model_file/model_file.h"

#include <cstring>

#include "base/error.h"
#include "base/files.h"
#include "model/model_file/codec.h"
#include "model/model_file/encoding.h"

namespace lumra::model {

using codec::CodecError;

std::string ModelFile::to_bytes(const ModelBundle& bundle) {
  try {
    // Checked before any byte is produced, so an inconsistent bundle reaches the catch below as an
    // Encode failure.
    if (auto problem = find_inconsistency(bundle)) encoding::invalid(*problem);
    codec::Writer w;
    w.reserve(encoding::size_hint(bundle));
    for (auto b : MAGIC) w.byte(b);
    // Least significant byte first: VERSION 2 is written as 02 00 00 00.
    for (int i = 0; i < 4; ++i) w.byte(static_cast<std::uint8_t>(VERSION >> (8 * i)));
    encoding::put_bundle(w, bundle);
    return w.take();
  } catch (const CodecError& e) {
    throw base::Error::from_root(ModelFileError::encode(e.what()));
  }
}

ModelBundle ModelFile::from_bytes(std::string_view bytes, std::string_view path) {
  const std::string shown(path);
  // kHeaderBytes is the 4 magic bytes plus the 4 version bytes; shorter input is refused before
  // any byte is read.
  if (bytes.size() < kHeaderBytes)
    throw base::Error::from_root(ModelFileError::truncated(shown, bytes.size(), kHeaderBytes));
  std::array<std::uint8_t, 4> magic;
  std::memcpy(magic.data(), bytes.data(), 4);
  if (magic != MAGIC) throw base::Error::from_root(ModelFileError::bad_magic(shown, magic));
  std::uint32_t version = 0;
  // The cast through uint8_t keeps a byte above 0x7F from sign-extending when char is signed.
  for (int i = 0; i < 4; ++i) version |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[4 + i])) << (8 * i);
  if (version != VERSION) throw base::Error::from_root(ModelFileError::version_mismatch(shown, version, VERSION));
  try {
    codec::Reader r(bytes.substr(kHeaderBytes));
    ModelBundle bundle = encoding::get_bundle(r);
    // get_bundle does not run find_inconsistency, so the decoded bundle is checked here; the catch
    // turns a failure into Decode.
    if (auto problem = find_inconsistency(bundle)) encoding::invalid(*problem);
    return bundle;
  } catch (const CodecError& e) {
    throw base::Error::from_root(ModelFileError::decode(shown, e.what()));
  }
}

void ModelFile::write(const std::filesystem::path& path, const ModelBundle& bundle) {
  const std::string bytes = to_bytes(bundle);
  const auto parent = path.parent_path();
  // A bare file name has an empty parent, and no folder is created.
  if (!parent.empty()) {
    try {
      base::create_dirs(parent);
    } catch (const base::Error& e) {
      throw base::Error::from_root(ModelFileError::io(base::display(parent), e.message()));
    }
  }
  try {
    base::write_file_atomic(path, bytes);
  } catch (const base::Error& e) {
    throw base::Error::from_root(ModelFileError::io(base::display(path), e.message()));
  }
}

ModelBundle ModelFile::read(const std::filesystem::path& path) {
  const std::string shown = base::display(path);
  std::string bytes;
  try {
    bytes = base::read_regular_file(path);
  } catch (const base::Error& e) {
    throw base::Error::from_root(ModelFileError::io(shown, e.message()));
  }
  // Passing `shown` makes decode messages name the file with the same text as Io messages.
  return from_bytes(bytes, shown);
}

}  // namespace lumra::model
