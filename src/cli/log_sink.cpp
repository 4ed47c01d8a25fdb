#include "cli/log_sink.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "base/text.h"
#include "cli/output.h"

namespace lumra::cli {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool valid_utf8(const std::string& s) { return base::text::is_valid_utf8(s); }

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
  return "?????";
}

std::string_view level_colour(base::log::Level level) {
  switch (level) {
    case base::log::Level::Trace:
      return "\x1b[35m";
    case base::log::Level::Debug:
      return "\x1b[34m";
    case base::log::Level::Info:
      return "\x1b[32m";
    case base::log::Level::Warn:
      return "\x1b[33m";
    case base::log::Level::Error:
      return "\x1b[31m";
  }
  return "";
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
  s.colour = !(no_color && !no_color->empty() && valid_utf8(*no_color));
  return s;
}

LogSettings LogSettings::from_environment() {
  return from_values(env(kLogFilterVariable), env("LUMRA_TIMING"), env("NO_COLOR"));
}

std::string LogSink::format(const base::log::Event& event, std::chrono::nanoseconds elapsed, bool colour) const {
  std::string line;
  const auto dim = [&](std::string_view text) {
    if (colour) line += "\x1b[2m";
    line += text;
    if (colour) line += "\x1b[0m";
  };
  if (timing_) {
    const auto ns = std::max<std::int64_t>(elapsed.count(), 0);
    dim(fmt::format("{:4}.{:09}s", ns / 1'000'000'000, ns % 1'000'000'000));
    line += ' ';
  }
  if (colour) line += level_colour(event.level);
  line += level_word(event.level);
  if (colour) line += "\x1b[0m";
  line += ' ';
  line += event.message;
  for (const auto& f : event.fields) {
    line += ' ';
    if (colour) line += "\x1b[3m";
    line += f.name;
    if (colour) line += "\x1b[0m";
    dim("=");
    line += f.value;
  }
  line += '\n';
  return line;
}

void LogSink::write(const base::log::Event& event) {
  print_out(format(event, std::chrono::steady_clock::now() - start_, colour_ && stdout_is_terminal()));
}

bool install_log_sink_once(const LogSettings& settings) {
  bool installed = false;
  std::call_once(g_installed, [&] {
    base::log::install(std::make_shared<LogSink>(settings.timing, settings.colour), settings.filter);
    installed = true;
  });
  return installed;
}

}  // namespace lumra::cli
