/*
 * Tests the cutting of a pass into chunks. The tests cover parsing the frame budget from text,
 * overriding it from the environment, and splitting utterances into chunks by speaker under a
 * frame budget. They also cover laying chunks out by position with plan_pass_chunks, chunk_order
 * and chunk_ranges. features_of builds zero-filled two-column features with only the frame counts
 * and speakers that these functions read.
 */
#include "align/chunk.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"

namespace lumra::test {
namespace {

using namespace lumra::align;

using Chunks = std::vector<std::vector<std::size_t>>;
using Ids = std::vector<std::size_t>;

// Base features with the given frame counts (2 columns) and speakers.
CorpusFeatures features_of(const std::vector<std::size_t>& frames, const std::vector<std::size_t>& speakers) {
  CorpusFeatures f;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    f.features.emplace_back(frames[i], 2, 0.0f);
    f.speaker_of.push_back(speakers[i]);
  }
  // The speaker count is one more than the largest speaker, and at least 1. fmllr gets one empty
  // slot per speaker.
  std::size_t n = 1;
  for (std::size_t s : speakers) n = std::max(n, s + 1);
  f.num_speakers = n;
  f.fmllr.assign(n, std::nullopt);
  return f;
}

TEST(ChunkFrames, ParsesOnlyPlainPositiveNumbers) {
  // Surrounding whitespace, including Unicode spaces, and a single leading plus are accepted. The
  // largest uint64 value parses, while one more overflows to nothing. Zero, signs, exponents,
  // separators, decimals and empty text are rejected. The byte literal is split in two so that the
  // hex escape cannot absorb the following "5".
  const struct {
    std::string text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {" +250000\n", 250000},
      {"7", 7},
      {"\u00a0\u3000 42\u2029", 42},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"1e6", std::nullopt},
      {"1_000", std::nullopt},
      {"12 000", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++5", std::nullopt},
      {"\xff"
       "5",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_chunk_frames(c.text), c.value) << c.text;
}

TEST(ChunkFrames, EnvironmentOverridesTheConfiguredValue) {
  const char* old = std::getenv(kChunkFramesEnv);
  // The variable's previous value is saved and restored at the end, so other tests see the
  // environment unchanged.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv(kChunkFramesEnv);
  EXPECT_EQ(chunk_frames_from_env(1200000), 1200000u);
  ::setenv(kChunkFramesEnv, " +250000\n", 1);
  EXPECT_EQ(chunk_frames_from_env(1200000), 250000u);
  ::setenv(kChunkFramesEnv, "0", 1);
  // Zero and text that is not a number both fall back to the configured value.
  EXPECT_EQ(chunk_frames_from_env(99), 99u);
  ::setenv(kChunkFramesEnv, "lots", 1);
  EXPECT_EQ(chunk_frames_from_env(99), 99u);
  if (saved)
    ::setenv(kChunkFramesEnv, saved->c_str(), 1);
  else
    ::unsetenv(kChunkFramesEnv);
}

TEST(SplitIntoChunks, FrameBudgetAndSpeakerOrder) {
  const struct {
    const char* name;
    std::vector<std::size_t> frames, speakers;
    Ids utterances;
    std::uint64_t target;
    Chunks expected;
  } cases[] = {
      {"fits exactly", {400, 400, 400}, {0, 0, 0}, {0, 1, 2}, 800, {{0, 1}, {2}}},
      {"one frame short", {400, 400, 400}, {0, 0, 0}, {0, 1, 2}, 799, {{0}, {1}, {2}}},
      {"speakers interleave", {10, 10, 10, 10}, {0, 1, 0, 1}, {0, 1, 2, 3}, 1000, {{0, 2, 1, 3}}},
      {"speaker order, list order within", {10, 10, 10, 10}, {1, 0, 1, 0}, {2, 3, 0, 1}, 1000, {{3, 1, 2, 0}}},
      {"a speaker boundary does not cut", {5, 5, 5}, {0, 1, 1}, {0, 1, 2}, 10, {{0, 1}, {2}}},
      {"long utterance alone", {10, 5000, 10}, {0, 0, 0}, {0, 1, 2}, 1000, {{0}, {1}, {2}}},
      {"target 0 acts as 1", {1, 0, 1, 2}, {0, 0, 0, 0}, {0, 1, 2, 3}, 0, {{0, 1}, {2}, {3}}},
      {"subset of the corpus", {3, 3, 3, 3, 3}, {0, 1, 0, 1, 0}, {1, 4}, 100, {{4, 1}}},
      {"nothing to cut", {3}, {0}, {}, 100, {}},
  };
  for (const auto& c : cases) {
    const CorpusFeatures f = features_of(c.frames, c.speakers);
    EXPECT_EQ(split_into_chunks(f, c.utterances, c.target), c.expected) << c.name;
  }
}

TEST(SplitIntoChunks, LogsTheCut) {
  const CorpusFeatures f = features_of({400, 400, 400}, {0, 0, 0});
  base::log::CaptureLog log;
  // A target of 0 is logged as 1, and each utterance of 400 frames becomes its own chunk.
  split_into_chunks(f, Ids{0, 1, 2}, 0);
  const auto events = log.find("split pass into chunks", base::log::Level::Debug);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "lumra_train::pipeline::chunk");
  EXPECT_EQ(events[0].field("utterances"), "3");
  EXPECT_EQ(events[0].field("chunks"), "3");
  EXPECT_EQ(events[0].field("target_frames"), "1");
  log.clear();
  // An empty list is cut without any log event.
  split_into_chunks(f, Ids{}, 0);
  EXPECT_TRUE(log.events().empty());
}

TEST(SplitIntoChunks, BadIndicesAreFatal) {
  const CorpusFeatures f = features_of({1, 1}, {0, 1});
  // Utterance 2 is beyond the two utterances, and speaker 5 is not below the speaker count of 2.
  // Both are fatal.
  EXPECT_THROW(split_into_chunks(f, Ids{0, 2}, 10), base::Fatal);
  CorpusFeatures bad = f;
  bad.speaker_of[1] = 5;
  EXPECT_THROW(split_into_chunks(bad, Ids{0, 1}, 10), base::Fatal);
}

TEST(PassChunks, PositionsAndLayout) {
  // Speakers interleave in the list, so chunks gather positions out of order.
  const CorpusFeatures f = features_of({4, 4, 4, 4, 4, 4}, {0, 1, 0, 1, 2, 0});
  // Utterances 1 to 5 have speakers 1, 0, 1, 2, 0. With 4 frames each and a budget of 8, speaker 0
  // gives {2,5} at positions {1,4}, speaker 1 gives {1,3} at {0,2}, and speaker 2 gives {4} at
  // {3}.
  const Ids list{1, 2, 3, 4, 5};  // positions 0..4
  const auto chunks = plan_pass_chunks(f, list, 8);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].utterances, (Ids{2, 5}));
  EXPECT_EQ(chunks[0].positions, (Ids{1, 4}));
  EXPECT_EQ(chunks[1].utterances, (Ids{1, 3}));
  EXPECT_EQ(chunks[1].positions, (Ids{0, 2}));
  EXPECT_EQ(chunks[2].utterances, (Ids{4}));
  EXPECT_EQ(chunks[2].positions, (Ids{3}));
  for (const auto& c : chunks)
    for (std::size_t k = 0; k < c.positions.size(); ++k) EXPECT_EQ(list[c.positions[k]], c.utterances[k]);

  // chunk_order concatenates the chunks' positions. chunk_ranges gives each chunk's consecutive
  // span within that order.
  EXPECT_EQ(chunk_order(chunks), (Ids{1, 4, 0, 2, 3}));
  const auto ranges = chunk_ranges(chunks);
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0].begin, 0u);
  EXPECT_EQ(ranges[0].end, 2u);
  EXPECT_EQ(ranges[1].begin, 2u);
  EXPECT_EQ(ranges[1].end, 4u);
  EXPECT_EQ(ranges[2].begin, 4u);
  EXPECT_EQ(ranges[2].end, 5u);
}

}  // namespace
}  // namespace lumra::test
