// The command line's log sink: settings from the environment and the line layout.
#include "cli/log_sink.h"

#include <gtest/gtest.h>

#include "cli/output.h"

namespace lumra::test {
namespace {

using namespace lumra::cli;

using base::log::Level;
using namespace std::chrono_literals;

// Each row gives the three raw environment values (unset as nullopt) and what the settings must
// make of them, checked against the target lumra_io::corpus. Timing only has to be present, even
// empty, to turn on. A NO_COLOR value turns colour off unless it is empty or not valid UTF-8.
// Unset, unparsable or non-UTF-8 filters fall back to warn, while an empty filter lets nothing
// through. Trailing empty directives such as ",," are tolerated.
TEST(LogSink, SettingsTable) {
  struct Case {
    std::optional<std::string> filter, timing, no_color;
    bool info_passes, warn_passes, timing_on, colour_on;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, false, true, false, true},  // defaults: warn, colour
      {"info", "", "", true, true, true, true},                              // empty NO_COLOR keeps colour
      {"", "1", "1", false, false, true, false},                             // empty filter: nothing
      {"bogus=level", std::nullopt, "yes", false, true, false, false},       // unparsable: warn
      {"lumra_io=info,,", std::nullopt, std::nullopt, true, true, false, true},
      {"\xff", std::nullopt, "\xff", false, true, false, true},  // not UTF-8: ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter.value_or("<unset>"));
    const LogSettings s = LogSettings::from_values(c.filter, c.timing, c.no_color);
    EXPECT_EQ(s.filter.enabled(Level::Info, "lumra_io::corpus"), c.info_passes);
    EXPECT_EQ(s.filter.enabled(Level::Warn, "lumra_io::corpus"), c.warn_passes);
    EXPECT_EQ(s.timing, c.timing_on);
    EXPECT_EQ(s.colour, c.colour_on);
  }
}

TEST(LogSink, LineLayout) {
  const base::log::Event event{Level::Info, "lumra_train::pipeline", "stage done", {{"stage", "mono"}, {"ms", "12"}}};
  // The target never appears in the line; the level word is right-aligned to five characters and
  // each field follows as key=value.
  EXPECT_EQ(LogSink(false, false).format(event, 0ns), " INFO stage done stage=mono ms=12\n");
  // With timing, seconds get nine decimals and the integer part is right-aligned in four places,
  // so 3s+5ns gives "   3.000000005s"; the 12345s case shows a wider integer is not cut.
  EXPECT_EQ(LogSink(true, false).format(event, 3s + 5ns), "   3.000000005s  INFO stage done stage=mono ms=12\n");
  EXPECT_EQ(LogSink(true, false).format(event, 12345s), "12345.000000000s  INFO stage done stage=mono ms=12\n");
  const base::log::Event warn{Level::Warn, "t", "m", {{"k", "v"}}};
  // With colour the timestamp and the equals sign are dim, the WARN word yellow and the key italic
  // (standard ANSI sequences), each closed by its reset.
  EXPECT_EQ(LogSink(true, true).format(warn, 1s),
            "\x1b[2m   1.000000000s\x1b[0m \x1b[33m WARN\x1b[0m m \x1b[3mk\x1b[0m\x1b[2m=\x1b[0mv\n");
  for (const auto& [level, word] : std::vector<std::pair<Level, std::string>>{
           {Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Error, "ERROR"}})
    EXPECT_EQ(LogSink(false, false).format({level, "t", "m", {}}, 0ns), word + " m\n");
}

// The sink is process-wide: the second installation must report false even with other settings,
// and uninstall at the end frees it for later tests. With the "info" filter the debug event is
// dropped, and nothing reaches standard error.
TEST(LogSink, InstalledOnceWritesToStandardOutput) {
  // The first installation wins; the second call's settings are dropped.
  const bool first = install_log_sink_once(LogSettings::from_values("info", std::nullopt, "1"));
  EXPECT_FALSE(install_log_sink_once(LogSettings::from_values("off", "", std::nullopt)));
  if (!first) GTEST_SKIP() << "another test installed the sink first";
  CaptureOutput capture;
  base::log::info("lumra_io::corpus", "scanned", {{"files", 3}});
  base::log::debug("lumra_io::corpus", "hidden");
  EXPECT_EQ(capture.out(), " INFO scanned files=3\n");
  EXPECT_EQ(capture.err(), "");
  base::log::uninstall();
}

}  // namespace
}  // namespace lumra::test
