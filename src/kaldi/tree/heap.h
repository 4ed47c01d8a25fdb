// The binary heap of the tree code and its three element kinds.
//
// The heap lives in a growable array (root at 0, children of k at 2k+1, 2k+2);
// its top is the greatest element under the element's `compare`. Push sifts up
// while the parent ranks below the element. Pop moves the last element to the
// root and sifts it all the way down, always to the higher-ranked child (the
// right one when both rank equal), then back up. These exact moves matter: with
// NaN scores the order is not total, and the pop order must not depend on
// anything but the sequence of pushes.
//
// `compare(a, b)` is negative, zero or positive as a ranks below, equal to or
// above b. Scores or distances that compare neither less nor greater (equal, or a
// NaN involved) fall through to the tie rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace lumra::kaldi {

namespace heap_detail {
// +1 when a > b, -1 when a < b, 0 when equal or unordered.
inline int partial(double a, double b) { return a < b ? -1 : (a > b ? 1 : 0); }
template <class T>
int three_way(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}
}  // namespace heap_detail

// A tree builder waiting to be split: the greatest score on top, of equal scores
// the larger index.
struct SplitCandidate {
  double score = 0.0;
  std::uint32_t index = 0;

  static int compare(const SplitCandidate& a, const SplitCandidate& b) {
    if (int c = heap_detail::partial(a.score, b.score)) return c;
    return heap_detail::three_way(a.index, b.index);
  }
  bool operator==(const SplitCandidate&) const = default;
};

// Two clusters i > j: the smallest distance on top, then smaller i, then smaller j.
struct PairDistance {
  double distance = 0.0;
  std::uint32_t i = 0;
  std::uint32_t j = 0;

  static int compare(const PairDistance& a, const PairDistance& b) {
    if (int c = heap_detail::partial(b.distance, a.distance)) return c;
    if (int c = heap_detail::three_way(b.i, a.i)) return c;
    return heap_detail::three_way(b.j, a.j);
  }
  bool operator==(const PairDistance&) const = default;
};

// Two clusters i > j of one group: the smallest distance on top, then smaller
// group, smaller i, smaller j.
struct GroupPairDistance {
  double distance = 0.0;
  std::uint32_t group = 0;
  std::uint32_t i = 0;
  std::uint32_t j = 0;

  static int compare(const GroupPairDistance& a, const GroupPairDistance& b) {
    if (int c = heap_detail::partial(b.distance, a.distance)) return c;
    if (int c = heap_detail::three_way(b.group, a.group)) return c;
    if (int c = heap_detail::three_way(b.i, a.i)) return c;
    return heap_detail::three_way(b.j, a.j);
  }
  bool operator==(const GroupPairDistance&) const = default;
};

template <class T>
class DistanceHeap {
 public:
  std::size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  // Empties the heap, keeping its storage.
  void clear() { data_.clear(); }
  void reserve(std::size_t n) { data_.reserve(n); }
  std::size_t capacity() const { return data_.capacity(); }

  const T* top() const { return data_.empty() ? nullptr : &data_.front(); }

  void push(const T& item) {
    data_.push_back(item);
    sift_up(data_.size() - 1);
  }

  std::optional<T> pop() {
    if (data_.empty()) return std::nullopt;
    T item = data_.back();
    data_.pop_back();
    if (!data_.empty()) {
      std::swap(item, data_[0]);
      sift_down_to_bottom();
    }
    return item;
  }

 private:
  // a <= b under the element ordering.
  static bool le(const T& a, const T& b) { return T::compare(a, b) <= 0; }

  void sift_up(std::size_t pos) {
    T elem = data_[pos];
    while (pos > 0) {
      const std::size_t parent = (pos - 1) / 2;
      if (le(elem, data_[parent])) break;
      data_[pos] = data_[parent];
      pos = parent;
    }
    data_[pos] = elem;
  }

  void sift_down_to_bottom() {
    const std::size_t end = data_.size();
    T elem = data_[0];
    std::size_t pos = 0;
    std::size_t child = 1;
    while (end >= 2 && child <= end - 2) {
      child += le(data_[child], data_[child + 1]) ? 1 : 0;
      data_[pos] = data_[child];
      pos = child;
      child = 2 * pos + 1;
    }
    if (child == end - 1) {
      data_[pos] = data_[child];
      pos = child;
    }
    data_[pos] = elem;
    sift_up(pos);
  }

  std::vector<T> data_;
};

}  // namespace lumra::kaldi
