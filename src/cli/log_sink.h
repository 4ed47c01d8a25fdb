// The log sink of the command line: one line per event on standard output (the
// stream of the reports), installed by the first `main` call of the process and
// kept for its life.
//
// Environment, read when the sink is built:
// - LUMRA_LOG: comma-separated filter directives ("info", "lumra_io=debug",
//   "lumra_train::pipeline", "off"); unset, not UTF-8 or unparsable: "warn";
//   set but empty: nothing is logged.
// - LUMRA_TIMING: present (even empty): each line starts with the time since the
//   sink was built, "{:4}.{:09}s ".
// - NO_COLOR: set to a non-empty UTF-8 value: no colour in log lines.
// Lines are coloured only while standard output is a terminal, so a log
// redirected to a file or a pipe holds no escape codes.
//
// Line: [stamp ]LEVEL message name=value ..., the level in five columns
// ("TRACE", "DEBUG", " INFO", " WARN", "ERROR"); the target is not printed.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/log.h"

namespace lumra::cli {

inline constexpr const char* kLogFilterVariable = "LUMRA_LOG";

struct LogSettings {
  base::log::Filter filter;
  bool timing = false;
  bool colour = true;

  // From the environment variables above.
  static LogSettings from_environment();
  // From given values (nullopt = unset), for tests.
  static LogSettings from_values(const std::optional<std::string>& filter, const std::optional<std::string>& timing,
                                 const std::optional<std::string>& no_color);
};

class LogSink : public base::log::Sink {
 public:
  explicit LogSink(bool timing, bool colour)
      : timing_(timing), colour_(colour), start_(std::chrono::steady_clock::now()) {}
  void write(const base::log::Event& event) override;
  // The line of an event (with its line feed) at `elapsed` since the sink was built.
  std::string format(const base::log::Event& event, std::chrono::nanoseconds elapsed) const {
    return format(event, elapsed, colour_);
  }

 private:
  std::string format(const base::log::Event& event, std::chrono::nanoseconds elapsed, bool colour) const;

  bool timing_;
  bool colour_;
  std::chrono::steady_clock::time_point start_;
};

// Builds the sink from the settings and installs it unless an earlier call
// did: the first call's settings stay in force for the life of the process.
// Returns true when this call installed it.
bool install_log_sink_once(const LogSettings& settings);

}  // namespace lumra::cli
