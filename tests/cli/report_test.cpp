// Console report rows, titles, marks and the summary figures.
#include "cli/report.h"

#include <gtest/gtest.h>

#include <regex>

#include "cli/output.h"

namespace lumra::test {
namespace {

using namespace lumra::cli;

using namespace std::chrono_literals;

// Removes every ANSI SGR sequence (ESC, '[', digits or semicolons, 'm') so the layout can be
// compared without styles.
std::string strip_styles(const std::string& s) { return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), ""); }

TEST(Report, TitleRowsAndMarks) {
  // Commands switch the styles by their standard output; on here.
  set_report_styles(true);
  EXPECT_EQ(section_title_text("Corpus"), "\n\x1b[2m==\x1b[0m \x1b[1mCorpus\x1b[0m\n");
  // The padding sits inside the dim sequences.
  EXPECT_EQ(report_row_text("phones", "42"), "  \x1b[2mphones:           \x1b[0m 42\n");
  // The label with its colon is padded to 18 characters: "phones:" is 7, so 11 spaces, then one
  // separator space before the value.
  EXPECT_EQ(strip_styles(report_row_text("phones", "42")), "  phones:" + std::string(11, ' ') + " 42\n");
  // 17 characters with the colon: one space of padding, then the separator; the
  // value starts in column 22.
  const std::string multi = strip_styles(report_row_text("multi-pron words", "v"));
  EXPECT_EQ(multi, "  multi-pron words:  v\n");
  // Two indent spaces, the 18-character label field and one separator put 'v' at index 21.
  EXPECT_EQ(multi.find('v', 3), 21u);
  // A long label is not cut and keeps exactly one space before the value.
  EXPECT_EQ(strip_styles(report_row_text("a label of eighteen", "x")), "  a label of eighteen: x\n");
  EXPECT_EQ(success_line("done"), "\x1b[1m\x1b[32m✓\x1b[39m\x1b[0m done");
  EXPECT_EQ(warning_line("look"), "\x1b[1m\x1b[33m!\x1b[39m\x1b[0m look");
  EXPECT_EQ(styled(Style::Yellow, "y"), "\x1b[33my\x1b[39m");
  EXPECT_EQ(styled(Style::Green, "g"), "\x1b[32mg\x1b[39m");
  // Text from input files cannot carry control sequences.
  EXPECT_EQ(printable("spk/\x1b[31mred\x07\xff é"), "spk/\uFFFD[31mred\uFFFD\uFFFD é");
  // Non-ASCII text is padded by characters.
  EXPECT_EQ(pad_right("café", 6), "café  ");

  // Printing goes to standard output (captured here), whatever the terminal.
  CaptureOutput capture;
  print_section_title("Summary");
  print_report_row("RTF", "—");
  EXPECT_EQ(capture.out(), section_title_text("Summary") + report_row_text("RTF", "—"));
  EXPECT_EQ(capture.err(), "");

  // With styles off the row carries only plain padding; styles are switched back on so later tests
  // see the state they expect.
  set_report_styles(false);
  EXPECT_EQ(report_row_text("phones", "42"), "  phones:            42\n");
  EXPECT_EQ(section_title_text("Model"), "\n== Model\n");
  set_report_styles(true);
}

TEST(Report, DurationsAndRealTimeFactor) {
  // Under a minute the seconds are rounded to one decimal, so 59.96 gives "60.0s". From a minute
  // on, whole seconds are truncated, so 61.9 gives "1m 01s" and 3599.9 gives "59m 59s". Hours are
  // not folded into days: 90061s is 25h.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0.0s"},          {0.04, "0.0s"},       {4.23, "4.2s"},         {59.96, "60.0s"},
      {60, "1m 00s"},       {61.9, "1m 01s"},     {75, "1m 15s"},         {3599.9, "59m 59s"},
      {3600, "1h 00m 00s"}, {3661, "1h 01m 01s"}, {90061, "25h 01m 01s"},
  };
  for (const auto& [seconds, text] : cases)
    EXPECT_EQ(format_report_duration(duration_from_seconds(seconds)), text) << seconds;
  // Negative and NaN inputs become zero instead of a negative or undefined duration.
  EXPECT_EQ(format_report_duration(Duration(-5)), "0.0s");
  EXPECT_EQ(duration_from_seconds(-1), Duration::zero());
  EXPECT_EQ(duration_from_seconds(std::numeric_limits<double>::quiet_NaN()), Duration::zero());

  // The factor is processing time over audio seconds with three decimals: 1800 / 7200 = 0.250.
  // Zero audio seconds gives a dash instead of a division by zero.
  EXPECT_EQ(rtf_text(1800s, 7200.0), "0.250x");
  EXPECT_EQ(rtf_text(1500ms, 1.0), "1.500x");
  EXPECT_EQ(rtf_text(10s, 0.0), "—");
}

