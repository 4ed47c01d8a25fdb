// Pronunciation dictionaries: any file either reads or fails with an error
// naming it; every entry is found again under its own key.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/error.h"
#include "fuzz_support.h"
#include "io/dict.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumra;
  fuzz::quiet_logs();
  const auto path = fuzz::scratch_file("input.dict", data, size);
  try {
    const io::Dictionary dict = io::Dictionary::read(path);
    for (const auto& [word, prons] : dict.entries()) {
      if (word.empty() || prons.empty() || dict.find(word) != &prons) std::abort();
      if (io::normalize_word(word) != word) std::abort();
    }
  } catch (const base::Error& e) {
    if (std::string_view(e.what()).find(path.string()) == std::string_view::npos) std::abort();
  }
  return 0;
}
