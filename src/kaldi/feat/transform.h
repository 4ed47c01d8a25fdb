// Frame-level feature operations in Kaldi's conventions: delta features,
// per-speaker cepstral mean normalisation, frame splicing, linear or affine
// feature transforms and their composition.
//
// Feature matrices are row-major [frames, dim] single precision; inputs may be
// strided views, results are fresh contiguous matrices. A transform is [R, D]
// (linear, y = M x) or [R, D + 1] (affine, the last column is the offset added
// after the dot product).
//
// Every failure here is a broken invariant of the caller and throws base::Fatal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/matrix.h"

namespace lumra::kaldi {

// Features followed by `order` blocks of delta features ([T, D * (order + 1)]),
// each order the regression of the previous one over 2 * window + 1 frames
// (edge frames repeated). Fatal "implausible delta order" when order > 999 and
// "implausible delta window" unless 1 <= window <= 999; an empty input returns
// the empty result without checking.
base::MatrixF compute_deltas(base::MatrixView<const float> features, std::uint32_t order, std::uint32_t window);

// The tap vectors of compute_deltas: order + 1 vectors, vector i has
// 2 * i * window + 1 taps centred on the frame.
std::vector<std::vector<float>> delta_scales(std::uint32_t order, std::uint32_t window);

// Cepstral statistics of one speaker. Only the mean is used for normalisation;
// sum_sq is kept for completeness.
struct CmvnStats {
  std::vector<double> sum;
  std::vector<double> sum_sq;
  double count = 0.0;

  // A record of `dim` zeros.
  static CmvnStats zeros(std::size_t dim) { return CmvnStats{std::vector<double>(dim), std::vector<double>(dim), 0.0}; }
  bool empty() const { return sum.empty() && count == 0.0; }

  // Adds every frame of one utterance. An empty record takes the features'
  // dimension; otherwise a different dimension is fatal
  // ("CMVN dim mismatch: stats {} vs feats {}").
  void accumulate(base::MatrixView<const float> features);
};

// Subtracts the speaker mean from every frame, in place. Fatal on a dimension
// mismatch ("CMVN dim mismatch: stats {} vs feats {}") or when count < 1
// ("insufficient stats for cepstral mean normalization: count = {}"); both are
// checked before any frame changes.
void apply_cmvn(base::MatrixView<float> features, const CmvnStats& stats);

// Each frame followed and preceded by its neighbours: [T, D * (left + 1 + right)],
// block k holding frame clamp(t + k - left, 0, T - 1). Fatal "SpliceFrames: empty
// input" when T or D is 0, and fatal when the output's size does not fit in
// std::size_t.
base::MatrixF SpliceFrames(base::MatrixView<const float> features, std::size_t left, std::size_t right);

// y = M x (+ offset) for every frame: [T, R]. Fatal
// "transform is [{}, {}] but features have dim {}" unless M has D or D + 1 columns.
base::MatrixF apply_transform(base::MatrixView<const float> features, base::MatrixView<const float> transform);

// apply_transform with one matrix for features of dimension `dim`, rearranged
// once for many calls (e.g. a block of frames at a time): the same bits as
// apply_transform. Same fatal text, at construction when the matrix fits
// neither D nor D + 1 columns and in apply when the features are not `dim`
// wide. Immutable after construction; any number of threads may call apply.
class PreparedTransform {
 public:
  PreparedTransform(base::MatrixView<const float> transform, std::size_t dim);

  base::MatrixF apply(base::MatrixView<const float> features) const;

  std::size_t rows() const { return rows_; }

 private:
  std::size_t rows_ = 0, cols_ = 0, dim_ = 0;
  std::size_t padded_rows_ = 0;
  std::vector<float> transposed_;  // [dim, padded_rows], the linear part
  std::vector<float> offset_;      // [rows] when affine, else empty
};

// The transform that applies b, then a. When a's columns equal b's rows this is
// a * b; when a is affine over b's output (one column more) b is extended by the
// row [0 .. 0 1] (b affine) or to the affine form of b (b linear) first.
// Fatal "compose_transforms: empty matrix" or
// "compose_transforms: mismatched dimensions, a has {} columns and b has {} rows".
base::MatrixF compose_transforms(base::MatrixView<const float> a, base::MatrixView<const float> b, bool b_is_affine);

}  // namespace lumra::kaldi
