#include "serve/peaks.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kaldi/audio.h"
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
    if (!std::isfinite(lo) || !std::isfinite(hi)) lo = hi = 0.0f;
    out.peaks.push_back(lo);
    out.peaks.push_back(hi);
  }
  return out;
}

Peaks compute_peaks(const std::filesystem::path& path, std::uint32_t px) {
  const kaldi::Audio audio = kaldi::load_audio(path);
  return reduce_peaks(audio.samples, audio.sample_rate, px);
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
    const std::string key = percent_decode(piece.substr(0, eq), true);
    if (key != "px") continue;
    // Values keep "+" (a sign, as in px=+7); keys read it as a space.
    const std::string value = eq == std::string_view::npos ? "" : percent_decode(piece.substr(eq + 1));
    if (q.px) return std::string("duplicate field `px`");
    if (value.empty()) return std::string("cannot parse integer from empty string");
    std::string_view digits(value);
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::string("invalid digit found in string");
    std::uint64_t v = 0;
    bool too_large = false;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::string("invalid digit found in string");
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
  return px == 0 ? 1 : px;
}

std::optional<PeakCache::Value> PeakCache::get(const std::string& id, std::uint32_t px) {
  std::lock_guard lock(mutex_);
  const auto it = slots_.find(Key{id, px});
  if (it == slots_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second.order);
  return it->second.value;
}

void PeakCache::put(const std::string& id, std::uint32_t px, Value value) {
  const std::size_t bytes =
      sizeof(Peaks) + value.peaks->peaks.size() * sizeof(float) + value.json->size() + id.size() * 2 + 128;
  std::lock_guard lock(mutex_);
  Key key{id, px};
  if (const auto it = slots_.find(key); it != slots_.end()) {
    bytes_ -= it->second.bytes;
    order_.erase(it->second.order);
    slots_.erase(it);
  }
  if (bytes > max_bytes_) return;
  order_.push_front(key);
  slots_.emplace(std::move(key), Slot{std::move(value), bytes, order_.begin()});
  bytes_ += bytes;
  while (bytes_ > max_bytes_ && !order_.empty()) {
    const auto victim = slots_.find(order_.back());
    bytes_ -= victim->second.bytes;
    slots_.erase(victim);
    order_.pop_back();
  }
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
