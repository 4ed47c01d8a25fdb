// Sufficient statistics of diagonal GMMs, gathered over aligned frames and fed to
// the maximum-likelihood update (kaldi/gmm/mle.h) and to mixing up.
//
// Statistics are double precision; frames and posteriors are single precision and
// widened before every product. An accumulator belongs to one thread while it is
// filled; parallel passes give each chunk its own and sum them with `add` in a
// fixed order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/matrix.h"

namespace lumra::kaldi {

struct DiagGmm;
class AmDiagGmm;

// Which parameters are accumulated and updated. Bits other than these three are
// carried along and mean nothing.
using GmmFlags = std::uint8_t;
inline constexpr GmmFlags kGmmMeans = 1;
inline constexpr GmmFlags kGmmVariances = 2;
inline constexpr GmmFlags kGmmWeights = 4;
inline constexpr GmmFlags kGmmAll = kGmmMeans | kGmmVariances | kGmmWeights;

// Statistics of one mixture. The fields are public so that other accumulation
// back ends (the GPU path) can write their results straight into them.
class AccumDiagGmm {
 public:
  AccumDiagGmm() = default;
  // A zeroed accumulator. The flags are augmented: variances imply means, means
  // imply weights, and empty flags become weights only (with a warning). Fatal
  // "AccumDiagGmm::new needs positive sizes" when either size is 0.
  AccumDiagGmm(std::size_t num_components, std::size_t dim, GmmFlags flags);

  std::size_t num_gauss() const { return occupancy.size(); }
  // Column count of the first non-empty statistics array, else 0.
  std::size_t dim() const;

  // Adds one frame given the posteriors of the components. Components with a
  // posterior of exactly 0 add only that 0 to their occupancy. Without kGmmMeans
  // the frame is not examined.
  void accumulate_from_posteriors(std::span<const float> frame, std::span<const float> posteriors);

  // Scores the frame under `gmm`, scales the posteriors by `weight` (single
  // precision) and adds them; returns the frame's log-likelihood. A frame whose
  // log-likelihood is not finite stops with the fatal error of
  // DiagGmm::component_posteriors.
  float accumulate_from_diag(const DiagGmm& gmm, std::span<const float> frame, float weight);

  // this += other; both must have the same shape.
  void add(const AccumDiagGmm& other);

  // Sum of posteriors per component.
  std::vector<double> occupancy;
  // Sum of posterior * frame, [components, dim], or [0, 0] without kGmmMeans.
  base::MatrixD mean_accumulator;
  // Sum of (posterior * x) * x, [components, dim], or [0, 0] without kGmmVariances.
  base::MatrixD variance_accumulator;
  // The augmented flags.
  GmmFlags flags = 0;
};

// Statistics of a whole acoustic model: one AccumDiagGmm per pdf plus the
// weighted frame count and log-likelihood. Log-likelihood per frame is
// total_log_like / total_frames (0 when no frames).
class AccumAmDiagGmm {
 public:
  AccumAmDiagGmm() = default;
  // One zeroed accumulator per pdf, sized from that pdf's mixture.
  AccumAmDiagGmm(const AmDiagGmm& model, GmmFlags flags);

  std::size_t num_pdfs() const { return accums.size(); }

  // Scores one frame under pdf `pdf` of `model` and adds it with `weight`; the
  // totals grow by weight and log-likelihood * weight. Returns the log-likelihood.
  float accumulate_for_gmm(const AmDiagGmm& model, std::span<const float> frame, std::uint32_t pdf, float weight);

  // Adds one frame with posteriors computed elsewhere; total_frames grows by their
  // sum, total_log_like is left to the caller.
  void accumulate_from_posteriors(std::span<const float> frame, std::uint32_t pdf, std::span<const float> posteriors);

  // this += other, pdf by pdf, and the totals.
  void add(const AccumAmDiagGmm& other);

  std::vector<AccumDiagGmm> accums;
  double total_frames = 0.0;
  double total_log_like = 0.0;
};

}  // namespace lumra::kaldi
