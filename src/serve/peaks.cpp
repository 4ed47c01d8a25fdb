/*
 * Builds waveform envelopes holding the minimum and maximum per column, and caches them.
 * reduce_peaks works on samples held in memory. PeakReducer does the same reduction block by block
 * against a length announced in advance, and defers to reduce_peaks when there are fewer samples
 * than columns. compute_peaks feeds audio::stream_audio output into a PeakReducer, making a second
 * pass when the announced length was wrong. PeakCache keeps results in LRU order under one mutex
 * and shares in-flight computations through futures.
 */
#include "serve/peaks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "audio/audio.h"
#include "audio/errors.h"
#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "serve/http.h"
#include "serve/json.h"

namespace lumra::serve {

Peaks reduce_peaks(const std::vector<float>& samples, std::uint32_t sample_rate, std::uint32_t px) {
  Peaks out;
  out.sample_rate = sample_rate;
  const std::uint64_t n = samples.size();
  out.duration = sample_rate == 0 ? 0.0 : static_cast<double>(n) / static_cast<double>(sample_rate);
  out.peaks.reserve(2 * static_cast<std::size_t>(px));
  if (n == 0) {
    out.peaks.assign(2 * static_cast<std::size_t>(px), 0.0f);
    return out;
  }
  for (std::uint64_t i = 0; i < px; ++i) {
    // Bounds come from integer division: n = 5, px = 2 gives columns [0,2) and [2,5). With n = 2,
    // px = 5, bounds coincide, and taking the max with s + 1 makes the columns use samples 0, 0,
    // 0, 1, 1.
    const std::uint64_t s = n * i / px;
    std::uint64_t e = n * (i + 1) / px;
    e = std::max(e, s + 1);
    e = std::min(e, n);
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    for (std::uint64_t j = s; j < e; ++j) {
      const float x = samples[j];
      if (x < lo) lo = x;
      if (x > hi) hi = x;
    }
    // NaN fails both comparisons, so a column of only NaN keeps the infinite starting values, and
    // an infinite sample also leaves lo or hi non-finite; either case is reported as 0, 0.
    if (!std::isfinite(lo) || !std::isfinite(hi)) lo = hi = 0.0f;
    out.peaks.push_back(lo);
    out.peaks.push_back(hi);
  }
  return out;
}

// px must be at least 1, as effective_columns ensures, since column ends divide by it.
PeakReducer::PeakReducer(std::uint64_t n, std::uint32_t sample_rate, std::uint32_t px)
    : n_(n), px_(px), lo_(std::numeric_limits<float>::infinity()), hi_(-std::numeric_limits<float>::infinity()) {
  out_.sample_rate = sample_rate;
  out_.duration = sample_rate == 0 ? 0.0 : static_cast<double>(n) / static_cast<double>(sample_rate);
  if (n_ < px_) {
    held_.reserve(static_cast<std::size_t>(n_));
  } else {
    // With n >= px every column holds at least one sample and column i ends
    // where column i + 1 starts, so one pass closes them in order.
    out_.peaks.reserve(2 * static_cast<std::size_t>(px_));
    column_end_ = n_ / px_;
  }
}

void PeakReducer::close_column() {
  if (!std::isfinite(lo_) || !std::isfinite(hi_)) lo_ = hi_ = 0.0f;
  out_.peaks.push_back(lo_);
  out_.peaks.push_back(hi_);
  lo_ = std::numeric_limits<float>::infinity();
  hi_ = -std::numeric_limits<float>::infinity();
  ++column_;
  // Uses the same formula as reduce_peaks, so both paths give identical column bounds.
  column_end_ = n_ * (column_ + 1) / px_;
}

void PeakReducer::add(std::span<const float> block) {
  if (n_ < px_) {
    // At most n samples are stored, but every sample is counted, so finish can detect an overlong
    // stream.
    const std::size_t room = static_cast<std::size_t>(n_ - std::min<std::uint64_t>(held_.size(), n_));
    held_.insert(held_.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(std::min(room, block.size())));
    seen_ += block.size();
    return;
  }
  for (const float x : block) {
    if (seen_ >= n_) {  // more than announced: finish() refuses
      ++seen_;
      continue;
    }
    // A column closes only when the first sample of the next one arrives, so the final column
    // stays open until finish.
    if (seen_ >= column_end_) close_column();
    if (x < lo_) lo_ = x;
    if (x > hi_) hi_ = x;
    ++seen_;
  }
}

std::optional<Peaks> PeakReducer::finish() {
  if (seen_ != n_) return std::nullopt;
  if (n_ < px_) {
    Peaks p = reduce_peaks(held_, out_.sample_rate, px_);
    return p;
  }
  close_column();
  return std::move(out_);
}

Peaks compute_peaks(int fd, const std::filesystem::path& path, std::uint32_t px) {
  std::optional<PeakReducer> reducer;
  std::uint32_t rate = 0;
  const std::uint64_t n = audio::stream_audio(
      fd, path,
      [&](const audio::AudioFormat& format) {
        rate = format.sample_rate;
        // Without a length hint no reducer exists, and the first pass only counts samples.
        if (format.length_hint) reducer.emplace(*format.length_hint, rate, px);
      },
      [&](std::span<const float> block) {
        if (reducer) reducer->add(block);
      });
  if (reducer) {
    if (auto peaks = reducer->finish()) return std::move(*peaks);
  }
  // The header gave no length, or not the decoded one: again, now knowing it.
  PeakReducer again(n, rate, px);
  audio::stream_audio(
      fd, path, [](const audio::AudioFormat&) {}, [&](std::span<const float> block) { again.add(block); });
  auto peaks = again.finish();
  if (!peaks) throw base::make_error("{} changed while it was read", base::display(path));
  return std::move(*peaks);
}

Peaks compute_peaks(const std::filesystem::path& path, std::uint32_t px) {
  // O_NONBLOCK: a FIFO under an audio name must not wait for a writer;
  // stream_audio then refuses anything but a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    throw base::Error::from_root(audio::AudioError::open(base::display(path), base::text::os_error_text(errno)));
  // Closes the descriptor both on return and when compute_peaks throws.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  return compute_peaks(fd, path, px);
}

std::string peaks_json(const Peaks& peaks) {
  std::string out;
  out.reserve(64 + peaks.peaks.size() * 12);
  out += "{\"sample_rate\":";
  out += std::to_string(peaks.sample_rate);
  out += ",\"duration\":";
  json_append_number(out, peaks.duration);
  out += ",\"peaks\":[";
  for (std::size_t i = 0; i < peaks.peaks.size(); ++i) {
    if (i) out += ',';
    // Each value is written at float width, with the float exponent limits.
    json_append_number(out, peaks.peaks[i]);
  }
  out += "]}";
  return out;
}

std::variant<PeaksQuery, std::string> parse_peaks_query(std::string_view query) {
  PeaksQuery q;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    // Keys are decoded form-style, so "p%78" matches "px"; other keys, even repeated ones, are
    // ignored.
    const std::string key = percent_decode(piece.substr(0, eq), true);
    if (key != "px") continue;
    // Values keep "+" (a sign, as in px=+7); keys read it as a space.
    const std::string value = eq == std::string_view::npos ? "" : percent_decode(piece.substr(eq + 1));
    // Only a second px is an error: "px=1&px=2" is refused.
    if (q.px) return std::string("duplicate field `px`");
    if (value.empty()) return std::string("cannot parse integer from empty string");
    std::string_view digits(value);
    // One leading "+" is allowed: "px=+7" gives 7, but "px=+" is reported as an invalid digit.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::string("invalid digit found in string");
    std::uint64_t v = 0;
    bool too_large = false;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::string("invalid digit found in string");
      // Accumulation stops once v passes the 32-bit limit, so v cannot wrap, but later characters
      // are still checked. "99999999999x" therefore reports an invalid digit, not an overflow.
      if (!too_large) {
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > std::numeric_limits<std::uint32_t>::max()) too_large = true;
      }
    }
    if (too_large) return std::string("number too large to fit in target type");
    q.px = static_cast<std::uint32_t>(v);
  }
  return q;
}

