// Small vectorised kernels shared by the transform statistics. Each element gets
// exactly the scalar operations (one multiply, then one add), so results do not
// depend on the vector width.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

#include "base/matrix.h"

namespace lumra::kaldi::detail {

// dst[e] += alpha * src[e] for e in [0, n). dst and src must not overlap.
inline void add_scaled(double* __restrict dst, const double* __restrict src, double alpha, std::size_t n) {
  typedef double v4d __attribute__((vector_size(32)));
  const v4d a = {alpha, alpha, alpha, alpha};
  std::size_t e = 0;
  for (; e + 4 <= n; e += 4) {
    v4d d, s;
    std::memcpy(&d, dst + e, sizeof d);
    std::memcpy(&s, src + e, sizeof s);
    d += a * s;
    std::memcpy(dst + e, &d, sizeof d);
  }
  for (; e < n; ++e) dst[e] += alpha * src[e];
}

// Adds a scaled outer product to the first `count` matrices of `g`: with
// outer = v v^T (v of length n, `outer` an n x n scratch matrix),
// g[i] += scale(i) * outer for each i whose scale is not 0.
template <class Scale>
void add_scaled_outer(std::vector<base::MatrixD>& g, std::size_t count, const double* v, std::size_t n,
                      base::MatrixD& outer, Scale&& scale) {
  for (std::size_t r = 0; r < n; ++r) {
    double* row = outer.data() + r * n;
    const double vr = v[r];
    for (std::size_t j = 0; j < n; ++j) row[j] = vr * v[j];
  }
  for (std::size_t i = 0; i < count; ++i) {
    const double s = scale(i);
    if (s == 0.0) continue;
    add_scaled(g[i].data(), outer.data(), s, n * n);
  }
}

}  // namespace lumra::kaldi::detail
