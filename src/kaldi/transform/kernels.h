// Small vectorised kernels shared by the transform statistics. Each element gets
// exactly the scalar operations (one multiply, then one add), so results do not
// depend on the vector width.
#pragma once

#include <cstddef>
#include <cstring>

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

}  // namespace lumra::kaldi::detail
