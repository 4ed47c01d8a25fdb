// A small structured logger: events with a level, a target such as
// "lumra_kaldi::gmm::mle", a message and named fields.
//
// No sink is installed until someone installs one (the command line does, once
// per process); without a sink events are dropped cheaply. A filter made from
// directives ("warn", "lumra_kaldi::gmm=debug,lumra_io=info") decides which events
// reach the sink: the longest matching target prefix wins, else the default level.
// Tests capture events with `CaptureLog`.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumra::base::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);
std::optional<Level> parse_level(std::string_view text);

struct Field {
  std::string name;
  std::string value;

  template <class T>
  Field(std::string n, const T& v) : name(std::move(n)), value(fmt::format("{}", v)) {}
  Field(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  Field(std::string n, const char* v) : name(std::move(n)), value(v) {}
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // The value of a field, if present.
  std::optional<std::string> field(std::string_view name) const;
};

// Which events pass: a default level plus target-prefix=level entries.
class Filter {
 public:
  // Warnings and errors of every target.
  Filter() = default;
  explicit Filter(Level default_level) : default_level_(static_cast<int>(default_level)) {}
  // Comma-separated directives, empty pieces skipped: a bare level ("warn") or
  // "off" sets the level of every target, "target=level" the level of a target
  // prefix, a bare "target" enables all levels below that prefix. Only what the
  // directives allow passes: no directives at all let nothing through, and
  // "lumra_io=info" alone lets nothing but lumra_io events through. Levels are
  // case-insensitive. nullopt when a piece does not parse (an unknown level, an
  // empty target, a target with white space or a second "=").
  static std::optional<Filter> try_parse(std::string_view directives);
  // `try_parse`, falling back to the single directive "warn" when a piece does
  // not parse.
  static Filter parse(std::string_view directives);
  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive allows (for the cheap early check).
  int max_level() const;

 private:
  int default_level_ = static_cast<int>(Level::Warn);  // 0 = off
  std::vector<std::pair<std::string, int>> prefixes_;
};

// A destination for events that passed the filter. Called from any thread.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
};

// Something drawn on a terminal that log lines must not mix with, such as a
// progress bar. While one is installed, every event that reaches the sink is
// written inside `print_above`: the overlay takes its own lock, clears itself,
// lets the sink print (the sink must have its line out before `write` returns)
// and draws itself again. Called from any thread; `print_above` must not emit
// log events itself.
class Overlay {
 public:
  virtual ~Overlay() = default;
  virtual void print_above(const std::function<void()>& print) = 0;
};

// Installs the process's overlay (replacing any earlier one).
void set_overlay(std::shared_ptr<Overlay> overlay);
// Removes the overlay if it is still `overlay` (a later one stays).
void remove_overlay(const Overlay* overlay);

// Installs the sink and filter for the whole process (replacing any earlier one).
void install(std::shared_ptr<Sink> sink, Filter filter);
// Removes the sink; events are dropped again.
void uninstall();
// True when an event of this level and target would reach a sink.
bool enabled(Level level, std::string_view target);
// Sends an event (checks `enabled` itself).
void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields = {});

inline void error(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  emit(Level::Error, target, std::move(message), std::move(fields));
}
inline void warn(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  emit(Level::Warn, target, std::move(message), std::move(fields));
}
inline void info(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  emit(Level::Info, target, std::move(message), std::move(fields));
}
inline void debug(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  emit(Level::Debug, target, std::move(message), std::move(fields));
}
inline void trace(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  emit(Level::Trace, target, std::move(message), std::move(fields));
}

// Test helper: captures every event (all levels unless a filter is given) for its
// lifetime and restores the previous sink afterwards.
class CaptureLog {
 public:
  explicit CaptureLog(Filter filter = Filter::parse("trace"));
  ~CaptureLog();
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  std::vector<Event> events() const;
  // Events whose message equals `message` (and, when given, of this level).
  std::vector<Event> find(std::string_view message, std::optional<Level> level = std::nullopt) const;
  bool contains(std::string_view message, std::optional<Level> level = std::nullopt) const {
    return !find(message, level).empty();
  }
  void clear();

 private:
  class Store;
  std::shared_ptr<Store> store_;
  std::shared_ptr<Sink> previous_sink_;
  Filter previous_filter_;
};

}  // namespace lumra::base::log
