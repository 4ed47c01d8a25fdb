// Waveform envelopes for the viewer: per pixel column the minimum and maximum
// of the decoded mono samples, and a cache of computed envelopes bounded by bytes.
//
// Memory: an envelope is computed in one streaming pass over the decoded
// samples (a second pass only when the decoded length differs from what the
// header declared), so it needs the decoder's buffers and the 2 * px values,
// whatever the length of the recording. Concurrent requests for one (id, px)
// share one computation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace lumra::serve {

inline constexpr std::uint32_t kDefaultPeakColumns = 2000;
inline constexpr std::uint32_t kMaxPeakColumns = 20000;

struct Peaks {
  std::uint32_t sample_rate = 0;
  double duration = 0;       // seconds: samples / rate, 0 when the rate is 0
  std::vector<float> peaks;  // 2 * px values: min, max per column
};

// Decodes the open regular file `fd` (its own rate, channels mixed; `path` names
// it in errors) and reduces it to `px` columns; column i covers samples
// [n*i/px, max(n*(i+1)/px, that+1)) clipped to n. A column holding an infinity,
// or only NaN, is 0, 0. Throws the decoder's base::Error.
Peaks compute_peaks(int fd, const std::filesystem::path& path, std::uint32_t px);
// The same for a file opened here (regular files only, never waiting on a FIFO).
Peaks compute_peaks(const std::filesystem::path& path, std::uint32_t px);
// The reduction of samples held in memory.
Peaks reduce_peaks(const std::vector<float>& samples, std::uint32_t sample_rate, std::uint32_t px);

// The reduction fed block by block, for a length `n` known in advance. Holds
// the 2 * px values, plus the samples themselves only when n < px (columns then
// share samples). `finish` gives the envelope when exactly n samples came, and
// nothing otherwise (the caller then knows the true length and feeds again).
class PeakReducer {
 public:
  PeakReducer(std::uint64_t n, std::uint32_t sample_rate, std::uint32_t px);
  void add(std::span<const float> block);
  std::optional<Peaks> finish();

 private:
  void close_column();

  std::uint64_t n_;
  std::uint32_t px_;
  std::uint64_t seen_ = 0;
  std::uint64_t column_ = 0;      // the column being filled
  std::uint64_t column_end_ = 0;  // its end (exclusive)
  float lo_, hi_;
  std::vector<float> held_;  // n < px only
  Peaks out_;
};

// {"sample_rate":..,"duration":..,"peaks":[..]}.
std::string peaks_json(const Peaks& peaks);

struct PeaksQuery {
  std::optional<std::uint32_t> px;
};
// Parses a form-encoded query for "px"; an error gives the text that follows
// "Failed to deserialize query string: ".
std::variant<PeaksQuery, std::string> parse_peaks_query(std::string_view query);
// The column count used: default 2000, at most 20000, at least 1.
std::uint32_t effective_columns(const PeaksQuery& query);

// Least-recently-used cache from (id, px) to a computed envelope and its JSON
// text. The bytes of the samples and the text of all entries stay within the
// bound given at construction; an entry larger than the bound is not kept.
// Thread-safe.
class PeakCache {
 public:
  struct Value {
    std::shared_ptr<const Peaks> peaks;
    std::shared_ptr<const std::string> json;
  };

  explicit PeakCache(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  std::optional<Value> get(const std::string& id, std::uint32_t px);
  // Inserts or replaces, then evicts the least recently used entries over the bound.
  void put(const std::string& id, std::uint32_t px, Value value);

  // The cached value, or the result of `compute` run once for all callers that
  // ask for the key while it runs: the first caller computes (on its own
  // thread) and stores a success; the others wait and get the same value, or
  // the same exception. A failure is not remembered beyond those waiters.
  Value get_or_compute(const std::string& id, std::uint32_t px, const std::function<Value()>& compute);
  // Callers waiting for a running computation of the key.
  std::size_t waiting(const std::string& id, std::uint32_t px) const;

  std::size_t bytes() const;
  std::size_t size() const;
  std::size_t max_bytes() const { return max_bytes_; }

 private:
  struct Key {
    std::string id;
    std::uint32_t px;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept { return std::hash<std::string>()(k.id) * 31 + k.px; }
  };
  struct Slot {
    Value value;
    std::size_t bytes;
    std::list<Key>::iterator order;
  };

  struct Flight {
    std::shared_future<Value> result;
    std::size_t waiters = 0;
  };

  mutable std::mutex mutex_;
  std::unordered_map<Key, std::shared_ptr<Flight>, KeyHash> flights_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::list<Key> order_;  // most recently used first
  std::unordered_map<Key, Slot, KeyHash> slots_;
};

}  // namespace lumra::serve
