// Options of the fMLLR estimator.
#pragma once

#include <cstdint>
#include <string_view>

namespace lumra::kaldi {

enum class FmllrUpdateType : std::uint8_t { Full = 0, Diag = 1, Offset = 2, None = 3 };

inline constexpr std::string_view kFmllrUpdateTypeNames[] = {"Full", "Diag", "Offset", "None"};

struct FmllrOptions {
  FmllrUpdateType update_type = FmllrUpdateType::Full;
  double min_count = 500.0;      // least total occupancy of a speaker for an update
  std::uint64_t num_iters = 40;  // row-by-row iterations of the Full update

  bool operator==(const FmllrOptions&) const = default;
};

}  // namespace lumra::kaldi
