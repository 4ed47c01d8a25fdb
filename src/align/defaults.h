// The align road's defaults that training's configuration shares.
#pragma once

#include <cstdint>

namespace lumra::align {

// Batch size of the aligner when nothing else is said; 0 acts as 1.
inline constexpr std::uint64_t kDefaultBatchUtts = 64;

// Frames per pass chunk when nothing else is said (chunk.h).
inline constexpr std::uint64_t kDefaultChunkFrames = 1200000;

}  // namespace lumra::align
