/*
 * Builds the analysis window of `length` samples for each WindowType, computing in double and
 * storing float values.
 */
#include "kaldi/feat/window.h"

#include <cmath>
#include <numbers>

namespace lumra::kaldi {

std::vector<float> window_table(WindowType type, std::size_t length, float blackman_coeff) {
  std::vector<float> w(length);
  // The period is length - 1, so the first sample sits at angle 0 and the last at 2π.
  const double a = 2.0 * std::numbers::pi / (static_cast<double>(length) - 1.0);
  const double c = blackman_coeff;
  for (std::size_t i = 0; i < length; ++i) {
    const double x = a * static_cast<double>(i);
    double v = 1.0;
    switch (type) {
      case WindowType::Hamming:
        v = 0.54 - 0.46 * std::cos(x);
        break;
      case WindowType::Hanning:
        v = 0.5 - 0.5 * std::cos(x);
        break;
      case WindowType::Povey:
        // Povey is the Hann window raised to the power 0.85.
        v = std::pow(0.5 - 0.5 * std::cos(x), 0.85);
        break;
      case WindowType::Rectangular:
        v = 1.0;
        break;
      case WindowType::Blackman:
        v = c - 0.5 * std::cos(x) + (0.5 - c) * std::cos(2.0 * x);
        break;
      case WindowType::Sine:
        // This is sin(π i / (length - 1)), rising from 0 to 1 at the centre and falling back.
        v = std::sin(0.5 * x);
        break;
    }
    w[i] = static_cast<float>(v);
  }
  return w;
}

}  // namespace lumra::kaldi
