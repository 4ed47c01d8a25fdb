// Small builders shared by the GMM statistics, update and merge tests.
#pragma once

#include <vector>

#include "base/matrix.h"
#include "kaldi/gmm/am.h"
#include "kaldi/gmm/diag.h"

namespace lumra::test {

using namespace lumra::kaldi;

// A mixture from weights and per-component means and variances (rows).
inline DiagGmm make_gmm(const std::vector<float>& weights, const std::vector<std::vector<float>>& means,
                        const std::vector<std::vector<float>>& vars) {
  const std::size_t n = weights.size(), dim = means.at(0).size();
  base::MatrixF m(n, dim), v(n, dim);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t d = 0; d < dim; ++d) {
      m(i, d) = means.at(i).at(d);
      v(i, d) = vars.at(i).at(d);
    }
  DiagGmm gmm;
  gmm.weights = weights;
  gmm.means_invvars = base::MatrixF(n, dim);
  gmm.inv_vars = base::MatrixF(n, dim, 1.0f);
  gmm.set_means_vars(m, v);
  return gmm;
}

}  // namespace lumra::test
