#include "io/textgrid_align.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "io/corpus.h"
#include "support/intervals.h"
#include "support/temp_dir.h"

namespace lumra::test {

using namespace lumra::io;

namespace {

namespace fs = std::filesystem;

struct Span {
  double xmin, xmax;
  std::string text;
};

std::vector<Span> spans(const Tier& tier) {
  std::vector<Span> out;
  for (const Interval& iv : tier.intervals) out.push_back({iv.xmin, iv.xmax, iv.text});
  return out;
}

void expect_spans(const Tier& tier, const std::vector<Span>& want) {
  const auto got = spans(tier);
  ASSERT_EQ(got.size(), want.size()) << tier.name;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].xmin, want[i].xmin) << tier.name << " #" << i;
    EXPECT_EQ(got[i].xmax, want[i].xmax) << tier.name << " #" << i;
    EXPECT_EQ(got[i].text, want[i].text) << tier.name << " #" << i;
  }
}

const std::vector<std::string> kSymbols = {"<eps>", "sil", "AH_B", "T_E", "N_S", "_S", "AH_BE"};

TEST(TextGridFromAlignment, LabelsTimesAndTierOrder) {
  // Frame times land exactly on the microsecond grid: 37 frames at an f32 shift of
  // 0.01 are 0.37 s, not 37 * 0.0099999998 s.
  const auto u = make_intervals({{1, 0, 37}, {2, 37, 52}, {3, 52, 60}, {4, 60, 70}, {5, 70, 80}, {6, 80, 100}},
                                {{0, 0, 37, 60}, {1, 0, 60, 80}});
  const std::vector<std::string> words = {"at", "n"};
  const TextGrid doc = TextGrid::from_alignment(u, kSymbols, words, 1.0);
  EXPECT_EQ(doc.xmin, 0.0);
  EXPECT_EQ(doc.xmax, 1.0);
  ASSERT_EQ(doc.tiers.size(), 2u);
  EXPECT_EQ(doc.tiers[0].name, "words");
  EXPECT_EQ(doc.tiers[1].name, "phones");
  for (const Tier& t : doc.tiers) {
    EXPECT_EQ(t.xmin, 0.0);
    EXPECT_EQ(t.xmax, 1.0);
  }
  expect_spans(
      doc.tiers[1],
      {{0, 0.37, "sil"}, {0.37, 0.52, "AH"}, {0.52, 0.6, "T"}, {0.6, 0.7, "N"}, {0.7, 0.8, ""}, {0.8, 1.0, "AH_BE"}});
  expect_spans(doc.tiers[0], {{0, 0.37, ""}, {0.37, 0.6, "at"}, {0.6, 0.8, "n"}, {0.8, 1.0, ""}});
}

TEST(TextGridFromAlignment, ShiftAndDurationRoundToMicroseconds) {
  // A shift of 0.0100004 s becomes 10000 us; a duration of 0.3000004 s becomes 0.3 s,
  // and 0.2999995 s rounds half away from zero to 0.3 s.
  const auto u = make_intervals({{1, 0, 30}}, {}, 0.0100004f);
  for (const double duration : {0.3000004, 0.2999995}) {
    const TextGrid doc = TextGrid::from_alignment(u, kSymbols, {}, duration);
    EXPECT_EQ(doc.xmax, 0.3) << duration;
    expect_spans(doc.tiers[1], {{0, 0.3, "sil"}});
  }
}

TEST(TextGridFromAlignment, EndSnap) {
  struct Case {
    std::uint32_t last_end;  // frames
    std::vector<Span> words;
    std::vector<Span> phones;
  };
  const Case cases[] = {
      // 2.49 s is within 20 ms of the end: stretched to 2.5 s.
      {249, {{0, 1.0, ""}, {1.0, 2.5, "w"}}, {{0, 2.5, "sil"}}},
      // 2.47 s is not: an empty interval fills the rest.
      {247, {{0, 1.0, ""}, {1.0, 2.47, "w"}, {2.47, 2.5, ""}}, {{0, 2.47, "sil"}, {2.47, 2.5, ""}}},
      // An interval past the end is cut at it.
      {300, {{0, 1.0, ""}, {1.0, 2.5, "w"}}, {{0, 2.5, "sil"}}},
  };
  for (const Case& c : cases) {
    const auto u = make_intervals({{1, 0, c.last_end}}, {{0, 0, 100, c.last_end}});
    const std::vector<std::string> words = {"w"};
    const TextGrid doc = TextGrid::from_alignment(u, kSymbols, words, 2.5);
    expect_spans(doc.tiers[0], c.words);
    expect_spans(doc.tiers[1], c.phones);
  }
  // The two tiers snap separately: words ending early do not move the phones.
  const auto u = make_intervals({{1, 0, 249}}, {{0, 0, 0, 200}});
  const std::vector<std::string> words = {"w"};
  const TextGrid doc = TextGrid::from_alignment(u, kSymbols, words, 2.5);
  expect_spans(doc.tiers[0], {{0, 2.0, "w"}, {2.0, 2.5, ""}});
  expect_spans(doc.tiers[1], {{0, 2.5, "sil"}});
}

