// TextGrids: any file either reads into a document or fails with an error
// naming it; a document that reads writes out and reads back to itself.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/error.h"
#include "fuzz_support.h"
#include "io/textgrid.h"

namespace {

// Reading trims labels and names and parses the written numbers; a document
// made of such values is a fixed point of write-then-read.
bool fixed_point_candidate(const lumra::io::TextGrid& doc) {
  auto ok = [](double x) { return std::isfinite(x); };
  if (!ok(doc.xmin) || !ok(doc.xmax)) return false;
  for (const auto& t : doc.tiers) {
    if (!ok(t.xmin) || !ok(t.xmax)) return false;
    for (const auto& iv : t.intervals)
      if (!ok(iv.xmin) || !ok(iv.xmax)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumra;
  fuzz::quiet_logs();
  const auto path = fuzz::scratch_file("input.TextGrid", data, size);
  try {
    const io::TextGrid doc = io::TextGrid::read(path);
    if (fixed_point_candidate(doc)) {
      // Writing rounds times that are within 1e-14 of an integer; one pass
      // settles them, after which the text is stable.
      const std::string once = io::write_textgrid_text(io::TextGrid::parse(io::write_textgrid_text(doc)));
      if (io::write_textgrid_text(io::TextGrid::parse(once)) != once) std::abort();
    }
  } catch (const base::Error& e) {
    if (std::string_view(e.what()).find(path.string()) == std::string_view::npos) std::abort();
  }
  return 0;
}
