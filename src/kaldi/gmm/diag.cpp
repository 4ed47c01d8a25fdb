/*
 * Stores and scores a diagonal-covariance Gaussian mixture kept in natural-parameter form.
 * compute_gconsts derives each component's log constant from the weights, means_invvars and
 * inv_vars; every scoring path starts from those constants through component_log_likes.
 * component_posteriors and log_likelihood then normalise with the largest component subtracted, in
 * double precision. Setters and remove_components rewrite the parameters, so compute_gconsts must
 * follow them before scoring.
 */
#include "kaldi/gmm/diag.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/error.h"

namespace lumra::kaldi {
namespace {

// Per-dimension term; times the dimension it gives the offset subtracted from ln w in every
// constant.
constexpr double kHalfLog2Pi = 0.9189385332046728;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Both parameter arrays must have a row per component and the same width; a
// shorter array is an index error on its first missing row or column.
void check_rows(const DiagGmm& g, std::size_t n) {
  if (g.inv_vars.rows() < n) base::index_out_of_bounds(g.inv_vars.rows(), g.inv_vars.rows());
  if (g.means_invvars.rows() < n) base::index_out_of_bounds(g.means_invvars.rows(), g.means_invvars.rows());
  if (g.means_invvars.cols() < g.dim()) base::index_out_of_bounds(g.means_invvars.cols(), g.means_invvars.cols());
}

// The largest value, NaN skipped, from minus infinity.
float max_skipping_nan(std::span<const float> v) {
  // Starting from minus infinity and comparing with > means NaN entries never win, and an empty or
  // all-bad list returns minus infinity, which callers treat as the failure signal.
  float best = kNegInf;
  for (float x : v)
    if (x > best) best = x;
  return best;
}

// The constant of component i in double precision, before rounding.
double gconst_of(const DiagGmm& g, std::size_t i, std::size_t d_count, double offset) {
  // A zero weight gives ln 0 = minus infinity here, so the whole constant becomes minus infinity
  // and the component is counted bad by compute_gconsts.
  double c = std::log(static_cast<double>(g.weights[i])) - offset;
  const float* m_row = g.means_invvars.row(i).data();
  const float* v_row = g.inv_vars.row(i).data();
  for (std::size_t d = 0; d < d_count; ++d) {
    const double m = m_row[d], v = v_row[d];
    // (m * 0.5) * m / v equals half of mean squared times inverse variance, since m is mean times
    // inverse variance; the operation order is fixed so every caller gets the same bits.
    c = c + (0.5 * std::log(v) - ((m * 0.5) * m) / v);
  }
  return c;
}

}  // namespace

std::optional<std::string> DiagGmm::gconsts_problem() const {
  const std::size_t n = weights.size();
  if (n == 0) return std::nullopt;
  check_rows(*this, n);
  const std::size_t d_count = dim();
  const double offset = static_cast<double>(d_count) * kHalfLog2Pi;
  for (std::size_t i = 0; i < n; ++i) {
    // Written as !(w >= 0) so a NaN weight fails as well as a negative one; the messages match
    // compute_gconsts word for word.
    if (!(weights[i] >= 0.0f)) return fmt::format("DiagGmm::compute_gconsts: negative weight at component {}", i);
    if (std::isnan(gconst_of(*this, i, d_count, offset)))
      return fmt::format("DiagGmm::compute_gconsts: NaN at component {}", i);
  }
  return std::nullopt;
}

DiagGmm DiagGmm::from_single_gaussian(std::span<const float> mean, std::span<const float> var) {
  base::check_eq(mean.size(), var.size(), "mean/var dimension mismatch");
  if (mean.empty()) base::fatal("DiagGmm::from_single_gaussian needs dim > 0");
  const std::size_t dim = mean.size();
  DiagGmm g;
  g.weights = {1.0f};
  g.means_invvars = base::MatrixF(1, dim);
  g.inv_vars = base::MatrixF(1, dim);
  for (std::size_t d = 0; d < dim; ++d) {
    if (!(var[d] > 0.0f)) base::fatal("variance must be positive, got {}", var[d]);
    const float inv = 1.0f / var[d];
    g.inv_vars(0, d) = inv;
    g.means_invvars(0, d) = inv * mean[d];
  }
  // Weight 1 gives ln 1 = 0, so the constant is just the dimension offset plus the variance terms;
  // compute_gconsts overwrites this placeholder.
  g.gconsts = {0.0f};
  g.compute_gconsts();
  return g;
}

std::size_t DiagGmm::compute_gconsts() {
  const std::size_t n = weights.size();
  // Sizes the constants to one per component before anything is written, so a mixture whose
  // weights changed count still gets indexable slots.
  if (gconsts.size() != n) gconsts.resize(n, 0.0f);
  if (n == 0) return 0;
  check_rows(*this, n);
  const std::size_t d_count = dim();
  const double offset = static_cast<double>(d_count) * kHalfLog2Pi;
  std::size_t bad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!(weights[i] >= 0.0f)) base::fatal("DiagGmm::compute_gconsts: negative weight at component {}", i);
    const double g = gconst_of(*this, i, d_count, offset);
    if (std::isnan(g)) base::fatal("DiagGmm::compute_gconsts: NaN at component {}", i);
    // A double beyond single-precision range rounds to infinity, which is stored as minus infinity
    // and counted, so such a component scores minus infinity and gets posterior 0.
    float r = static_cast<float>(g);
    if (std::isinf(r)) {
      ++bad;
      r = kNegInf;
    }
    gconsts[i] = r;
  }
  return bad;
}

