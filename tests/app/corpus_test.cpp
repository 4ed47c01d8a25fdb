#include "app/corpus.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/wav.h"

namespace lumra::test {
namespace {

// `frames` frames of `channels` channels of a saw-tooth.
std::vector<std::int16_t> saw(std::uint32_t frames, std::uint16_t channels) {
  std::vector<std::int16_t> s(std::size_t{frames} * channels);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int16_t>((i * 37) % 2000);
  return s;
}

// The seconds of a file are its decoded frames over its rate (a multichannel
// file counts frames, not samples); a file that cannot be decoded has none.
TEST(AudioSeconds, FramesOverRateOrNothing) {
  const TempDir dir;
  write_wav(dir.path() / "mono.wav", saw(12345, 1), 22050, 1);
  write_wav(dir.path() / "stereo.wav", saw(1000, 2), 8000, 2);
  std::ofstream(dir.path() / "junk.wav", std::ios::binary) << "RIFF\x10\0\0\0WAVEjunk";
  EXPECT_EQ(app::audio_seconds(dir.path() / "mono.wav"), 12345.0 / 22050.0);
  EXPECT_EQ(app::audio_seconds(dir.path() / "stereo.wav"), 1000.0 / 8000.0);
  EXPECT_EQ(app::audio_seconds(dir.path() / "junk.wav"), std::nullopt);
  EXPECT_EQ(app::audio_seconds(dir.path() / "missing.wav"), std::nullopt);
  EXPECT_EQ(app::audio_seconds(dir.path()), std::nullopt);  // a folder
}

}  // namespace
}  // namespace lumra::test