// A word that ends before a short final silence keeps its end: the words tier
// holds exactly the word's phones, and the frame-grid and refined records of
// the same utterance give the same labels. Refinement moves the vowel's end
// towards the pause, so 10 to 17 ms of silence are left before the end.
TEST(TextGridFromAlignment, ShortFinalSilenceStaysOutsideTheLastWord) {
  // Phones sil L AO sil (ids 1 2 6 1), the word over L AO; the audio lasts
  // 1.515 s, 5 ms past the last frame.
  const auto record = [](float unit, std::uint32_t l, std::uint32_t ao, std::uint32_t sil, std::uint32_t last) {
    return make_intervals({{1, 0, l}, {2, l, ao}, {6, ao, sil}, {1, sil, last}}, {{0, 0, l, sil}}, unit);
  };
  struct Case {
    const char* what;
    io::UtteranceIntervals intervals;
    double word_end;
  };
  const Case cases[] = {
      {"refined, 10 ms left", record(0.001f, 1000, 1080, 1505, 1510), 1.505},
      {"refined, 13 ms left", record(0.001f, 1000, 1080, 1502, 1510), 1.502},
      {"refined, 17 ms left", record(0.001f, 1000, 1080, 1498, 1510), 1.498},
      {"frame grid", record(0.01f, 100, 108, 148, 151), 1.48},
  };
  const std::vector<std::string> words = {"law"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TextGrid doc = TextGrid::from_alignment(c.intervals, kSymbols, words, 1.515);
    expect_spans(doc.tiers[0], {{0, 1.0, ""}, {1.0, c.word_end, "law"}, {c.word_end, 1.515, ""}});
    const auto phones = spans(doc.tiers[1]);
    ASSERT_EQ(phones.size(), 4u);
    EXPECT_EQ(phones[2].xmax, c.word_end);
    EXPECT_EQ(phones[3].xmin, c.word_end);
    EXPECT_EQ(phones[3].xmax, 1.515);
    EXPECT_EQ(phones[3].text, "sil");
  }
  // A silence that starts at the end or after it is dropped from both tiers:
  // the phone and the word before it end at the end alike.
  const TextGrid doc = TextGrid::from_alignment(record(0.001f, 1000, 1080, 1515, 1520), kSymbols, words, 1.515);
  expect_spans(doc.tiers[0], {{0, 1.0, ""}, {1.0, 1.515, "law"}});
  expect_spans(doc.tiers[1], {{0, 1.0, "sil"}, {1.0, 1.08, "AH"}, {1.08, 1.515, "AH_BE"}});
}

TEST(TextGridFromAlignment, EmptyAndOutOfRangeInputs) {
  // No words: one empty interval spanning the document.
  {
    const TextGrid doc = TextGrid::from_alignment(make_intervals({{1, 0, 50}}, {}), kSymbols, {}, 0.5);
    expect_spans(doc.tiers[0], {{0, 0.5, ""}});
  }
  // A negative duration counts as 0: every interval is clipped away.
  {
    const std::vector<std::string> words = {"w"};
    const TextGrid doc = TextGrid::from_alignment(make_intervals({{1, 0, 50}}, {{0, 0, 0, 50}}), kSymbols, words, -1.0);
    EXPECT_EQ(doc.xmax, 0.0);
    for (const Tier& t : doc.tiers) expect_spans(t, {{0, 0, ""}});
  }
  // A word position outside the transcript gets an empty label.
  {
    const std::vector<std::string> words = {"a"};
    const TextGrid doc =
        TextGrid::from_alignment(make_intervals({{1, 0, 50}}, {{0, 0, 0, 20}, {7, 0, 20, 50}}), kSymbols, words, 0.5);
    expect_spans(doc.tiers[0], {{0, 0.2, "a"}, {0.2, 0.5, ""}});
  }
  // A phone id outside the symbols is a broken invariant.
  try {
    TextGrid::from_alignment(make_intervals({{9, 0, 50}}, {}), kSymbols, {}, 0.5);
    FAIL() << "expected a fatal error";
  } catch (const base::Fatal& e) {
    EXPECT_STREQ(e.what(), "index out of bounds: the len is 7 but the index is 9");
  }
}

