/*
 * Keeps one process-wide sink, filter and overlay behind a mutex, and mirrors the filter's most
 * verbose level into the atomic that inline log calls check first. A call that passes that check
 * is checked again against the full filter under the lock. Its fields are then formatted and the
 * event is written outside the lock, through the overlay when one is set. CaptureLog swaps in a
 * sink that stores events and restores the previous sink when it is destroyed.
 */
#include "base/log.h"

#include <algorithm>
#include <cctype>

namespace lumra::base::log {
namespace {

// Read and replaced only under `mutex`, which install also holds while it stores max_level.
struct Global {
  std::mutex mutex;
  std::shared_ptr<Sink> sink;
  Filter filter;
  std::shared_ptr<Overlay> overlay;
};

Global& global() {
  static Global g;
  return g;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char cast keeps bytes above 127 from reaching tolower as negative values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::optional<int> parse_level_or_off(std::string_view text) {
  // "off" maps to 0, which is below Error, so it lets nothing through.
  if (lower(trim(text)) == "off") return 0;
  if (auto l = parse_level(text)) return static_cast<int>(*l);
  return std::nullopt;
}

}  // namespace

std::atomic<int> detail::max_level{0};  // 0: no sink, drop everything

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?";
}

std::optional<Level> parse_level(std::string_view text) {
  const std::string l = lower(trim(text));
  if (l == "error") return Level::Error;
  if (l == "warn" || l == "warning") return Level::Warn;
  if (l == "info") return Level::Info;
  if (l == "debug") return Level::Debug;
  if (l == "trace") return Level::Trace;
  return std::nullopt;
}

std::optional<std::string> Event::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return f.value;
  return std::nullopt;
}

std::optional<Filter> Filter::try_parse(std::string_view directives) {
  Filter f;
  f.default_level_ = 0;  // only what a directive allows
  const auto valid_target = [](std::string_view t) {
    return !t.empty() && std::none_of(t.begin(), t.end(),
                                      [](char c) { return c == '=' || std::isspace(static_cast<unsigned char>(c)); });
  };
  // The `<=` also takes the empty piece after a trailing comma, so "a=info," parses like "a=info".
  std::size_t pos = 0;
  while (pos <= directives.size()) {
    std::size_t comma = directives.find(',', pos);
    if (comma == std::string_view::npos) comma = directives.size();
    const std::string piece = trim(directives.substr(pos, comma - pos));
    pos = comma + 1;
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string::npos) {
      if (auto l = parse_level_or_off(piece)) {
        // A later bare level wins: "info,warn" leaves Warn.
        f.default_level_ = *l;
      } else if (valid_target(piece)) {
        // A bare target enables everything below it.
        f.prefixes_.emplace_back(piece, static_cast<int>(Level::Trace));
      } else {
        return std::nullopt;
      }
    } else {
      const std::string target = trim(piece.substr(0, eq));
      // Only the first '=' splits, so "a=debug=x" fails on the level text "debug=x".
      const auto l = parse_level_or_off(piece.substr(eq + 1));
      if (!l || !valid_target(target)) return std::nullopt;
      f.prefixes_.emplace_back(target, *l);
    }
  }
  return f;
}

Filter Filter::parse(std::string_view directives) {
  if (auto f = try_parse(directives)) return *std::move(f);
  return Filter(Level::Warn);
}

