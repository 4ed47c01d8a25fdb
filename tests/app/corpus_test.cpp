#include "app/corpus.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace lumra::test {
namespace {

// A 16-bit PCM WAV file of `frames` frames of `channels` channels.
void write_pcm16(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels, std::uint32_t frames) {
  const std::uint32_t data = frames * channels * 2;
  std::string b = "RIFF";
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const auto u16 = [&](std::uint16_t v) {
    b.push_back(static_cast<char>(v & 0xff));
    b.push_back(static_cast<char>(v >> 8));
  };
  u32(36 + data);
  b += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  b += "data";
  u32(data);
  for (std::uint32_t i = 0; i < frames * channels; ++i) u16(static_cast<std::uint16_t>((i * 37) % 2000));
  std::ofstream(path, std::ios::binary) << b;
}

// The seconds of a file are its decoded frames over its rate (a multichannel
// file counts frames, not samples); a file that cannot be decoded has none.
TEST(AudioSeconds, FramesOverRateOrNothing) {
  const TempDir dir;
  write_pcm16(dir.path() / "mono.wav", 22050, 1, 12345);
  write_pcm16(dir.path() / "stereo.wav", 8000, 2, 1000);
  std::ofstream(dir.path() / "junk.wav", std::ios::binary) << "RIFF\x10\0\0\0WAVEjunk";
  EXPECT_EQ(app::audio_seconds(dir.path() / "mono.wav"), 12345.0 / 22050.0);
  EXPECT_EQ(app::audio_seconds(dir.path() / "stereo.wav"), 1000.0 / 8000.0);
  EXPECT_EQ(app::audio_seconds(dir.path() / "junk.wav"), std::nullopt);
  EXPECT_EQ(app::audio_seconds(dir.path() / "missing.wav"), std::nullopt);
  EXPECT_EQ(app::audio_seconds(dir.path()), std::nullopt);  // a folder
}

}  // namespace
}  // namespace lumra::test