TEST(BuildIntervalTier, ClipsDropsAndFillsGaps) {
  const Tier tier = build_interval_tier("t",
                                        {
                                            {0.1, 0.3, "a"},  // gap [0, 0.1] before it
                                            {0.2, 0.5, "b"},  // overlaps: starts at 0.3
                                            {0.4, 0.5, "c"},  // nothing left after clipping
                                            {0.6, 0.6, "d"},  // zero length
                                            {0.9, 1.5, "e"},  // straddles the end
                                            {2.0, 3.0, "f"},  // after the end
                                        },
                                        1.0);
  EXPECT_EQ(tier.name, "t");
  EXPECT_EQ(tier.xmax, 1.0);
  expect_spans(tier, {{0, 0.1, ""}, {0.1, 0.3, "a"}, {0.3, 0.5, "b"}, {0.5, 0.9, ""}, {0.9, 1.0, "e"}});
  expect_spans(build_interval_tier("z", {}, 0.0), {{0, 0, ""}});
}

// Praat reads what we write: tiers, interval counts, times and labels.
TEST(TextGridFromAlignment, OpensInPraat) {
  if (std::system("command -v praat >/dev/null 2>&1") != 0) GTEST_SKIP() << "praat is not installed";
  const TempDir tmp;
  const fs::path& dir = tmp.path();
  const auto u =
      make_intervals({{1, 0, 37}, {2, 37, 52}, {3, 52, 60}, {1, 60, 249}}, {{0, 0, 37, 60}, {1, 0, 60, 249}});
  const std::vector<std::string> words = {"\u00e9t\u00e9 \"quoted\"", "two"};
  const TextGrid doc = TextGrid::from_alignment(u, kSymbols, words, 2.5);
  doc.write(dir / "utt.TextGrid");
  base::write_file_atomic(dir / "check.praat",
                          "form Check\n"
                          "  sentence path\n"
                          "endform\n"
                          "Read from file: path$\n"
                          "n = Get number of tiers\n"
                          "for t from 1 to n\n"
                          "  name$ = Get tier name: t\n"
                          "  ni = Get number of intervals: t\n"
                          "  appendInfoLine: \"tier \", name$, \" \", ni\n"
                          "  for i from 1 to ni\n"
                          "    start = Get start time of interval: t, i\n"
                          "    stop = Get end time of interval: t, i\n"
                          "    label$ = Get label of interval: t, i\n"
                          "    appendInfoLine: fixed$(start, 6), \" \", fixed$(stop, 6), \" \", label$\n"
                          "  endfor\n"
                          "endfor\n");
  const std::string cmd =
      "praat --run '" + (dir / "check.praat").string() + "' '" + (dir / "utt.TextGrid").string() + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
  const int status = ::pclose(pipe.release());
  ASSERT_EQ(status, 0) << out;

  std::string want;
  for (const Tier& t : doc.tiers) {
    want += "tier " + t.name + " " + std::to_string(t.intervals.size()) + "\n";
    for (const Interval& iv : t.intervals) {
      // Praat's fixed$ drops the decimals of 0.
      const auto fixed = [](double x) { return x == 0 ? std::string("0") : fmt::format("{:.6f}", x); };
      want += fixed(iv.xmin) + " " + fixed(iv.xmax) + " " + iv.text + "\n";
    }
  }
  EXPECT_EQ(out, want);
  EXPECT_NE(out.find("tier words 3\n"), std::string::npos);
  EXPECT_NE(out.find("0.600000 2.500000 two\n"), std::string::npos);
}

}  // namespace
}  // namespace lumra::test