bool Filter::enabled(Level level, std::string_view target) const {
  int allowed = default_level_;
  std::size_t best = 0;
  bool matched = false;
  for (const auto& [prefix, lvl] : prefixes_) {
    // A prefix matches only a whole target or one that continues with "::": for the target
    // "lumra_kaldi::gmm::mle", the prefix "lumra_kaldi::gmm" matches but "lumra_kal" does not.
    const bool is_prefix = target.substr(0, prefix.size()) == prefix &&
                           (target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::");
    // The `>=` lets a later entry of equal length win, so "a=info,a=debug" gives target a Debug.
    // With "warn,lumra_kaldi=info,lumra_kaldi::gmm=debug", the target above gets Debug from the
    // longer prefix.
    if (is_prefix && (!matched || prefix.size() >= best)) {
      best = prefix.size();
      allowed = lvl;
      matched = true;
    }
  }
  return static_cast<int>(level) <= allowed;
}

// An upper bound over all targets, so a call that passes it may still be dropped by `enabled`.
int Filter::max_level() const {
  int m = default_level_;
  for (const auto& p : prefixes_) m = std::max(m, p.second);
  return m;
}

void install(std::shared_ptr<Sink> sink, Filter filter) {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  g.sink = std::move(sink);
  g.filter = std::move(filter);
  detail::max_level.store(g.sink ? g.filter.max_level() : 0, std::memory_order_release);
}

void uninstall() {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  g.sink.reset();
  detail::max_level.store(0, std::memory_order_release);
}

bool enabled(Level level, std::string_view target) {
  if (!detail::may_emit(level)) return false;
  auto& g = global();
  std::lock_guard lock(g.mutex);
  return g.sink && g.filter.enabled(level, target);
}

void detail::emit(Level level, std::string_view target, std::string message, std::initializer_list<FieldRef> fields) {
  // Copied under the lock and used after it, so formatting and writing run without the global
  // mutex, and a sink or overlay replaced meanwhile stays alive until this write ends.
  std::shared_ptr<Sink> sink;
  std::shared_ptr<Overlay> overlay;
  {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    if (!g.sink || !g.filter.enabled(level, target)) return;
    sink = g.sink;
    overlay = g.overlay;
  }
  std::vector<Field> formatted;
  formatted.reserve(fields.size());
  for (const auto& f : fields) formatted.push_back(f.format());
  const Event event{level, std::string(target), std::move(message), std::move(formatted)};
  if (overlay)
    overlay->print_above([&] { sink->write(event); });
  else
    sink->write(event);
}

void set_overlay(std::shared_ptr<Overlay> overlay) {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  g.overlay = std::move(overlay);
}

void remove_overlay(const Overlay* overlay) {
  std::shared_ptr<Overlay> removed;  // released outside the lock
  auto& g = global();
  std::lock_guard lock(g.mutex);
  // `removed` outlives the lock guard, so the overlay is destroyed with the mutex free.
  if (g.overlay.get() == overlay) removed = std::move(g.overlay);
}

class CaptureLog::Store : public Sink {
 public:
  // Has its own mutex, since emit calls write from any thread without holding the global lock.
  void write(const Event& event) override {
    std::lock_guard lock(mutex);
    events.push_back(event);
  }
  mutable std::mutex mutex;
  std::vector<Event> events;
};

CaptureLog::CaptureLog(Filter filter) : store_(std::make_shared<Store>()) {
  auto& g = global();
  {
    // Kept in a separate block because install locks the same non-recursive mutex.
    std::lock_guard lock(g.mutex);
    previous_sink_ = g.sink;
    previous_filter_ = g.filter;
  }
  install(store_, std::move(filter));
}

CaptureLog::~CaptureLog() {
  // uninstall leaves the capture's filter in place, but max_level 0 stops every call anyway.
  if (previous_sink_)
    install(previous_sink_, previous_filter_);
  else
    uninstall();
}

std::vector<Event> CaptureLog::events() const {
  std::lock_guard lock(store_->mutex);
  // Returns a copy, so the caller can read it while other threads keep logging.
  return store_->events;
}

std::vector<Event> CaptureLog::find(std::string_view message, std::optional<Level> level) const {
  std::vector<Event> out;
  std::lock_guard lock(store_->mutex);
  for (const auto& e : store_->events)
    if (e.message == message && (!level || e.level == *level)) out.push_back(e);
  return out;
}

void CaptureLog::clear() {
  std::lock_guard lock(store_->mutex);
  store_->events.clear();
}

}  // namespace lumra::base::log
