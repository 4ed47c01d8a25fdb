// Options of the training-graph compiler and of transition weights.
#pragma once

#include <cstdint>

namespace lumra::kaldi {

struct GraphOptions {
  float transition_scale = 1.0f;
  float self_loop_scale = 0.1f;
  std::uint32_t silence_phone = 1;
  float silence_prob = 0.5f;
  float initial_silence_prob = 0.5f;
  float final_silence_correction = 1.0f;
  float final_non_silence_correction = 1.0f;
  bool position_dependent = true;

  bool operator==(const GraphOptions&) const = default;
};

}  // namespace lumra::kaldi
