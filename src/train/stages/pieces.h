// Deterministic parallel folds of the stages' statistics passes.
//
// The positions 0..n-1 are cut into at most kMaxPieces pieces of equal size (a
// share of the list, never of the thread count); each piece folds into its own
// accumulator and the pieces are combined in piece order, so the sums are the
// same bits at any thread count. Pieces run in waves of kWaveSize, each wave
// folded into the total before the next one starts, so at most a wave's
// accumulators exist at once (tree statistics and LDA scatter matrices are
// large).
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "base/parallel.h"

namespace lumra::train {

inline constexpr std::size_t kMaxPieces = 32;
inline constexpr std::size_t kWaveSize = 8;

// map(begin, end) -> T for every piece, reduce(T& total, T&& next) in piece
// order. Nothing for n = 0.
template <class T, class Map, class Reduce>
std::optional<T> fold_pieces(std::size_t n, Map&& map, Reduce&& reduce) {
  if (n == 0) return std::nullopt;
  const std::size_t size = std::max<std::size_t>(1, (n + kMaxPieces - 1) / kMaxPieces);
  const std::size_t pieces = (n + size - 1) / size;
  std::optional<T> total;
  for (std::size_t first = 0; first < pieces; first += kWaveSize) {
    const std::size_t count = std::min(kWaveSize, pieces - first);
    std::vector<std::optional<T>> wave(count);
    base::parallel_for_each_index(count, [&](std::size_t k) {
      const std::size_t begin = (first + k) * size;
      wave[k].emplace(map(begin, std::min(n, begin + size)));
    });
    for (auto& piece : wave) {
      if (total)
        reduce(*total, std::move(*piece));
      else
        total = std::move(piece);
      piece.reset();
    }
  }
  return total;
}

}  // namespace lumra::train
