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
    const model::ModelBundle bundle = model::ModelFile::from_bytes(bytes, "fuzz.lumra");
    const std::string again = model::ModelFile::to_bytes(bundle);
    const model::ModelBundle reread = model::ModelFile::from_bytes(again, "again.lumra");
    if (model::ModelFile::to_bytes(reread) != again) std::abort();  // not a fixed point
  } catch (const base::Error& e) {
    if (!e.root_as<model::ModelFileError>()) std::abort();
    if (std::string_view(e.what()).find("fuzz.lumra") == std::string_view::npos) std::abort();
  }
  return 0;
}
