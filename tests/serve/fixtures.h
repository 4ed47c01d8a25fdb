// Small files for the viewer tests: 16-bit PCM WAV files and TextGrids.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "io/textgrid.h"
#include "support/wav.h"

namespace lumra::test {

using namespace lumra::serve;

// A sine burst of `seconds`.
inline std::vector<std::int16_t> tone(double seconds, std::uint32_t rate = 16000) {
  std::vector<std::int16_t> s(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 220.0 * static_cast<double>(i) / rate));
  return s;
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A "words" and a "phones" tier over [0, duration].
inline io::TextGrid two_tier_textgrid(double duration) {
  io::TextGrid tg;
  tg.xmin = 0;
  tg.xmax = duration;
  io::Tier words{
      "words", 0, duration, {{0, 0.1, ""}, {0.1, duration * 0.6, "hello"}, {duration * 0.6, duration, "world"}}};
  io::Tier phones{"phones",
                  0,
                  duration,
                  {{0, 0.1, ""}, {0.1, 0.2, "HH"}, {0.2, duration * 0.6, "AH"}, {duration * 0.6, duration, "W"}}};
  tg.tiers = {words, phones};
  return tg;
}

}  // namespace lumra::test