std::uint32_t effective_columns(const PeaksQuery& query) {
  std::uint32_t px = query.px.value_or(kDefaultPeakColumns);
  px = std::min(px, kMaxPeakColumns);
  // No px gives 2000, 50000 gives 20000, and 0 gives 1.
  return px == 0 ? 1 : px;
}

std::optional<PeakCache::Value> PeakCache::get(const std::string& id, std::uint32_t px) {
  std::lock_guard lock(mutex_);
  const auto it = slots_.find(Key{id, px});
  if (it == slots_.end()) return std::nullopt;
  // splice moves the key to the front without invalidating the iterator held in the slot.
  order_.splice(order_.begin(), order_, it->second.order);
  return it->second.value;
}

void PeakCache::put(const std::string& id, std::uint32_t px, Value value) {
  // Estimates the entry's size from the samples, the JSON text, the id (counted twice, for the map
  // key and the order list) and a fixed 128.
  const std::size_t bytes =
      sizeof(Peaks) + value.peaks->peaks.size() * sizeof(float) + value.json->size() + id.size() * 2 + 128;
  std::lock_guard lock(mutex_);
  Key key{id, px};
  if (const auto it = slots_.find(key); it != slots_.end()) {
    bytes_ -= it->second.bytes;
    order_.erase(it->second.order);
    slots_.erase(it);
  }
  // An oversized value is not stored, and any entry it was replacing has already been removed.
  if (bytes > max_bytes_) return;
  order_.push_front(key);
  slots_.emplace(std::move(key), Slot{std::move(value), bytes, order_.begin()});
  bytes_ += bytes;
  // Evicts from the back, the least recently used end; the new entry fits on its own, so its
  // insertion never evicts it.
  while (bytes_ > max_bytes_ && !order_.empty()) {
    const auto victim = slots_.find(order_.back());
    bytes_ -= victim->second.bytes;
    slots_.erase(victim);
    order_.pop_back();
  }
}