TEST(Report, PeakResidentMemory) {
  // Only the first VmHWM line counts, in kB: 204800 / 1024 = 200 MB, and 1023 kB truncates to 0
  // MB. From 1048576 kB (1024 MB) on, the value is shown in GB with one decimal. A missing,
  // non-numeric or overflowing value gives nullopt, while a leading '+' and a CRLF ending are
  // accepted.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Name:\tx\nVmPeak:\t 999 kB\nVmHWM:\t  204800 kB\nVmRSS:\t 1 kB\n", "200 MB"},
      {"VmHWM: 1023 kB\n", "0 MB"},
      {"VmHWM:\t1048576 kB\r\n", "1.0 GB"},
      {"VmHWM:\t1572864 kB", "1.5 GB"},
      {"VmHWM:\t+2048 kB\n", "2 MB"},
      {"VmHWM:\n", std::nullopt},
      {"VmHWM:\t12x kB\n", std::nullopt},
      {"VmHWM:\t99999999999999999999 kB\n", std::nullopt},
      {"VmRSS:\t100 kB\n", std::nullopt},
      {"", std::nullopt},
      {"VmHWM:\t2048 kB\nVmHWM:\t4096 kB\n", "2 MB"},
  };
  for (const auto& [status, expected] : cases) EXPECT_EQ(peak_rss_from_status(status), expected) << status;
  // This process has a status file on Linux.
  const auto own = peak_rss_mb();
  ASSERT_TRUE(own);
  EXPECT_TRUE(std::regex_match(*own, std::regex("[0-9]+ MB|[0-9]+\\.[0-9] GB"))) << *own;
}

TEST(Report, CompareNamesAndOovList) {
  std::vector<std::pair<std::string, std::uint64_t>> words = {{"b", 5}, {"a", 5}, {"c", 9}, {"ab", 5}};
  // compare_names orders by count descending, then by name ascending, so c (9) comes first and a,
  // ab, b follow among the 5s.
  std::stable_sort(words.begin(), words.end(), compare_names);
  EXPECT_EQ(words, (std::vector<std::pair<std::string, std::uint64_t>>{{"c", 9}, {"a", 5}, {"ab", 5}, {"b", 5}}));

  {
    CaptureOutput capture;
    // An empty map prints a single row whose value is a green "none".
    print_oov_report({});
    EXPECT_EQ(capture.out(), report_row_text("OOV words", "\x1b[32mnone\x1b[39m"));
  }
  std::map<std::string, std::uint64_t> oov;
  // Counts cycle 1, 2, 3 over w00..w11, so four words each have 3, 2 and 1, 24 tokens in all; only
  // ten lines are listed.
  for (int i = 0; i < 12; ++i) oov[fmt::format("w{:02}", i)] = static_cast<std::uint64_t>(i % 3 + 1);
  CaptureOutput capture;
  print_oov_report(oov);
  const std::string text = strip_styles(capture.out());
  std::string expected = strip_styles(report_row_text("OOV words", "12 types / 24 tokens"));
  // Counts 3 first (w02 w05 w08 w11), then 2, then 1; ten lines.
  const std::vector<std::string> order = {"w02", "w05", "w08", "w11", "w01", "w04", "w07", "w10", "w00", "w03"};
  // Each listed word is indented six spaces and padded to 24 characters before its count.
  for (const auto& w : order) expected += fmt::format("      {:<24} {}\n", w, oov[w]);
  expected += "      ... and 2 more\n";
  EXPECT_EQ(text, expected);
  // In the styled output the padded word is yellow and its count dim.
  EXPECT_NE(capture.out().find("\x1b[33mw02                     \x1b[39m \x1b[2m3\x1b[0m"), std::string::npos);
}

TEST(Report, FailedList) {
  {
    CaptureOutput capture;
    print_failed_report({});
    EXPECT_EQ(capture.out(), report_row_text("failed", "0"));
  }
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(fmt::format("spk/u{}", i));
  CaptureOutput capture;
  // Ids keep the given order, ten at most, and are followed by a warning line whose mark strips to
  // "!".
  print_failed_report(ids);
  std::string expected = strip_styles(report_row_text("failed", "12"));
  for (int i = 0; i < 10; ++i) expected += fmt::format("      spk/u{}\n", i);
  expected += "      ... and 2 more\n";
  expected += "! failed utterances usually mean a transcript/audio mismatch or too narrow a beam\n";
  EXPECT_EQ(strip_styles(capture.out()), expected);
}

// A one-phone pronunciation with an optional probability; the summaries look only at how many each
// word has and whether any carries a probability.
io::WordPronunciation pron(std::optional<float> prob = std::nullopt) {
  io::WordPronunciation p;
  p.phones = {1};
  p.pron_prob = prob;
  return p;
}

// The word tokens a, b, c, d have 1, 2, 1 and 3 pronunciations, so b and d are multi-pron: 2 of 4,
// 50.0%.
TEST(Report, DictionarySummary) {
  std::vector<io::Utterance> utts(2);
  utts[0].words = {"a", "b", "c"};
  utts[0].prons = {{pron()}, {pron(), pron()}, {pron()}};
  utts[1].words = {"d"};
  utts[1].prons = {{pron(), pron(), pron()}};
  {
    CaptureOutput capture;
    summarize_dictionary(utts);
    EXPECT_EQ(strip_styles(capture.out()), "  multi-pron words:  2 / 4 (50.0%)\n  pron probabilities: no\n");
  }
  utts[1].prons[0][2] = pron(0.5f);
  EXPECT_TRUE(dictionary_summary(utts).has_probabilities);
  {
    CaptureOutput capture;
    // An empty span reports 0 / 0 as 0.0% instead of dividing by zero.
    summarize_dictionary(std::span<const io::Utterance>());
    EXPECT_EQ(strip_styles(capture.out()), "  multi-pron words:  0 / 0 (0.0%)\n  pron probabilities: no\n");
  }
  CaptureOutput capture;
  summarize_dictionary(utts);
  // A single probability anywhere is enough to turn the row to yes.
  EXPECT_NE(capture.out().find("yes (dictionary has silence columns)"), std::string::npos);
  EXPECT_EQ(device_kind_name(DeviceKind::Cpu), "Cpu");
  EXPECT_EQ(device_kind_name(DeviceKind::Gpu), "Gpu");
}

}  // namespace
}  // namespace lumra::test
