// Analysis windows of the MFCC front end.
#pragma once

#include <cstddef>
#include <vector>

#include "kaldi/feat/options.h"

namespace lumra::kaldi {

// The window of `type` over `length` samples: w(i) for i = 0 .. length - 1 with
// a = 2 pi / (length - 1), computed in double precision and stored as float.
//   Hamming      0.54 - 0.46 cos(a i)
//   Hanning      0.5 - 0.5 cos(a i)
//   Povey        (0.5 - 0.5 cos(a i))^0.85
//   Rectangular  1
//   Blackman     c - 0.5 cos(a i) + (0.5 - c) cos(2 a i), c = blackman_coeff
//   Sine         sin(0.5 a i)
std::vector<float> window_table(WindowType type, std::size_t length, float blackman_coeff);

}  // namespace lumra::kaldi
