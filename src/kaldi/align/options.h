// Options of the Viterbi aligner.
#pragma once

#include <cstdint>
#include <limits>

namespace lumra::kaldi {

struct AlignOptions {
  float beam = 10.0f;
  float retry_beam = 40.0f;
  float acoustic_scale = 0.1f;
  std::uint64_t max_active = std::numeric_limits<std::uint64_t>::max();  // no limit
  std::uint64_t min_active = 20;
  float beam_delta = 0.5f;

  bool operator==(const AlignOptions&) const = default;
};

}  // namespace lumra::kaldi