void DiagGmm::component_log_likes(std::span<const float> frame, std::vector<float>& out) const {
  const std::size_t d_count = dim();
  base::check_eq(frame.size(), d_count, "DiagGmm::component_log_likes: dimension mismatch");
  const std::size_t n = gconsts.size();
  check_rows(*this, n);
  // Copies the constants into `out`, sizing it to the component count without reallocating once
  // grown; each entry is then overwritten with constant plus the frame's sum.
  out.assign(gconsts.begin(), gconsts.end());
  const float* x = frame.data();
  for (std::size_t i = 0; i < n; ++i) {
    const float* m = means_invvars.row(i).data();
    const float* v = inv_vars.row(i).data();
    float s = 0.0f;
    // Single-precision sum in dimension order; the block kernels reproduce exactly this sequence
    // of operations per frame.
    for (std::size_t d = 0; d < d_count; ++d) s = s + (m[d] * x[d] - ((v[d] * 0.5f) * x[d]) * x[d]);
    out[i] = gconsts[i] + s;
  }
}

float DiagGmm::component_posteriors(std::span<const float> frame, std::vector<float>& out) const {
  component_log_likes(frame, out);
  const float best = max_skipping_nan(out);
  if (best == kNegInf)
    base::fatal("DiagGmm::component_posteriors: invalid answer (overflow or invalid variances/features?)");
  double sum = 0.0;
  for (float& o : out) {
    // Subtracting the best before exp keeps the largest term at exp(0) = 1. Example: log-likes
    // [-1, -3] give 1 and 0.1353, sum 1.1353, posteriors 0.881 and 0.119, total ln 1.1353 - 1 =
    // -0.873. Bad components give exp(-inf) = 0.
    const double e = std::exp(static_cast<double>(o) - static_cast<double>(best));
    o = static_cast<float>(e);
    sum += e;
  }
  for (float& o : out) o = static_cast<float>(static_cast<double>(o) / sum);
  const float total = static_cast<float>(std::log(sum) + static_cast<double>(best));
  // Catches a plus-infinity best (inf - inf is NaN) and any NaN reaching the sum.
  if (!std::isfinite(total))
    base::fatal("DiagGmm::component_posteriors: invalid answer (overflow or invalid variances/features?)");
  return total;
}

