// Parallel helpers on the process-wide oneTBB pool.
//
// Determinism: work is split into fixed chunks by index, never by thread, and
// chunk results are combined in index order, so results do not depend on the
// number of threads or on scheduling.
#pragma once

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

namespace lumra::base {

// Number of worker threads the pool may use now.
inline std::size_t thread_count() {
  return tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
}

// Limits the pool to `threads` workers for the lifetime of the object (tests,
// command-line options).
class ThreadLimit {
 public:
  explicit ThreadLimit(std::size_t threads)
      : control_(tbb::global_control::max_allowed_parallelism, std::max<std::size_t>(1, threads)) {}

 private:
  tbb::global_control control_;
};

// The indices [0, n) ordered by `size(i)`, largest first, ties in index order:
// a parallel loop over them starts its longest tasks first, so that no long one
// starts last and keeps one worker busy while the others wait.
template <class Size>
std::vector<std::size_t> longest_first(std::size_t n, Size&& size) {
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return size(a) > size(b); });
  return order;
}

// Calls fn(i) for every i in [0, n). The first exception thrown (lowest index
// among those that ran) stops further work and is rethrown on the caller.
template <class F>
void parallel_for_each_index(std::size_t n, F&& fn, std::size_t grain = 1) {
  if (n == 0) return;
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::size_t failed_index = n;
  std::exception_ptr error;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, std::max<std::size_t>(1, grain)),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) {
                        if (failed.load(std::memory_order_relaxed)) return;
                        try {
                          fn(i);
                        } catch (...) {
                          std::lock_guard lock(mutex);
                          if (i < failed_index) {
                            failed_index = i;
                            error = std::current_exception();
                          }
                          failed.store(true, std::memory_order_relaxed);
                          return;
                        }
                      }
                    });
  if (error) std::rethrow_exception(error);
}

// Deterministic map-reduce over fixed chunks of [0, n): map(begin, end) -> T for
// each chunk of `chunk` indices (the last may be shorter), run in parallel; the
// chunk results are then folded in chunk order with reduce(T& acc, T&& next).
// The result is bit-identical whatever the thread count. Returns nullopt for n = 0.
template <class T, class Map, class Reduce>
std::optional<T> map_reduce_chunks(std::size_t n, std::size_t chunk, Map&& map, Reduce&& reduce) {
  if (n == 0) return std::nullopt;
  chunk = std::max<std::size_t>(1, chunk);
  const std::size_t chunks = (n + chunk - 1) / chunk;
  std::vector<std::optional<T>> results(chunks);
  parallel_for_each_index(chunks, [&](std::size_t c) {
    const std::size_t b = c * chunk;
    results[c].emplace(map(b, std::min(n, b + chunk)));
  });
  T acc = std::move(*results[0]);
  for (std::size_t c = 1; c < chunks; ++c) reduce(acc, std::move(*results[c]));
  return acc;
}

}  // namespace lumra::base
