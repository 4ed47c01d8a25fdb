// A Gaussian mixture with diagonal covariances, the model of one pdf.
//
// Stored in natural-parameter form, single precision: per component the mean
// times the inverse variance, the inverse variance, and a log constant
//   gconst = ln w - 0.5 dim ln(2 pi) + 0.5 sum_d ln inv_var_d
//            - 0.5 sum_d means_invvars_d^2 / inv_var_d,
// so that the log-likelihood of frame x under component i is
//   gconst_i + sum_d (means_invvars_id x_d - 0.5 inv_var_id x_d^2).
// A component whose constant is minus infinity (a zero weight, or a constant that
// overflowed) is "bad": it stays, scores minus infinity and gets posterior 0.
//
// Invariant: `gconsts` agrees with the other fields after every operation, except
// right after remove_components, whose callers run compute_gconsts next. Every
// failure is a fatal error (base::Fatal) with the message given per operation.
// Scoring only reads and may run on many threads at once, each with its own
// output buffer; changes need exclusive access.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/matrix.h"

namespace lumra::kaldi {

struct DiagGmm {
  // Fields in the model file's order.
  std::vector<float> weights;   // one per component
  base::MatrixF means_invvars;  // [components, dim]
  base::MatrixF inv_vars;       // [components, dim]
  std::vector<float> gconsts;   // one per component

  // A one-component mixture. Fatal "mean/var dimension mismatch" for lists of
  // different lengths, "DiagGmm::from_single_gaussian needs dim > 0", and
  // "variance must be positive, got {}".
  static DiagGmm from_single_gaussian(std::span<const float> mean, std::span<const float> var);

  std::size_t num_gauss() const { return weights.size(); }
  // The feature dimension: the column count of `inv_vars`.
  std::size_t dim() const { return inv_vars.cols(); }

  // Recomputes every constant (double precision, rounded to single); returns the
  // number of bad components. A constant above the single-precision range also
  // becomes minus infinity. Fatal "DiagGmm::compute_gconsts: negative weight at
  // component {}" (a weight < 0 or NaN) and "DiagGmm::compute_gconsts: NaN at
  // component {}". A failure leaves earlier components already rewritten.
  std::size_t compute_gconsts();

  // The fatal error compute_gconsts would stop on, as its message, without
  // changing anything; nothing when it would succeed. For mixtures read from
  // outside, whose parameters are not yet trusted. The shapes must agree.
  std::optional<std::string> gconsts_problem() const;

  // Per-component log-likelihoods of `frame` (dim values) into `out`, which is
  // emptied and refilled (no allocation once it has grown to num_gauss()).
  // Single precision. Fatal "DiagGmm::component_log_likes: dimension mismatch"
  // before `out` is touched.
  void component_log_likes(std::span<const float> frame, std::vector<float>& out) const;

  // Posteriors of the components for `frame` into `out`; returns the total
  // log-likelihood. Fatal "DiagGmm::component_posteriors: invalid answer (overflow
  // or invalid variances/features?)" when every component is bad (or there are
  // none) or the total is not finite.
  float component_posteriors(std::span<const float> frame, std::vector<float>& out) const;

  // Total log-likelihood of `frame`: minus infinity when no component is above
  // minus infinity, plus infinity when the best is plus infinity. Fatal
  // "DiagGmm::log_likelihood: invalid answer (overflow or invalid
  // variances/features?)" on a NaN total. `scratch` receives the per-component
  // values; the overload without it reuses a per-thread buffer.
  float log_likelihood(std::span<const float> frame, std::vector<float>& scratch) const;
  float log_likelihood(std::span<const float> frame) const;

  // Sets means and variances ([components, dim] each) and recomputes the
  // constants; returns compute_gconsts' count. Fatal "means shape mismatch",
  // "vars shape mismatch" and "variance must be positive at ({},{}), got {}".
  std::size_t set_means_vars(base::MatrixView<const float> means, base::MatrixView<const float> vars);

  // means_invvars / inv_vars and 1 / inv_vars, element by element.
  base::MatrixF means() const;
  base::MatrixF variances() const;

  // Keeps the listed components in list order and renormalises their weights to
  // sum 1 (unless their sum is not positive). A list as long as the mixture leaves
  // it unchanged. The constants are left stale (cut to the new size): call
  // compute_gconsts next. Fatal "cannot remove every component" for an empty list
  // and an index error for an index beyond the mixture.
  void remove_components(std::span<const std::size_t> keep);

  DiagGmm clone() const { return *this; }
  bool operator==(const DiagGmm&) const = default;
};

}  // namespace lumra::kaldi
