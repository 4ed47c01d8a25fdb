// Model files: any bytes either read into a bundle that encodes and reads back
// identically, or fail with a ModelFileError naming the file.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/error.h"
#include "model/errors.h"
#include "model/model_file/model_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumra;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const kaldi::ModelBundle bundle = kaldi::ModelFile::from_bytes(bytes, "fuzz.lumra");
    const std::string again = kaldi::ModelFile::to_bytes(bundle);
    const kaldi::ModelBundle reread = kaldi::ModelFile::from_bytes(again, "again.lumra");
    if (kaldi::ModelFile::to_bytes(reread) != again) std::abort();  // not a fixed point
  } catch (const base::Error& e) {
    if (!e.root_as<kaldi::ModelFileError>()) std::abort();
    if (std::string_view(e.what()).find("fuzz.lumra") == std::string_view::npos) std::abort();
  }
  return 0;
}
