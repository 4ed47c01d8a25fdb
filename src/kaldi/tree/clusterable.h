// Sufficient statistics of one diagonal Gaussian, the unit every clustering step
// of the decision-tree code works on.
//
// `stats` row 0 holds Σx per dimension, row 1 Σx²; `count` the frames (weights
// summed). Everything is double precision. The objective is the log-likelihood of
// the data under the maximum-likelihood Gaussian with floored variances; the
// distance of two statistics is the objective lost by pooling them.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "base/matrix.h"

namespace lumra::kaldi {

// The per-dimension constant of the objective. It is slightly below ln 2π; since
// every comparison of objectives is over the same frames it cancels out.
inline constexpr double kGaussObjfConstant = 1.8365934187560993;

struct GaussStats {
  base::MatrixD stats;  // [2, dim]: Σx, Σx²
  double count = 0.0;
  double var_floor = 0.0;

  GaussStats() : stats(2, 0) {}
  // Zero statistics of dimension `dim`.
  GaussStats(std::size_t dim, double floor) : stats(2, dim), var_floor(floor) {}

  std::size_t dim() const { return stats.cols(); }
  std::span<const double> sum() const { return stats.row(0); }
  std::span<const double> sum_sq() const { return stats.row(1); }

  // Adds (subtracts) counts and both rows of `o`; the own `var_floor` is kept.
  // Fatal "GaussStats::add: dimension mismatch" ("GaussStats::sub: ...") when the
  // dimensions differ.
  void add(const GaussStats& o);
  void sub(const GaussStats& o);
  // One frame with weight 1: count + 1, Σx + x, Σx² + x², x widened to double.
  void accumulate_frame(std::span<const float> x);
  // Count 0 and both rows zero; dimension and floor kept.
  void set_zero();
  // Overwrites this with `o` without reallocating when the dimensions match.
  void assign(const GaussStats& o);

  // Σx / count per dimension; zeros when the count is 0.
  std::vector<double> mean() const;
  // Σx² / count − (Σx / count)² per dimension, not floored; zeros when the count is 0.
  std::vector<double> variances() const;

  // count · u with u = −0.5 (dim·C + Σ ln vf) + Σ (−0.5 var / vf), vf = max(var,
  // var_floor) (a NaN side of the max is ignored); 0 when count ≤ 0 or u is NaN.
  double objf() const;
  // The objective of a copy of this with `o` added (subtracted), computed without
  // building the copy; bit-identical to building it.
  double objf_plus(const GaussStats& o) const;
  double objf_minus(const GaussStats& o) const;

  // max(0, objf(a) + objf(b) − objf(a + b)), the sum taking a's floor; a NaN
  // difference is returned as NaN.
  static double distance(const GaussStats& a, const GaussStats& b);
  // The same with both objectives already known (they must be a.objf(), b.objf()).
  static double distance(const GaussStats& a, double objf_a, const GaussStats& b, double objf_b);

  bool operator==(const GaussStats&) const = default;
};

}  // namespace lumra::kaldi
