// Cutting a pass over many utterances into chunks of bounded frame count, so
// that no pass holds the derived features of all its utterances at once.
//
// Chunks keep each speaker's utterances together: the utterances are bucketed
// by speaker (speakers in increasing index, utterances in the caller's order
// within a speaker) and the buckets are cut greedily at the frame budget. A
// chunk may hold several speakers, and it exceeds the budget only when it is a
// single utterance longer than the budget.
//
// Chunks therefore follow speaker order, not the order of the caller's list.
// When that list does not keep each speaker's utterances together in speaker
// order, a chunk's positions in the list are not one consecutive run: use the
// positions of `PassChunk` (or `chunk_order`) to find per-position data such as
// training graphs and alignment slots, never the run from the first position to
// the last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "align/features.h"
#include "base/error.h"

namespace lumra::align {

inline constexpr const char* kChunkLogTarget = "lumra_train::pipeline::chunk";

// The environment variable that overrides the configured frames per chunk.
inline constexpr const char* kChunkFramesEnv = "LUMRA_CHUNK_FRAMES";

// The frames per chunk of a run: the value of LUMRA_CHUNK_FRAMES when it holds
// a positive unsigned 64-bit decimal number (surrounding Unicode white space
// and one leading '+' allowed, nothing else), else `configured`.
std::uint64_t chunk_frames_from_env(std::uint64_t configured);

// The number such a variable's text holds, or nothing (also for 0, which never
// overrides). Exposed for tests.
std::optional<std::uint64_t> parse_chunk_frames(std::string_view text);

// One chunk of a pass: its utterances (corpus indices) and, for each, its
// position in the pass's utterance list. Never empty.
struct PassChunk {
  std::vector<std::size_t> utterances;
  std::vector<std::size_t> positions;
};

// Cuts `utterances` (a pass's list, in the caller's order) into chunks of at most
// `target_frames` frames of base features (0 counts as 1). Emits DEBUG "split
// pass into chunks" {utterances, chunks, target_frames} unless the list is
// empty. An utterance index outside `features` or a speaker index not below
// its speaker count is a fatal bounds error.
std::vector<PassChunk> plan_pass_chunks(const CorpusFeatures& features, std::span<const std::size_t> utterances,
                                        std::uint64_t target_frames);

// The utterance lists of `plan_pass_chunks`.
std::vector<std::vector<std::size_t>> split_into_chunks(const CorpusFeatures& features,
                                                        std::span<const std::size_t> utterances,
                                                        std::uint64_t target_frames);

// The positions of all chunks, concatenated in chunk order: a permutation of the
// pass's positions (each position once). Data laid out in this order gives
// every chunk one consecutive range, `chunk_ranges`.
std::vector<std::size_t> chunk_order(std::span<const PassChunk> chunks);

// [begin, end) of each chunk in `chunk_order`.
struct ChunkRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};
std::vector<ChunkRange> chunk_ranges(std::span<const PassChunk> chunks);

// The inverse of a pass order: result[order[k]] = k. `order` must be a
// permutation of 0..order.size()-1 (fatal otherwise, as arrange_by_position).
std::vector<std::size_t> inverse_order(std::span<const std::size_t> order);

// Per-position data of a chunk. A stage keeps one graph, one alignment slot and
// so on per position of its utterance list; a chunk's positions are not one
// consecutive run of that list in general (see chunk.h), so they are gathered
// and stored position by position.

// References to `items[p]` for every p of `positions`, in that order. A position
// outside `items` is a fatal bounds error.
template <class T>
std::vector<std::reference_wrapper<const T>> gather_by_position(std::span<const T> items,
                                                                std::span<const std::size_t> positions) {
  std::vector<std::reference_wrapper<const T>> out;
  out.reserve(positions.size());
  for (const std::size_t p : positions) out.push_back(std::cref(base::at(items, p)));
  return out;
}

// `items` moved into the order `order` (result[k] = items[order[k]]), which must
// name each position at most once: a layout in which each chunk of a pass is
// one consecutive range (see `chunk_order`, `chunk_ranges`). A position outside
// `items` is a fatal bounds error; one named twice is fatal "position {} appears
// twice in a pass order".
template <class T>
std::vector<T> arrange_by_position(std::vector<T>&& items, std::span<const std::size_t> order) {
  std::vector<bool> taken(items.size(), false);
  std::vector<T> out;
  out.reserve(order.size());
  for (const std::size_t p : order) {
    if (base::at(taken, p)) base::fatal("position {} appears twice in a pass order", p);
    taken[p] = true;
    out.push_back(std::move(items[p]));
  }
  return out;
}

// Stores `results[k]` into `slots[positions[k]]` for every k. The lists must be
// of equal length and the positions inside `slots` (fatal otherwise).
template <class T>
void store_by_position(std::vector<T>& slots, std::span<const std::size_t> positions, std::vector<T>&& results) {
  base::check_eq(positions.size(), results.size(), "one result per position");
  for (std::size_t k = 0; k < positions.size(); ++k) base::at(slots, positions[k]) = std::move(results[k]);
}

}  // namespace lumra::align
