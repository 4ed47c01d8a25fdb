// A small structured logger: events with a level, a target such as
// "lumra_kaldi::gmm::mle", a message and named fields.
//
// No sink is installed until someone installs one (the command line does, once
// per process); without a sink events are dropped cheaply. A filter made from
// directives ("warn", "lumra_kaldi::gmm=debug,lumra_io=info") decides which events
// reach the sink: the longest matching target prefix wins, else the default level.
// Tests capture events with `CaptureLog`.
//
// The level is checked before anything is formatted: fields are passed by
// reference and formatted only for an event that passes, and a message that
// needs formatting is passed as a callable,
//   log::warn(kTarget, [&] { return fmt::format("no transcript for {}", path); });
// so a filtered call in a hot loop costs one atomic load.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <concepts>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace lumra::base::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);
std::optional<Level> parse_level(std::string_view text);

// A field of an emitted event: its name and formatted value.
struct Field {
  std::string name;
  std::string value;
};

// A field as a log call passes it: the name and a reference to the value, which
// is formatted (with fmt's "{}") only when the event passes the filter. It lives
// as long as the log call's full expression, so temporaries are fine:
// `log::debug(kTarget, "merged", {{"from", from}, {"to", model.num_gauss()}})`.
class FieldRef {
 public:
  template <class T>
  FieldRef(std::string_view name, const T& value) noexcept : name_(name), value_(&value), format_(&format_value<T>) {}

  Field format() const { return {std::string(name_), format_(value_)}; }

 private:
  template <class T>
  static std::string format_value(const void* value) {
    return fmt::format("{}", *static_cast<const T*>(value));
  }

  std::string_view name_;
  const void* value_;
  std::string (*format_)(const void*);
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

namespace detail {
// The most verbose level that can reach the sink (0 without one): the check each
// log call makes inline before anything else.
extern std::atomic<int> max_level;
inline bool may_emit(Level level) noexcept {
  return static_cast<int>(level) <= max_level.load(std::memory_order_relaxed);
}
// The full check, then formatting of the fields and delivery.
void emit(Level level, std::string_view target, std::string message, std::initializer_list<FieldRef> fields);
}  // namespace detail

// A message given as text, or as a callable that returns it (called only when the
// event passes the filter, for messages that need formatting).
template <class M>
concept Message = std::convertible_to<M, std::string_view> || std::is_invocable_r_v<std::string, M&>;

// Sends an event. Nothing is formatted, built or locked for an event the filter
// drops: a filtered call in a hot loop costs one relaxed atomic load.
template <Message M>
void emit(Level level, std::string_view target, M&& message, std::initializer_list<FieldRef> fields = {}) {
  if (!detail::may_emit(level)) return;
  if constexpr (std::convertible_to<M, std::string_view>) {
    detail::emit(level, target, std::string(std::string_view(message)), fields);
  } else {
    if (!enabled(level, target)) return;
    detail::emit(level, target, message(), fields);
  }
}

template <Message M>
void error(std::string_view target, M&& message, std::initializer_list<FieldRef> fields = {}) {
  emit(Level::Error, target, std::forward<M>(message), fields);
}
template <Message M>
void warn(std::string_view target, M&& message, std::initializer_list<FieldRef> fields = {}) {
  emit(Level::Warn, target, std::forward<M>(message), fields);
}
template <Message M>
void info(std::string_view target, M&& message, std::initializer_list<FieldRef> fields = {}) {
  emit(Level::Info, target, std::forward<M>(message), fields);
}
template <Message M>
void debug(std::string_view target, M&& message, std::initializer_list<FieldRef> fields = {}) {
  emit(Level::Debug, target, std::forward<M>(message), fields);
}
template <Message M>
void trace(std::string_view target, M&& message, std::initializer_list<FieldRef> fields = {}) {
  emit(Level::Trace, target, std::forward<M>(message), fields);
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