float DiagGmm::log_likelihood(std::span<const float> frame, std::vector<float>& scratch) const {
  component_log_likes(frame, scratch);
  const float best = max_skipping_nan(scratch);
  if (best == kNegInf) return kNegInf;
  // Returned early because subtracting an infinite best from itself would make the sum NaN.
  if (best == std::numeric_limits<float>::infinity()) return best;
  double sum = 0.0;
  for (float ll : scratch) sum += std::exp(static_cast<double>(ll) - static_cast<double>(best));
  const float total = static_cast<float>(std::log(sum) + static_cast<double>(best));
  if (std::isnan(total))
    base::fatal("DiagGmm::log_likelihood: invalid answer (overflow or invalid variances/features?)");
  return total;
}

float DiagGmm::log_likelihood(std::span<const float> frame) const {
  // One buffer per thread, so concurrent scoring threads never share scratch.
  thread_local std::vector<float> scratch;
  return log_likelihood(frame, scratch);
}

std::size_t DiagGmm::set_means_vars(base::MatrixView<const float> means, base::MatrixView<const float> vars) {
  const std::size_t n = weights.size(), d_count = dim();
  // Both shapes are checked before any write; a non-positive variance found later leaves the
  // earlier rows already rewritten.
  if (means.rows() != n || means.cols() != d_count)
    base::fatal("means shape mismatch (left: [{}, {}], right: [{}, {}])", means.rows(), means.cols(), n, d_count);
  if (vars.rows() != means.rows() || vars.cols() != means.cols())
    base::fatal("vars shape mismatch (left: [{}, {}], right: [{}, {}])", vars.rows(), vars.cols(), means.rows(),
                means.cols());
  check_rows(*this, n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t d = 0; d < d_count; ++d) {
      const float v = vars(i, d);
      if (!(v > 0.0f)) base::fatal("variance must be positive at ({},{}), got {}", i, d, v);
      const float inv = 1.0f / v;
      inv_vars(i, d) = inv;
      means_invvars(i, d) = inv * means(i, d);
    }
  }
  return compute_gconsts();
}

base::MatrixF DiagGmm::means() const {
  base::MatrixF out(inv_vars.rows(), inv_vars.cols());
  for (std::size_t i = 0; i < out.rows(); ++i)
    for (std::size_t d = 0; d < out.cols(); ++d) out(i, d) = means_invvars(i, d) / inv_vars(i, d);
  return out;
}

base::MatrixF DiagGmm::variances() const {
  base::MatrixF out(inv_vars.rows(), inv_vars.cols());
  for (std::size_t i = 0; i < out.rows(); ++i)
    for (std::size_t d = 0; d < out.cols(); ++d) out(i, d) = 1.0f / inv_vars(i, d);
  return out;
}

void DiagGmm::remove_components(std::span<const std::size_t> keep) {
  if (keep.empty()) base::fatal("cannot remove every component");
  const std::size_t n = weights.size();
  if (keep.size() == n) return;
  check_rows(*this, n);
  const std::size_t d_count = dim();
  std::vector<float> new_weights;
  new_weights.reserve(keep.size());
  base::MatrixF new_means(keep.size(), d_count), new_inv(keep.size(), d_count);
  for (std::size_t k = 0; k < keep.size(); ++k) {
    const std::size_t old = keep[k];
    // base::at gives the index error for an entry beyond the mixture before anything is replaced.
    new_weights.push_back(base::at(weights, old));
    for (std::size_t d = 0; d < d_count; ++d) {
      new_means(k, d) = means_invvars(old, d);
      new_inv(k, d) = inv_vars(old, d);
    }
  }
  float sum = 0.0f;
  for (float w : new_weights) sum += w;
  // A sum of zero leaves the weights as they are, avoiding division by zero.
  if (sum > 0.0f)
    for (float& w : new_weights) w /= sum;
  weights = std::move(new_weights);
  means_invvars = std::move(new_means);
  inv_vars = std::move(new_inv);
  // Cut to at most the new component count but not recomputed; the surviving entries still belong
  // to the old order until compute_gconsts runs.
  gconsts.resize(std::min(gconsts.size(), keep.size()));
}

}  // namespace lumra::kaldi
