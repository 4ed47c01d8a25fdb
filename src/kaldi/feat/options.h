// Options of the MFCC extractor and of delta features. Fields stand in their
// declared order, which is also their order in configuration arrays and model files.
#pragma once

#include <cstdint>
#include <string_view>

namespace lumra::kaldi {

enum class WindowType : std::uint8_t { Hamming = 0, Hanning = 1, Povey = 2, Rectangular = 3, Blackman = 4, Sine = 5 };

inline constexpr std::string_view kWindowTypeNames[] = {"Hamming",     "Hanning",  "Povey",
                                                        "Rectangular", "Blackman", "Sine"};

struct MfccOptions {
  std::uint32_t sample_rate = 16000;
  float frame_length_ms = 25.0f;
  float frame_shift_ms = 10.0f;
  float dither = 0.0f;
  float preemph = 0.97f;
  bool remove_dc_offset = true;
  WindowType window = WindowType::Povey;
  bool round_to_power_of_two = true;
  bool snip_edges = false;
  std::uint32_t num_mel_bins = 23;
  float low_freq = 20.0f;
  float high_freq = 7800.0f;
  std::uint32_t num_ceps = 13;
  bool use_energy = false;
  float energy_floor = 0.0f;
  bool raw_energy = false;
  float cepstral_lifter = 22.0f;
  bool htk_compat = false;
  float vtln_warp = 1.0f;
  float blackman_coeff = 0.42f;
  float vtln_low = 100.0f;
  float vtln_high = -500.0f;

  bool operator==(const MfccOptions&) const = default;
};

struct DeltaOptions {
  std::uint32_t order = 2;   // delta orders appended: dim * (order + 1) columns
  std::uint32_t window = 2;  // half-width of the regression window

  bool operator==(const DeltaOptions&) const = default;
};

}  // namespace lumra::kaldi
