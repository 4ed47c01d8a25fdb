/*
 * Formats log events as one line each on standard output and installs that sink at most once per
 * process. Settings come from the environment. The filter falls back to Warn when the variable is
 * unset, not valid UTF-8 or unparsable. Timing is on when LUMRA_TIMING is set to any value, and
 * colour is on unless `no_color_requested` says otherwise.
 */
#include "cli/log_sink.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "base/text.h"
#include "cli/output.h"
#include "console/style.h"

namespace lumra::cli {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool valid_utf8(const std::string& s) { return base::text::is_valid_utf8(s); }

using console::Style;

// Each word is five characters wide, so messages line up after the level.
std::string_view level_word(base::log::Level level) {
  switch (level) {
    case base::log::Level::Trace:
      return "TRACE";
    case base::log::Level::Debug:
      return "DEBUG";
    case base::log::Level::Info:
      return " INFO";
    case base::log::Level::Warn:
      return " WARN";
    case base::log::Level::Error:
      return "ERROR";
  }
  // Reached only for a value outside the listed levels.
  return "?????";
}

Style level_style(base::log::Level level) {
  switch (level) {
    case base::log::Level::Trace:
      return Style::TraceLevel;
    case base::log::Level::Debug:
      return Style::DebugLevel;
    case base::log::Level::Info:
      return Style::InfoLevel;
    case base::log::Level::Warn:
      return Style::WarnLevel;
    case base::log::Level::Error:
      return Style::ErrorLevel;
  }
  return Style::ErrorLevel;
}

std::once_flag g_installed;

}  // namespace

LogSettings LogSettings::from_values(const std::optional<std::string>& filter, const std::optional<std::string>& timing,
                                     const std::optional<std::string>& no_color) {
  LogSettings s;
  s.filter = base::log::Filter(base::log::Level::Warn);
  if (filter && valid_utf8(*filter))
    if (auto f = base::log::Filter::try_parse(*filter)) s.filter = *std::move(f);
  s.timing = timing.has_value();
  s.colour = !console::no_color_requested(no_color);
  return s;
}

LogSettings LogSettings::from_environment() {
  return from_values(env(kLogFilterVariable), env("LUMRA_TIMING"), env("NO_COLOR"));
}

// The timing prefix is seconds with nine decimals; 1.5 s elapsed gives "   1.500000000s". Each
// field follows the message as name=value.
std::string LogSink::format(const base::log::Event& event, std::chrono::nanoseconds elapsed, bool colour) const {
  std::string line;
  if (timing_) {
    const auto ns = std::max<std::int64_t>(elapsed.count(), 0);
    line += console::styled(Style::Dim, fmt::format("{:4}.{:09}s", ns / 1'000'000'000, ns % 1'000'000'000), colour);
    line += ' ';
  }
  line += console::styled(level_style(event.level), level_word(event.level), colour);
  line += ' ';
  line += event.message;
  for (const auto& f : event.fields) {
    line += ' ';
    line += console::styled(Style::Italic, f.name, colour);
    line += console::styled(Style::Dim, "=", colour);
    line += f.value;
  }
  line += '\n';
  return line;
}

void LogSink::write(const base::log::Event& event) {
  // Colour needs both the setting and a terminal on standard output, checked again for each event.
  print_out(format(event, std::chrono::steady_clock::now() - start_, colour_ && stdout_is_terminal()));
}

// Returns true only for the call that installed the sink; later calls, and their settings, have no
// effect.
bool install_log_sink_once(const LogSettings& settings) {
  bool installed = false;
  std::call_once(g_installed, [&] {
    base::log::install(std::make_shared<LogSink>(settings.timing, settings.colour), settings.filter);
    installed = true;
  });
  return installed;
}

}  // namespace lumra::cli
