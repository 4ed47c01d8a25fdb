// The generated corpus as a yardstick of alignment accuracy: its audio sounds
// like a recording (room tone, no digital silence) and its reference boundaries
// lie where the phones change in the audio.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "../fixtures/corpus_fixture.h"
#include "audio/audio.h"

namespace lumra::test {
namespace {

// RMS in 16-bit units of the samples in [from, to) seconds.
double rms(const audio::Audio& audio, double from, double to) {
  const auto first = static_cast<std::size_t>(std::max(0.0, from) * audio.sample_rate);
  const auto last = std::min(audio.samples.size(), static_cast<std::size_t>(to * audio.sample_rate));
  if (last <= first) return 0.0;
  double sum = 0.0;
  for (std::size_t i = first; i < last; ++i) sum += double(audio.samples[i]) * audio.samples[i];
  return std::sqrt(sum / double(last - first)) * 32768.0;
}

TEST(GeneratedCorpus, StartsWithRoomToneAndHasNoDigitalSilence) {
  const auto& corpus = generated_corpus();
  if (!corpus) GTEST_SKIP() << generated_corpus_skip_reason();
  for (const auto& u : corpus->utterances) {
    const audio::Audio audio = audio::load_audio(u.audio);
    // The first 200 ms: background noise only, neither speech nor zeros.
    const double lead = rms(audio, 0.0, 0.2);
    EXPECT_GT(lead, 5.0) << u.id;
    EXPECT_LT(lead, 100.0) << u.id;
    // No 10 ms stretch anywhere is digital silence.
    std::size_t zeros = 0, longest = 0;
    for (const float x : audio.samples) {
      zeros = x == 0.0f ? zeros + 1 : 0;
      longest = std::max(longest, zeros);
    }
    EXPECT_LT(longest, audio.sample_rate / 100) << u.id;
  }
}

// espeak-ng reports a stop at its release; the reference moves the boundary
// before it back to the start of the closure, so the audio just before such a
// boundary is the previous phone, not the closure's quiet.
TEST(GeneratedCorpus, ReferenceBoundaryBeforeAStopIsAtTheClosure) {
  const auto& corpus = generated_corpus();
  if (!corpus) GTEST_SKIP() << generated_corpus_skip_reason();
  std::ifstream manifest_in(corpus->root / "manifest.json");
  const auto manifest = nlohmann::json::parse(manifest_in);
  if (manifest["reference"].is_null()) GTEST_SKIP() << "no reference boundaries (libespeak-ng missing)";
  std::map<std::string, std::filesystem::path> audio_of;
  for (const auto& u : corpus->utterances) audio_of[u.id] = u.audio;

  const std::set<std::string> stops = {"P", "T", "K", "B", "D", "G", "CH", "JH"};
  std::ifstream in(corpus->root / manifest["reference"].get<std::string>());
  std::map<std::string, audio::Audio> loaded;
  std::size_t boundaries = 0, quiet_before = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string id, left, right;
    double seconds = 0.0;
    ASSERT_TRUE(std::getline(fields, id, '\t') && fields >> seconds >> left >> right) << line;
    if (!stops.contains(right)) continue;
    ASSERT_TRUE(audio_of.contains(id)) << id;
    auto it = loaded.find(id);
    if (it == loaded.end()) it = loaded.emplace(id, audio::load_audio(audio_of[id])).first;
    ++boundaries;
    if (rms(it->second, seconds - 0.010, seconds) < 300.0) ++quiet_before;
  }
  ASSERT_GT(boundaries, 50u);
  // At the release instead, most of them (two thirds in this corpus) follow a
  // quiet closure.
  EXPECT_LE(quiet_before * 50, boundaries) << quiet_before << " of " << boundaries;
}

}  // namespace
}  // namespace lumra::test
