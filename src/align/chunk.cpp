/*
 * Cuts a pass's utterance list into chunks that keep speakers together under a frame budget, and
 * builds the orders that lay per-position data out chunk by chunk. plan_pass_chunks does the
 * cutting. split_into_chunks, chunk_order and chunk_ranges are views of its chunks, and
 * inverse_order undoes a pass order. The budget can come from the environment through
 * parse_chunk_frames.
 */
#include "align/chunk.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/log.h"
#include "base/text.h"

namespace lumra::align {

std::optional<std::uint64_t> parse_chunk_frames(std::string_view raw) {
  // Only valid UTF-8 is considered; anything else keeps the configured value.
  if (base::text::utf8_lossy(raw) != raw) return std::nullopt;
  std::string_view t = base::text::trim(raw);
  // Only one sign is removed, so "++5" or "-5" reaches the digit loop with a non-digit and fails.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // value * 10 + d fits exactly when value <= (max - d) / 10, so the check never computes the
    // overflowing product.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  if (value == 0) return std::nullopt;
  return value;
}

std::uint64_t chunk_frames_from_env(std::uint64_t configured) {
  const char* raw = std::getenv(kChunkFramesEnv);
  if (raw == nullptr) return configured;
  return parse_chunk_frames(raw).value_or(configured);
}

std::vector<PassChunk> plan_pass_chunks(const CorpusFeatures& features, std::span<const std::size_t> utterances,
                                        std::uint64_t target_frames) {
  std::vector<PassChunk> chunks;
  if (utterances.empty()) return chunks;

  // Positions bucketed by speaker, in list order within a speaker.
  std::vector<std::vector<std::size_t>> buckets(features.num_speakers);
  for (std::size_t k = 0; k < utterances.size(); ++k) {
    const std::size_t u = utterances[k];
    // The result is discarded: this only checks bounds, because features.features[u] below is read
    // unchecked.
    base::at(features.features, u);
    const std::size_t speaker = base::at(features.speaker_of, u);
    base::at(buckets, speaker).push_back(k);
  }

  const std::uint64_t target = std::max<std::uint64_t>(target_frames, 1);
  PassChunk current;
  std::uint64_t frames = 0;
  for (const auto& bucket : buckets) {
    for (const std::size_t k : bucket) {
      const std::size_t u = utterances[k];
      const std::uint64_t f = features.features[u].rows();
      // `frames + f > target` without overflow.
      if (!current.utterances.empty() && (frames > target || f > target - frames)) {
        chunks.push_back(std::move(current));
        current = PassChunk{};
        frames = 0;
      }
      current.utterances.push_back(u);
      current.positions.push_back(k);
      frames += f;
    }
  }
  if (!current.utterances.empty()) chunks.push_back(std::move(current));

  base::log::debug(kChunkLogTarget, "split pass into chunks",
                   {{"utterances", utterances.size()}, {"chunks", chunks.size()}, {"target_frames", target}});
  return chunks;
}

std::vector<std::vector<std::size_t>> split_into_chunks(const CorpusFeatures& features,
                                                        std::span<const std::size_t> utterances,
                                                        std::uint64_t target_frames) {
  std::vector<std::vector<std::size_t>> out;
  for (PassChunk& c : plan_pass_chunks(features, utterances, target_frames)) out.push_back(std::move(c.utterances));
  return out;
}

std::vector<std::size_t> chunk_order(std::span<const PassChunk> chunks) {
  std::vector<std::size_t> order;
  for (const PassChunk& c : chunks) order.insert(order.end(), c.positions.begin(), c.positions.end());
  return order;
}

std::vector<ChunkRange> chunk_ranges(std::span<const PassChunk> chunks) {
  std::vector<ChunkRange> ranges;
  std::size_t begin = 0;
  for (const PassChunk& c : chunks) {
    // Ranges are consecutive in chunk_order. For example, chunks of 3 and 2 positions give [0, 3)
    // and [3, 5).
    ranges.push_back({begin, begin + c.positions.size()});
    begin += c.positions.size();
  }
  return ranges;
}

std::vector<std::size_t> inverse_order(std::span<const std::size_t> order) {
  // order.size() marks an unfilled slot. A second write to a slot is fatal, and an entry past the
  // end is a fatal bounds error. So success means order was a permutation.
  std::vector<std::size_t> inverse(order.size(), order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    std::size_t& slot = base::at(inverse, order[k]);
    if (slot != order.size()) base::fatal("position {} appears twice in a pass order", order[k]);
    slot = k;
  }
  return inverse;
}

}  // namespace lumra::align
