// Linear discriminant analysis: statistics of labelled frames and the estimate of
// a projection that maximises between-class over within-class variance (Kaldi's
// LDA estimate, without the mean offset).
//
// Statistics and estimation are double precision; the projection is rounded to
// single precision when returned. One accumulator per worker, merged with `add`.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "base/matrix.h"

namespace lumra::kaldi {

class LdaAccs {
 public:
  // Zeroed statistics; zero sizes are allowed.
  LdaAccs(std::size_t num_classes, std::size_t dim);

  // Adds one frame of class `class_id` with weight 1. Fatal: "LDA class id out of
  // range", "LDA feature dim mismatch".
  void accumulate(std::span<const float> x, std::size_t class_id);

  // Element-wise sum of another accumulator of the same shape (fatal otherwise).
  void add(const LdaAccs& other);

  // The LDA projection [target_dim, dim] (linear, no offset column), rows ordered
  // by decreasing eigenvalue of the whitened between-class covariance. Logs INFO
  // "LDA singular values". Fatal: "LDA target dim must be positive", "LDA target
  // dim exceeds feature dim". Throws base::Error (data can cause these):
  // "LDA target dim {} >= num classes {}" and "LDA within-class
  // covariance not positive definite after smoothing".
  base::MatrixF estimate(std::size_t target_dim) const;

  std::size_t num_classes() const { return counts_.size(); }
  std::size_t dim() const { return dim_; }
  const std::vector<double>& counts() const { return counts_; }
  const base::MatrixD& sums() const { return sums_; }        // [num_classes, dim]
  const base::MatrixD& scatter() const { return scatter_; }  // [dim, dim], sum of x x^T

 private:
  std::size_t dim_;
  std::vector<double> counts_;
  base::MatrixD sums_;
  base::MatrixD scatter_;
};

}  // namespace lumra::kaldi
