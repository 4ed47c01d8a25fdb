// 16-bit PCM WAV files for tests that need audio on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace lumra::test {

// Writes `samples` (interleaved when `channels` > 1) as a 16-bit PCM WAV file,
// creating its folder.
inline void write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples,
                      std::uint32_t rate = 16000, std::uint16_t channels = 1) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::string b;
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const auto u16 = [&](std::uint16_t v) {
    b.push_back(static_cast<char>(v & 0xff));
    b.push_back(static_cast<char>(v >> 8));
  };
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  b += "RIFF";
  u32(36 + data_bytes);
  b += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  b += "data";
  u32(data_bytes);
  for (const std::int16_t s : samples) u16(static_cast<std::uint16_t>(s));
  std::ofstream(path, std::ios::binary) << b;
}

// `count` samples of silence.
inline std::vector<std::int16_t> silence(std::size_t count) { return std::vector<std::int16_t>(count, 0); }

}  // namespace lumra::test
