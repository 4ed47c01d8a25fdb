// The packed scoring form of an acoustic model: one row per Gaussian,
//   [gconst, means_invvars[0 .. dim-1], -0.5 * inv_vars[0 .. dim-1]]
// (width 2 * dim + 1), pdfs in ascending id order and the components of each pdf
// in their order, so that the log-likelihood of Gaussian r for frame x is the dot
// product of row r with [1, x_1 .. x_dim, x_1^2 .. x_dim^2]. The rows of pdf p are
// offsets[p] up to (not including) offsets[p + 1]. A pack never changes once built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/matrix.h"

namespace lumra::kaldi {

struct PackedModel {
  std::vector<std::uint32_t> offsets;  // number of pdfs + 1 entries, offsets[0] = 0
  base::MatrixF rows;                  // [total Gaussians, 2 * dim + 1]

  std::size_t num_pdfs() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  std::size_t num_gauss() const { return rows.rows(); }
  std::size_t dim() const { return rows.cols() / 2; }

  bool operator==(const PackedModel&) const = default;
};

}  // namespace lumra::kaldi
