// Mel-frequency cepstral coefficients, computed the way Kaldi's compute-mfcc-feats
// does: framing (with reflection at the edges unless snip_edges), optional
// dither, DC removal, energy, pre-emphasis, window, zero padding, real FFT,
// power spectrum, triangular mel filters, log, DCT, liftering, energy
// replacement and HTK ordering. All arithmetic is single precision with running
// sums in index order.
//
// An `Mfcc` is immutable after construction and may be shared by any number of
// threads; each `compute` call owns its buffers, its FFT plan and its dither
// generator, so results never depend on which thread computed them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/matrix.h"
#include "kaldi/feat/options.h"

namespace lumra::kaldi {

// One triangular mel filter: the weights of the FFT bins first .. first + size - 1.
struct MelBin {
  std::size_t first = 0;
  std::vector<float> weights;
};

// Frame and FFT sizes in samples derived from the options (single precision,
// truncated toward zero; a negative or NaN product gives 0).
struct FrameSizes {
  std::size_t length = 0;  // N
  std::size_t shift = 0;   // S
  std::size_t padded = 0;  // L: next power of two >= N when rounding, else N
};
FrameSizes frame_sizes(const MfccOptions& options);

// Number of frames `compute` gives for `num_samples` samples:
// snip_edges: 0 when n < N, else (n - N) / S + 1; otherwise (n + S / 2) / S.
// Precondition: sizes.shift > 0 (guaranteed for an `Mfcc`).
std::size_t num_frames(std::size_t num_samples, const FrameSizes& sizes, bool snip_edges);

class Mfcc {
 public:
  // Largest frame length accepted, in samples (2^16: 4 s at 16 kHz). Longer
  // frames would make the tables and the FFT grow without bound.
  static constexpr std::size_t kMaxFrameLength = 65536;
  // Largest number of mel filters accepted.
  static constexpr std::uint32_t kMaxMelBins = 4096;

  // Validates the options and builds the window, the mel filters, the DCT and
  // the lifter. Refused options throw base::Error with one of these messages,
  // checked in this order:
  //   "num-ceps ({}) cannot exceed num-mel-bins ({})"
  //   "frame length must be positive"
  //   "frame length of {} samples is too long (at most 65536)"
  //   "frame shift must be positive"
  //   "must have at least 3 mel bins"
  //   "must have at most 4096 mel bins"
  //   "padded window must be even"
  //   "bad mel frequency range: low {}, high {}, nyquist {}"
  //   "bad vtln cutoffs: {}, {}"
  //   "empty mel bin; --num-mel-bins may be too large"
  //   "assertion failed: num_ceps > 0 && num_bins > 0"
  explicit Mfcc(const MfccOptions& options);

  // Cepstra of a waveform on the [-1, 1] scale at options().sample_rate (no
  // rate check, no resampling): [frames, num_ceps]. Never fails on content; a
  // waveform too short for one frame gives a [0, num_ceps] matrix.
  base::MatrixF compute(std::span<const float> samples) const;

  // The FFT plan and buffers of `compute_frames`, kept between calls. Owned by
  // one thread at a time; usable with any `Mfcc`.
  class Scratch {
   public:
    Scratch();
    ~Scratch();
    Scratch(Scratch&&) noexcept;
    Scratch& operator=(Scratch&&) noexcept;

   private:
    friend class Mfcc;
    struct State;
    std::unique_ptr<State> state_;
  };

  // Rows first .. first + out.rows() - 1 of compute(samples), bit for bit, into
  // `out` ([count, num_ceps]): frames depend only on their own samples, so a
  // part of the waveform's frames costs only that part. With dither the
  // generator is advanced over the frames before `first`. Fatal "MFCC frames
  // out of range" when the rows go beyond num_frames(samples.size()), or when
  // `out` does not have num_ceps columns.
  void compute_frames(std::span<const float> samples, std::size_t first, base::MatrixView<float> out,
                      Scratch& scratch) const;

  std::size_t num_frames(std::size_t num_samples) const {
    return kaldi::num_frames(num_samples, sizes_, options_.snip_edges);
  }

  const MfccOptions& options() const { return options_; }
  const FrameSizes& sizes() const { return sizes_; }
  const std::vector<float>& window() const { return window_table_; }
  const std::vector<MelBin>& mel_banks() const { return mel_banks_; }
  const base::MatrixF& dct() const { return dct_; }
  const std::optional<std::vector<float>>& lifter() const { return lifter_; }
  float log_energy_floor() const { return log_energy_floor_; }

 private:
  MfccOptions options_;
  FrameSizes sizes_;
  std::vector<float> window_table_;
  std::vector<MelBin> mel_banks_;
  base::MatrixF dct_;  // [num_ceps, num_mel_bins]
  std::optional<std::vector<float>> lifter_;
  float log_energy_floor_ = 0.0f;
};

}  // namespace lumra::kaldi
