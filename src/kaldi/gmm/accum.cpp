/*
 * Gathers diagonal-GMM statistics frame by frame and merges them. An AccumDiagGmm can take
 * posteriors directly, or score a frame with DiagGmm::component_posteriors, scale the result by a
 * weight and then take it the same way. AccumAmDiagGmm holds one such accumulator per pdf, in the
 * model's pdf order. It sends each frame to the accumulator of its pdf and keeps the weighted
 * frame and log-likelihood totals. Accumulators must be built from the model before any frame is
 * added.
 */
#include "kaldi/gmm/accum.h"

#include "base/error.h"
#include "base/log.h"
#include "kaldi/gmm/am.h"
#include "kaldi/gmm/diag.h"

namespace lumra::kaldi {
namespace {

// Variances are tested first so that they also lead to weights. For example, 2 becomes 3 and then
// 7, and 0 is warned about and becomes 4.
GmmFlags augment_flags(GmmFlags flags) {
  if (flags & kGmmVariances) flags |= kGmmMeans;
  if (flags & kGmmMeans) flags |= kGmmWeights;
  if (!(flags & kGmmWeights)) {
    base::log::warn("lumra_kaldi::gmm::accum", "adding kGmmWeights to empty flags");
    flags |= kGmmWeights;
  }
  return flags;
}

// Adds element by element over the flat storage of both matrices, so the two shapes must be equal.
// A [0, 0] matrix against a filled one is fatal.
void add_into(base::MatrixD& acc, const base::MatrixD& other) {
  if (acc.rows() != other.rows() || acc.cols() != other.cols())
    base::fatal("AccumDiagGmm::add: statistics shape mismatch (left: {}x{}, right: {}x{})", acc.rows(), acc.cols(),
                other.rows(), other.cols());
  double* a = acc.data();
  const double* b = other.data();
  for (std::size_t i = 0, n = acc.size(); i < n; ++i) a[i] += b[i];
}

}  // namespace

AccumDiagGmm::AccumDiagGmm(std::size_t num_components, std::size_t dim, GmmFlags f) {
  if (num_components == 0 || dim == 0) base::fatal("AccumDiagGmm::new needs positive sizes");
  // Flags are augmented before sizing, so variances alone still get a mean matrix.
  flags = augment_flags(f);
  occupancy.assign(num_components, 0.0);
  if (flags & kGmmMeans) mean_accumulator.resize(num_components, dim);
  if (flags & kGmmVariances) variance_accumulator.resize(num_components, dim);
}

// With weights only, both matrices are [0, 0] and the dimension is 0.
std::size_t AccumDiagGmm::dim() const {
  if (mean_accumulator.rows() > 0) return mean_accumulator.cols();
  if (variance_accumulator.rows() > 0) return variance_accumulator.cols();
  return 0;
}

void AccumDiagGmm::accumulate_from_posteriors(std::span<const float> frame, std::span<const float> posteriors) {
  const std::size_t n = occupancy.size();
  base::check_eq(posteriors.size(), n, "AccumDiagGmm::accumulate_from_posteriors: posterior count mismatch");
  const bool means = flags & kGmmMeans;
  const bool vars = flags & kGmmVariances;
  const std::size_t d = dim();
  // The frame size is checked only when means are kept; with weights only, any frame length is
  // accepted.
  if (means && frame.size() != d)
    base::fatal("AccumDiagGmm::accumulate_from_posteriors: dimension mismatch (left: {}, right: {})", frame.size(), d);
  for (std::size_t i = 0; i < n; ++i) {
    const double p = posteriors[i];
    // Occupancy takes every posterior, including 0 and NaN, before the skip below.
    occupancy[i] += p;
    // Most posteriors underflow to exactly 0; they add nothing further. NaN != 0.
    if (p == 0.0 || !means) continue;
    double* m = mean_accumulator.row(i).data();
    if (vars) {
      double* v = variance_accumulator.row(i).data();
      for (std::size_t k = 0; k < d; ++k) {
        const double x = frame[k];
        // The product is formed once, so the variance adds (p x) x with the same rounding as the
        // mean's p x.
        const double px = p * x;
        m[k] += px;
        v[k] += px * x;
      }
    } else {
      for (std::size_t k = 0; k < d; ++k) m[k] += p * static_cast<double>(frame[k]);
    }
  }
}

float AccumDiagGmm::accumulate_from_diag(const DiagGmm& gmm, std::span<const float> frame, float weight) {
  base::check_eq(gmm.num_gauss(), num_gauss(), "AccumDiagGmm::accumulate_from_diag: component count mismatch");
  // One scratch list per thread, so scoring allocates nothing once it has grown.
  thread_local std::vector<float> posteriors;
  const float log_like = gmm.component_posteriors(frame, posteriors);
  // Scaling happens in single precision; the widening to double comes afterwards.
  for (float& p : posteriors) p *= weight;
  accumulate_from_posteriors(frame, posteriors);
  return log_like;
}

void AccumDiagGmm::add(const AccumDiagGmm& other) {
  base::check_eq(num_gauss(), other.num_gauss(), "AccumDiagGmm::add: component count mismatch");
  for (std::size_t i = 0; i < occupancy.size(); ++i) occupancy[i] += other.occupancy[i];
  // Only this accumulator's flags are consulted; a missing matrix in `other` shows up as
  // add_into's shape error.
  if (flags & kGmmMeans) add_into(mean_accumulator, other.mean_accumulator);
  if (flags & kGmmVariances) add_into(variance_accumulator, other.variance_accumulator);
}

AccumAmDiagGmm::AccumAmDiagGmm(const AmDiagGmm& model, GmmFlags flags) {
  accums.reserve(model.num_pdfs());
  for (std::size_t p = 0; p < model.num_pdfs(); ++p) {
    const DiagGmm& gmm = model.get_pdf(p);
    accums.emplace_back(gmm.num_gauss(), gmm.dim(), flags);
  }
}

float AccumAmDiagGmm::accumulate_for_gmm(const AmDiagGmm& model, std::span<const float> frame, std::uint32_t pdf,
                                         float weight) {
  if (pdf >= accums.size()) base::fatal("AccumAmDiagGmm::accumulate_for_gmm: pdf out of range");
  const float log_like = accums[pdf].accumulate_from_diag(model.get_pdf(pdf), frame, weight);
  // For example, weight 0.5 and log-likelihood -40 add 0.5 frames and -20 to the totals.
  total_frames += static_cast<double>(weight);
  total_log_like += static_cast<double>(log_like) * static_cast<double>(weight);
  return log_like;
}

void AccumAmDiagGmm::accumulate_from_posteriors(std::span<const float> frame, std::uint32_t pdf,
                                                std::span<const float> posteriors) {
  if (pdf >= accums.size()) base::fatal("AccumAmDiagGmm::accumulate_from_posteriors: pdf out of range");
  accums[pdf].accumulate_from_posteriors(frame, posteriors);
  double sum = 0.0;
  // The posteriors are summed in double, so a frame with posteriors summing to 1 counts as one
  // frame.
  for (float p : posteriors) sum += static_cast<double>(p);
  total_frames += sum;
}

void AccumAmDiagGmm::add(const AccumAmDiagGmm& other) {
  base::check_eq(accums.size(), other.accums.size(), "AccumAmDiagGmm::add: pdf count mismatch");
  for (std::size_t p = 0; p < accums.size(); ++p) accums[p].add(other.accums[p]);
  total_frames += other.total_frames;
  total_log_like += other.total_log_like;
}

}  // namespace lumra::kaldi