PeakCache::Value PeakCache::get_or_compute(const std::string& id, std::uint32_t px,
                                           const std::function<Value()>& compute) {
  const Key key{id, px};
  std::shared_ptr<Flight> flight;
  std::promise<Value> promise;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = slots_.find(key); it != slots_.end()) {
      order_.splice(order_.begin(), order_, it->second.order);
      return it->second.value;
    }
    if (const auto it = flights_.find(key); it != flights_.end()) {
      flight = it->second;
      // Joins the running computation; the shared_ptr keeps the flight alive after the computing
      // caller erases it from flights_.
      ++flight->waiters;
    } else {
      // The first caller registers a flight holding its promise's future, then computes outside
      // the lock.
      flights_.emplace(key, std::make_shared<Flight>(Flight{promise.get_future().share(), 0}));
    }
  }
  if (flight) {
    const auto leave = [&] {
      std::lock_guard lock(mutex_);
      --flight->waiters;
    };
    try {
      // Blocks until the computing caller sets a value or an exception; get rethrows the same
      // exception to every waiter.
      Value v = flight->result.get();
      leave();
      return v;
    } catch (...) {
      leave();
      throw;
    }
  }
  // The value goes into the cache before the flight ends, so a caller arriving
  // in between finds one or the other.
  const auto land = [&] {
    std::lock_guard lock(mutex_);
    flights_.erase(key);
  };
  try {
    Value v = compute();
    put(id, px, v);
    land();
    // Waiters already holding the flight wake with this value, while callers arriving after land()
    // find it in the cache.
    promise.set_value(v);
    return v;
  } catch (...) {
    land();
    // The failure is not cached, so the next caller starts a new flight.
    promise.set_exception(std::current_exception());
    throw;
  }
}

std::size_t PeakCache::waiting(const std::string& id, std::uint32_t px) const {
  std::lock_guard lock(mutex_);
  const auto it = flights_.find(Key{id, px});
  return it == flights_.end() ? 0 : it->second->waiters;
}

std::size_t PeakCache::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t PeakCache::size() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

}  // namespace lumra::serve
