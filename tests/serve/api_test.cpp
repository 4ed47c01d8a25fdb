#include "serve/api.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/error.h"
#include "fixtures.h"
#include "serve/file_index.h"
#include "serve/peaks.h"
#include "support/temp_dir.h"

namespace lumra::test {
namespace {

using namespace lumra::serve;

std::string show(const RangeOutcome& o) {
  if (std::holds_alternative<NoRange>(o)) return "none";
  if (std::holds_alternative<Unsatisfiable>(o)) return "416";
  const auto r = std::get<ByteRange>(o);
  return std::to_string(r.start) + "-" + std::to_string(r.end);
}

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
  for (const auto& c : cases) EXPECT_EQ(show(parse_range(c.value, c.length)), c.expected) << c.value;
}

TEST(ReadFileRange, ExactBytesOrAnErrorWhenTheFileEndsFirst) {
  TempDir dir;
  write_text(dir / "a.wav", "0123456789");
  const AppState state = AppState::create(dir.path(), std::nullopt);
  const ServedFile file = open_served_file(state, dir / "a.wav");
  EXPECT_EQ(file.length(), 10u);
  EXPECT_EQ(read_file_range(file.fd(), 3, 4), "3456");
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

std::vector<float> columns(const Peaks& p) { return p.peaks; }

TEST(Peaks, ColumnsCoverTheSamplesAsSpecified) {
  // 3 samples over 6 columns: each sample twice.
  EXPECT_EQ(columns(reduce_peaks({0.1f, -0.2f, 0.3f}, 8000, 6)),
            (std::vector<float>{0.1f, 0.1f, 0.1f, 0.1f, -0.2f, -0.2f, -0.2f, -0.2f, 0.3f, 0.3f, 0.3f, 0.3f}));
  // 10 samples over 3 columns: 0..2, 3..5, 6..9.
  std::vector<float> ten{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(columns(reduce_peaks(ten, 10, 3)), (std::vector<float>{0, 2, 3, 5, 6, 9}));
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(columns(reduce_peaks({0.5f, inf, nan, nan, 0.25f, nan, -0.5f}, 10, 3)),
            (std::vector<float>{0, 0, 0, 0, -0.5f, 0.25f}));
  const Peaks empty = reduce_peaks({}, 44100, 4);
  EXPECT_EQ(empty.peaks, std::vector<float>(8, 0.0f));
  EXPECT_EQ(empty.duration, 0.0);
  EXPECT_EQ(empty.sample_rate, 44100u);
  EXPECT_EQ(reduce_peaks({1, 2}, 0, 1).duration, 0.0);
  EXPECT_EQ(peaks_json(reduce_peaks({0.1f, -0.5f}, 4, 1)), R"({"sample_rate":4,"duration":0.5,"peaks":[-0.5,0.1]})");
}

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

TEST(PeakCache, StaysWithinItsByteBoundEvictingTheLeastRecentlyUsed) {
  auto value = [](std::size_t n) {
    Peaks p;
    p.peaks.assign(n, 0.5f);
    return PeakCache::Value{std::make_shared<const Peaks>(p), std::make_shared<const std::string>(n, 'x')};
  };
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
  cache.put("huge", 1, value(100000));  // larger than the bound: not kept
  EXPECT_FALSE(cache.get("huge", 1));
  EXPECT_LE(cache.bytes(), 20000u);
  const auto v = value(10);
  cache.put("a", 1, v);  // replacing keeps one entry for the key
  EXPECT_EQ(cache.get("a", 1)->json, v.json);
}

}  // namespace
}  // namespace lumra::test
