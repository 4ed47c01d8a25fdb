/*
 * Tests the viewer's serving helpers: Range header parsing, exact-length file reads, the min/max
 * peak envelope and its query, the byte-bounded peak cache, and the TextGrid endpoint. An envelope
 * holds two floats per column, the minimum then the maximum. The streaming PeakReducer is checked
 * against reduce_peaks over the same samples, and compute_peaks over files against reduce_peaks
 * over load_audio's output. The cache tests call get_or_compute from several threads; promises
 * hold the computation open until waiting() counts every caller. Most tests build an AppState over
 * a temporary folder, and the handlers take that state first.
 */
#include "serve/api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <thread>

#include "audio/audio.h"
#include "base/error.h"
#include "base/log.h"
#include "fixtures.h"
#include "serve/file_index.h"
#include "serve/peaks.h"
#include "support/temp_dir.h"

namespace lumra::test {
namespace {

using namespace lumra::serve;
namespace fs = std::filesystem;

// Turns a range outcome into one string so that each table row can state it: "none" means the
// header is ignored, "416" means unsatisfiable, and otherwise it is the inclusive start and end,
// as "5-9".
std::string show(const RangeOutcome& o) {
  if (std::holds_alternative<NoRange>(o)) return "none";
  if (std::holds_alternative<Unsatisfiable>(o)) return "416";
  const auto r = std::get<ByteRange>(o);
  return std::to_string(r.start) + "-" + std::to_string(r.end);
}

// The end is inclusive and clamped to the length: "bytes=2-1000" on 10 bytes gives 2-9, and the
// suffix "-3" gives the last three bytes, 7-9. A start at or past the length, an end before the
// start, or "-0" gives 416. Broken syntax gives none: a capital B, a space before "=", no dash, a
// list of ranges or a doubled dash. An end that does not parse gives 416 when the start is already
// past the length and none otherwise. With a length of 0, even "bytes=x-y" gives 416.
TEST(ParseRange, EveryFormOfTheHeader) {
  const struct {
    const char* value;
    std::uint64_t length;
    const char* expected;
  } cases[] = {
      {"bytes=0-0", 10, "0-0"},
      {"bytes=5-", 10, "5-9"},
      {"bytes=-3", 10, "7-9"},
      {"bytes=-20", 10, "0-9"},
      {"bytes=2-1000", 10, "2-9"},
      {"bytes=10-", 10, "416"},
      {"bytes=10-20", 10, "416"},
      {"bytes=5-3", 10, "416"},
      {"bytes=-0", 10, "416"},
      {"bytes=999-abc", 10, "416"},
      {"bytes=3-abc", 10, "none"},
      {"bytes=-", 0, "416"},
      {"bytes=x-y", 0, "416"},
      {" bytes= 2 - 4 ", 10, "2-4"},
      {"bytes = 2-4", 10, "none"},
      {"Bytes=2-4", 10, "none"},
      {"bytes=2", 10, "none"},
      {"bytes=", 10, "none"},
      {"bytes=-", 10, "none"},
      {"bytes=0-1,3-4", 10, "none"},
      {"bytes=1--2", 10, "none"},
      {"bytes=--2", 10, "none"},
      {"bytes=+1-+2", 10, "1-2"},
      {"bytes=18446744073709551616-", 10, "none"},
      {"bytes=0-18446744073709551615", 10, "0-9"},
  };
  // The header value is streamed with a failure so that the row that broke can be seen.
  for (const auto& c : cases) EXPECT_EQ(show(parse_range(c.value, c.length)), c.expected) << c.value;
}

TEST(ReadFileRange, ExactBytesOrAnErrorWhenTheFileEndsFirst) {
  TempDir dir;
  write_text(dir / "a.wav", "0123456789");
  // The state is created over the temporary folder, with no second folder given.
  const AppState state = AppState::create(dir.path(), std::nullopt);
  // The served file takes its length when it is opened, and that length stays at 10 after the file
  // shrinks.
  const ServedFile file = open_served_file(state, dir / "a.wav");
  EXPECT_EQ(file.length(), 10u);
  EXPECT_EQ(read_file_range(file.fd(), 3, 4), "3456");
  // A zero-byte read at the very end is allowed and gives an empty string, not an error.
  EXPECT_EQ(read_file_range(file.fd(), 10, 0), "");
  // The file shrinks after its length was taken: the read fails instead of
  // answering with fewer bytes than announced.
  std::filesystem::resize_file(dir / "a.wav", 5);
  try {
    read_file_range(file.fd(), 0, 10);
    FAIL() << "expected an error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "failed to fill whole buffer");
  }
}

// Copies the flat min/max vector: each column takes two entries, so px columns give 2 * px floats.
std::vector<float> columns(const Peaks& p) { return p.peaks; }

TEST(Peaks, ColumnsCoverTheSamplesAsSpecified) {
  // 3 samples over 6 columns: each sample twice.
  EXPECT_EQ(columns(reduce_peaks({0.1f, -0.2f, 0.3f}, 8000, 6)),
            (std::vector<float>{0.1f, 0.1f, 0.1f, 0.1f, -0.2f, -0.2f, -0.2f, -0.2f, 0.3f, 0.3f, 0.3f, 0.3f}));
  // 10 samples over 3 columns: 0..2, 3..5, 6..9.
  std::vector<float> ten{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Columns 0..2, 3..5 and 6..9 give the min/max pairs (0,2), (3,5) and (6,9).
  EXPECT_EQ(columns(reduce_peaks(ten, 10, 3)), (std::vector<float>{0, 2, 3, 5, 6, 9}));
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Non-finite samples never reach the output: the first two columns come out as 0,0, and the last
  // has the minimum -0.5 and the maximum 0.25 of its finite samples.
  EXPECT_EQ(columns(reduce_peaks({0.5f, inf, nan, nan, 0.25f, nan, -0.5f}, 10, 3)),
            (std::vector<float>{0, 0, 0, 0, -0.5f, 0.25f}));
  // No samples still give the requested 4 columns, as 8 zeros, and the sample rate is kept.
  const Peaks empty = reduce_peaks({}, 44100, 4);
  EXPECT_EQ(empty.peaks, std::vector<float>(8, 0.0f));
  EXPECT_EQ(empty.duration, 0.0);
  EXPECT_EQ(empty.sample_rate, 44100u);
  // A sample rate of 0 gives a duration of 0 rather than a division by zero.
  EXPECT_EQ(reduce_peaks({1, 2}, 0, 1).duration, 0.0);
  // Two samples at 4 Hz last 0.5 s. The single column lists its minimum -0.5 before its maximum
  // 0.1, and the fields come in the order sample_rate, duration, peaks.
  EXPECT_EQ(peaks_json(reduce_peaks({0.1f, -0.5f}, 4, 1)), R"({"sample_rate":4,"duration":0.5,"peaks":[-0.5,0.1]})");
}

// With no px the column count is 2000, and the field name is case-sensitive, so "PX" is ignored. A
// value is clamped to 1..20000 and may carry a plus sign or be percent-encoded ("%33" gives 3).
// Empty pairs between "&" are skipped. A sign, a non-digit, an empty value, an overflow or a
// repeated px is rejected with its message, and with two bad px fields the first error is the one
// returned.
TEST(Peaks, QueryParsingAndColumnCount) {
  const struct {
    const char* query;
    std::optional<std::uint32_t> columns;  // effective; nullopt: rejected
    const char* error;
  } cases[] = {
      {"", 2000, ""},
      {"other=1", 2000, ""},
      {"PX=5", 2000, ""},
      {"px=0", 1, ""},
      {"px=50000", 20000, ""},
      {"px=+7", 7, ""},
      {"&&px=%33", 3, ""},
      {"px=-1", std::nullopt, "invalid digit found in string"},
      {"px=abc", std::nullopt, "invalid digit found in string"},
      {"px=", std::nullopt, "cannot parse integer from empty string"},
      {"px", std::nullopt, "cannot parse integer from empty string"},
      {"px=4294967296", std::nullopt, "number too large to fit in target type"},
      {"px=1&px=2", std::nullopt, "duplicate field `px`"},
      {"px=x&px=2", std::nullopt, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    const auto q = parse_peaks_query(c.query);
    if (c.columns) {
      ASSERT_TRUE(std::holds_alternative<PeaksQuery>(q)) << c.query;
      EXPECT_EQ(effective_columns(std::get<PeaksQuery>(q)), *c.columns) << c.query;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(q)) << c.query;
      EXPECT_EQ(std::get<std::string>(q), c.error) << c.query;
    }
  }
}

// Each value counts about 5 KB: 1000 floats of 4 bytes and a 1000-character JSON string. The
// fourth entry therefore pushes the total past the 20000-byte bound, and the entry used longest
// ago goes.
TEST(PeakCache, StaysWithinItsByteBoundEvictingTheLeastRecentlyUsed) {
  auto value = [](std::size_t n) {
    Peaks p;
    p.peaks.assign(n, 0.5f);
    return PeakCache::Value{std::make_shared<const Peaks>(p), std::make_shared<const std::string>(n, 'x')};
  };
  // The bound is in bytes, counted over both the envelope and its JSON text.
  PeakCache cache(20000);
  cache.put("a", 1, value(1000));  // ~5 KB each
  cache.put("b", 1, value(1000));
  cache.put("c", 1, value(1000));
  ASSERT_TRUE(cache.get("a", 1));  // a is now the most recent
  cache.put("d", 1, value(1000));
  EXPECT_LE(cache.bytes(), 20000u);
  EXPECT_TRUE(cache.get("a", 1));
  EXPECT_FALSE(cache.get("b", 1));  // the least recently used went
  EXPECT_TRUE(cache.get("d", 1));
  // About 500 KB is more than the whole bound, so it is dropped rather than evicting everything.
  cache.put("huge", 1, value(100000));  // larger than the bound: not kept
  EXPECT_FALSE(cache.get("huge", 1));
  EXPECT_LE(cache.bytes(), 20000u);
  const auto v = value(10);
  // The same key with a new value replaces the old entry, and get returns the new JSON.
  cache.put("a", 1, v);  // replacing keeps one entry for the key
  EXPECT_EQ(cache.get("a", 1)->json, v.json);
}

// The streaming reduction gives the bits of the in-memory one, whatever the
// blocks, and refuses a length other than the one announced.
TEST(Peaks, StreamingReductionMatchesTheWholeOne) {
  // The cases include an empty input, fewer samples than columns (3 over 6), and lengths one off a
  // column boundary (33 over 32 and 34).
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    std::size_t n;
    std::uint32_t px;
  } cases[] = {{0, 1},    {0, 5},       {1, 1},        {3, 6},         {5, 5},   {10, 3}, {7, 1},
               {1000, 7}, {1001, 2000}, {40000, 2000}, {40001, 20000}, {33, 32}, {33, 34}};
  for (const auto& c : cases) {
    std::vector<float> x(c.n);
    // A fixed waveform whose amplitude steps through 1..5, so that column extremes differ.
    for (std::size_t i = 0; i < c.n; ++i) x[i] = std::sin(0.37f * static_cast<float>(i)) * (1 + i % 5);
    // Only longer inputs get an infinity and a NaN, so both paths must skip the same non-finite
    // samples.
    if (c.n > 10) {
      x[c.n / 2] = inf;
      x[c.n / 3] = nan;
    }
    const Peaks whole = reduce_peaks(x, 16000, c.px);
    // Block sizes of single samples, an uneven 7, and one block large enough to hold most inputs
    // whole.
    for (const std::size_t block : {std::size_t(1), std::size_t(7), std::size_t(16384)}) {
      PeakReducer r(c.n, 16000, c.px);
      // The last block is cut to the samples that are left.
      for (std::size_t at = 0; at < c.n; at += block)
        r.add(std::span<const float>(x.data() + at, std::min(block, c.n - at)));
      const auto streamed = r.finish();
      ASSERT_TRUE(streamed) << c.n << " " << c.px;
      EXPECT_EQ(streamed->peaks, whole.peaks) << c.n << " " << c.px << " " << block;
      EXPECT_EQ(streamed->duration, whole.duration);
      EXPECT_EQ(streamed->sample_rate, 16000u);
    }
    // One sample past the announced count makes finish return nothing.
    PeakReducer longer(c.n, 16000, c.px);
    longer.add(x);
    longer.add(std::vector<float>{0.5f});
    EXPECT_FALSE(longer.finish()) << c.n << " " << c.px;
    // One sample short fails as well, but an empty input cannot be one sample short.
    if (c.n > 0) {
      PeakReducer shorter(c.n, 16000, c.px);
      shorter.add(std::span<const float>(x.data(), c.n - 1));
      EXPECT_FALSE(shorter.finish()) << c.n << " " << c.px;
    }
  }
}

// Files decode once, as a stream: the envelope equals the reduction of the whole
// decoded audio, also when the header's length is not the decoded one.
TEST(Peaks, ComputedFromFilesAsFromTheirDecodedAudio) {
  TempDir dir;
  write_wav(dir / "mono.wav", tone(1.3, 22050), 22050);
  std::vector<std::int16_t> stereo = tone(0.7);
  // The count is made even so that the two channels form whole frames.
  stereo.resize(stereo.size() / 2 * 2);
  write_wav(dir / "stereo.wav", stereo, 16000, 2);
  write_wav(dir / "cut.wav", tone(1.0));
  fs::resize_file(dir / "cut.wav", fs::file_size(dir / "cut.wav") - 100);  // 50 samples short: loads
  write_wav(dir / "empty.wav", {});
  for (const char* name : {"mono.wav", "stereo.wav", "cut.wav", "empty.wav"}) {
    // The whole-file decode that serves as the reference for each column count.
    const audio::Audio audio = audio::load_audio(dir / name);
    for (const std::uint32_t px : {1u, 777u, 20000u}) {
      const Peaks streamed = compute_peaks(dir / name, px);
      const Peaks whole = reduce_peaks(audio.samples, audio.sample_rate, px);
      EXPECT_EQ(streamed.peaks, whole.peaks) << name << " " << px;
      EXPECT_EQ(streamed.duration, whole.duration) << name;
      EXPECT_EQ(streamed.sample_rate, whole.sample_rate) << name;
    }
  }
  // A file that cannot be opened throws rather than giving an empty envelope.
  EXPECT_THROW(compute_peaks(dir / "missing.wav", 10), base::Error);
}

// Twelve callers ask for the same key at once. The first enters compute and blocks there, and the
// others wait for its result, so compute runs once and every caller gets the same value.
TEST(PeakCache, ConcurrentRequestsShareOneComputation) {
  PeakCache cache(1 << 20);
  constexpr int kCallers = 12;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> computed{0};
  const auto compute = [&] {
    ++computed;
    released.wait();
    Peaks p;
    p.peaks = {1, 2};
    return PeakCache::Value{std::make_shared<const Peaks>(p), std::make_shared<const std::string>("{}")};
  };
  std::vector<std::future<PeakCache::Value>> callers;
  callers.push_back(std::async(std::launch::async, [&] { return cache.get_or_compute("a", 10, compute); }));
  while (computed.load() == 0) std::this_thread::yield();
  for (int i = 1; i < kCallers; ++i)
    callers.push_back(std::async(std::launch::async, [&] { return cache.get_or_compute("a", 10, compute); }));
  while (cache.waiting("a", 10) < kCallers - 1) std::this_thread::yield();
  release.set_value();
  const auto first = callers[0].get();
  for (int i = 1; i < kCallers; ++i) EXPECT_EQ(callers[i].get().json, first.json);
  EXPECT_EQ(computed.load(), 1);
  EXPECT_EQ(cache.get("a", 10)->json, first.json);
  // The waiting count drops back to zero once the callers have their values.
  EXPECT_EQ(cache.waiting("a", 10), 0u);

  // A failure reaches the callers that waited for it, and is not kept.
  std::promise<void> fail;
  std::shared_future<void> failing = fail.get_future().share();
  std::atomic<int> tries{0};
  const auto broken = [&]() -> PeakCache::Value {
    ++tries;
    failing.wait();
    throw base::Error("cannot decode");
  };
  // The same pattern with a computation that throws: the leader and the one waiter both get the
  // error, which is not cached, so a later call runs the computation again.
  auto leader = std::async(std::launch::async, [&] { return cache.get_or_compute("b", 10, broken); });
  while (tries.load() == 0) std::this_thread::yield();
  auto waiter = std::async(std::launch::async, [&] { return cache.get_or_compute("b", 10, broken); });
  while (cache.waiting("b", 10) < 1) std::this_thread::yield();
  fail.set_value();
  EXPECT_THROW(leader.get(), base::Error);
  EXPECT_THROW(waiter.get(), base::Error);
  EXPECT_EQ(tries.load(), 1);
  EXPECT_THROW(cache.get_or_compute("b", 10, broken), base::Error);
  EXPECT_EQ(tries.load(), 2);
  EXPECT_FALSE(cache.get("b", 10));
}

// The viewer reads TextGrids with the reader's own decoding: Latin-1 letters
// survive in the document and the listed duration is the same file's.
TEST(TextGridEndpoint, DecodesAsTheTextGridReader) {
  TempDir dir;
  write_wav(dir / "x.wav", tone(0.1));
  io::TextGrid tg = two_tier_textgrid(1.25);
  tg.tiers[0].intervals[1].text = "caf\xC3\xA9";
  std::string latin1 = io::write_textgrid_text(tg);
  latin1.replace(latin1.find("caf\xC3\xA9"), 5, "caf\xE9");
  write_text(dir / "x.TextGrid", latin1);
  // The TextGrid reader turns the file's bytes back into the original UTF-8 text, and the endpoint
  // must match it.
  ASSERT_EQ(io::TextGrid::read(dir / "x.TextGrid").tiers[0].intervals[1].text, "caf\xC3\xA9");
  // The folder is given canonical, since served paths are checked against it.
  const AppState state = AppState::create(std::filesystem::canonical(dir.path()), std::nullopt);
  const Response r = handle_textgrid(state, "x");
  ASSERT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find("\"text\":\"caf\xC3\xA9\""), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("\xEF\xBF\xBD"), std::string::npos);  // no U+FFFD
  // The index's duration comes from the same TextGrid file, its 1.25 s end.
  EXPECT_EQ(lookup(state, "x")->duration, 1.25);
}

}  // namespace
}  // namespace lumra::test
