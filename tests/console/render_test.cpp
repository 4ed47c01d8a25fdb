/*
 * Tests the text helpers behind the progress display. They cover counts and durations, stage
 * labels and numbered titles, step and summary texts, and per-iteration lines. They also cover
 * styled warning and finish lines, tab-separated timing lines, escape stripping, and fitting a
 * message into a column budget. Every check compares a helper's output with an exact string, so
 * spacing and escape bytes are part of each expectation.
 */
#include "console/render.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/text.h"

namespace lumra::test {
namespace {

using namespace lumra::console;
using base::text::display_width;

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(ProgressRender, CountsAndDurations) {
  const std::pair<std::uint64_t, const char*> counts[] = {{0, "0"},
                                                          {999, "999"},
                                                          {1000, "1,000"},
                                                          {1234567, "1,234,567"},
                                                          {18446744073709551615ull, "18,446,744,073,709,551,615"}};
  // Commas separate thousands across the whole uint64 range.
  for (const auto& [n, text] : counts) EXPECT_EQ(format_count(n), text) << n;

  const std::pair<double, const char*> durations[] = {
      {0.0, "0.0s"},      {12.34, "12.3s"},  {59.96, "60.0s"},  {60.0, "1m00s"},     {125.7, "2m05s"},
      {3599.9, "59m59s"}, {3600.0, "1h00m"}, {3725.0, "1h02m"}, {90061.0, "25h01m"}, {-1.0, "0.0s"}};
  for (const auto& [t, text] : durations) EXPECT_EQ(format_duration(t), text) << t;
  EXPECT_EQ(format_duration(std::chrono::milliseconds(2500)), "2.5s");
}

TEST(ProgressRender, LabelsTitlesAndSteps) {
  EXPECT_EQ(stage_label("mono"), "Monophone");
  EXPECT_EQ(stage_label("sat_3"), "SAT/fMLLR 3");
  EXPECT_EQ(stage_label("final"), "Aligning");
  EXPECT_EQ(stage_label("training"), "Trained");
  // An unknown key comes back unchanged as its own label.
  EXPECT_EQ(stage_label("future_kind"), "future_kind");

  const std::vector<std::string> keys = {"features", "mono",  "tri",        "lda",   "sat",  "sat_2",
                                         "pronprob", "sat_3", "pronprob_2", "sat_4", "final"};
  // The prefix is the key's 1-based position and the count of keys, so mono is 2 of 11. A key not
  // listed, or an empty list, gives the bare label.
  EXPECT_EQ(stage_title(keys, "mono"), "2/11 Monophone");
  EXPECT_EQ(stage_title(keys, "final"), "11/11 Aligning");
  EXPECT_EQ(stage_title(keys, "training"), "Trained");
  EXPECT_EQ(stage_title({}, "mono"), "Monophone");

  // The arguments are text, total and done. Empty text gives nothing, and a zero total gives no
  // counter. Otherwise "done/total" follows with commas, and done is capped at total, so 12 of 10
  // shows 10/10.
  EXPECT_EQ(step_text("", 10, 3), "");
  EXPECT_EQ(step_text("build tree", 0, 7), "build tree");
  EXPECT_EQ(step_text("iter 3/40 · align", 2000, 1234), "iter 3/40 · align 1,234/2,000");
  EXPECT_EQ(step_text("mfcc", 10, 12), "mfcc 10/10");
}

TEST(ProgressRender, SummaryAndBrief) {
  // No plan: zero elapsed, unknown remainder, empty brief.
  EXPECT_EQ(progress_summary({}), " · 0/0 · 0% · 0.0s elapsed · ? left");
  EXPECT_EQ(progress_brief({}), "");

  ProgressFigures f{.done = 45678, .total = 1234567, .fraction_millionths = 125400, .elapsed = seconds(75)};
  // 125400 millionths is 12.54%, shown rounded as 13%. Done and total appear without separators,
  // unlike format_count, and an unset eta shows "? left".
  EXPECT_EQ(progress_summary(f), " · 45678/1234567 · 13% · 1m15s elapsed · ? left");
  EXPECT_EQ(progress_brief(f), "13%");
  f.eta = seconds(133);
  EXPECT_EQ(progress_summary(f), " · 45678/1234567 · 13% · 1m15s elapsed · 2m13s left");
  // The brief names the remainder only once an eta is set.
  EXPECT_EQ(progress_brief(f), "13% · 2m13s left");
}

TEST(ProgressRender, IterationTexts) {
  IterationReport r{.stage = "mono",
                    .iteration = 3,
                    .num_iterations = 40,
                    .loglike_per_frame = -95.123456,
                    .gaussians = 1163,
                    .failed = 0,
                    .elapsed = std::chrono::milliseconds(4300)};
  // The status uses a comma-separated count and two decimals. The detail uses fixed-width columns,
  // four decimals and 4300 ms shown as 4.3s. A failed count is added to the status only when
  // nonzero.
  EXPECT_EQ(iteration_status(r), "3 iters · 1,163 gauss · loglike -95.12");
  EXPECT_EQ(iteration_detail(r), "mono   3/40  loglike/frame  -95.1235  gauss   1163  failed    0  4.3s");
  r.failed = 7;
  EXPECT_EQ(iteration_status(r), "3 iters · 1,163 gauss · loglike -95.12 · 7 failed");
}

TEST(ProgressRender, LinesAndStyles) {
  // Labels end at column 16: "warning" is 7 characters after 9 spaces, and "2/11 Monophone" is 14
  // after 2.
  EXPECT_EQ(warning_line("disk low", false), "         warning disk low");
  EXPECT_EQ(warning_line("disk low", true), "         \x1b[1m\x1b[33mwarning\x1b[39m\x1b[0m disk low");
  EXPECT_EQ(
      stage_finish_line("2/11 Monophone", {"done", "40 iters · 1,000 gauss · loglike -90.00"}, seconds(125), false),
      "  2/11 Monophone done · 40 iters · 1,000 gauss · loglike -90.00  2m05s");
  // Padding stays outside the styles, so columns line up.
  EXPECT_EQ(stage_finish_line("Trained", {}, std::nullopt, true), "         \x1b[1m\x1b[32mTrained\x1b[39m\x1b[0m   ");
  // Seconds and offset print with three decimals.
  EXPECT_EQ(pass_timing_line("mono", "iter 1/40 · align", 812, 2.5, 163, 61.25),
            "pass\tmono\titer 1/40 · align\tunits=812\tsecs=2.500\tgauss=163\tat=61.250");
}

TEST(ProgressRender, EscapesAndWidths) {
  // CSI sequences, an OSC title ended by BEL, carriage returns and a lone trailing ESC are
  // removed, but tabs stay.
  EXPECT_EQ(strip_escapes("\x1b[1m\x1b[33mwarning\x1b[39m\x1b[0m x"), "warning x");
  EXPECT_EQ(strip_escapes("a\x1b]0;title\x07"
                          "b\rc\td\x1b"),
            "abc\td");
  // An invalid byte becomes U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(strip_escapes("caf\xc3\xa9 \xff"), "café \xef\xbf\xbd");

  // 80 columns leave 44 for the message, narrower terminals bottom out at 20, and zero gives the
  // same as 80.
  EXPECT_EQ(message_width(80), 44u);
  EXPECT_EQ(message_width(50), 20u);
  EXPECT_EQ(message_width(0), 44u);
  EXPECT_EQ(message_width(30), 20u);
}

TEST(ProgressRender, FitMessage) {
  const std::string exact(43, 'x');
  // One column is kept for the ellipsis, so 43 x's fit whole in 44, and a 44th character forces a
  // cut to 43 plus "…".
  EXPECT_EQ(fit_message(exact, 44), exact);  // avail - 1 columns: whole
  EXPECT_EQ(fit_message(exact + "y", 44), exact.substr(0, 43) + "…");
  // After a cut, the text with its ellipsis fills exactly the given columns.
  EXPECT_EQ(display_width(fit_message(std::string(100, 'a'), 20)), 20u);
  // A wide character that would pass the limit is dropped whole.
  EXPECT_EQ(fit_message("aaaa日本", 6), "aaaa…");
  // Escape sequences after the cut are kept so styles close.
  EXPECT_EQ(fit_message("\x1b[1mabcdefgh\x1b[0m", 5), "\x1b[1mabcd\x1b[0m…");
}

}  // namespace
}  // namespace lumra::test
