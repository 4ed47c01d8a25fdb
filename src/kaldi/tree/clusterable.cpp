/*
 * Implements the arithmetic and the objective of diagonal Gaussian statistics. add, sub and
 * accumulate_frame change the count and both rows in place. objf, objf_plus and objf_minus all go
 * through the local objf_of, which receives a per-dimension accessor returning the pair of sums. A
 * combined objective is therefore computed without building a combined GaussStats, and it uses the
 * same summation order as objf. distance compares the sum of two separate objectives with the
 * pooled one.
 */
#include "kaldi/tree/clusterable.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"

namespace lumra::kaldi {
namespace {

// The objective of statistics whose sums are given per dimension by
// sums(d) -> {Σx, Σx²}; shared by objf and the objectives of sums and
// differences so that all three use one summation order.
template <class Sums>
double objf_of(double count, std::size_t dim, double var_floor, Sums&& sums) {
  // Empty or negative-count statistics contribute nothing, which also keeps the divisions by count
  // below from producing infinities.
  if (count <= 0.0) return 0.0;
  double sum_log = 0.0;
  double sum_quad = 0.0;
  for (std::size_t d = 0; d < dim; ++d) {
    const auto [sx, sxx] = sums(d);
    const double mean = sx / count;
    const double var = sxx / count - mean * mean;
    // Example, dim 1, frames 1 and 3: count 2, Σx 4, Σx² 10, mean 2, var 1. With a floor below 1,
    // ln vf is 0 and the quadratic term is −0.5, so the objective is 2·(−0.5·C − 0.5) = −C − 1.
    const double vf = std::fmax(var, var_floor);
    sum_log += std::log(vf);
    // This is exactly −0.5 whenever the variance is at or above the floor; a floored dimension
    // gives −0.5·var/floor instead.
    sum_quad += (var * -0.5) / vf;
  }
  const double u = -0.5 * (static_cast<double>(dim) * kGaussObjfConstant + sum_log) + sum_quad;
  if (std::isnan(u)) return 0.0;
  return count * u;
}

struct Pair {
  double sx, sxx;
};

}  // namespace

void GaussStats::add(const GaussStats& o) {
  if (o.dim() != dim()) base::fatal("GaussStats::add: dimension mismatch ({} vs {})", dim(), o.dim());
  count += o.count;
  auto& v = stats.vec();
  const auto& w = o.stats.vec();
  for (std::size_t k = 0; k < v.size(); ++k) v[k] += w[k];
}

void GaussStats::sub(const GaussStats& o) {
  if (o.dim() != dim()) base::fatal("GaussStats::sub: dimension mismatch ({} vs {})", dim(), o.dim());
  count -= o.count;
  auto& v = stats.vec();
  const auto& w = o.stats.vec();
  for (std::size_t k = 0; k < v.size(); ++k) v[k] -= w[k];
}

void GaussStats::accumulate_frame(std::span<const float> x) {
  if (x.size() != dim()) base::fatal("GaussStats::accumulate_frame: dimension mismatch ({} vs {})", dim(), x.size());
  count += 1.0;
  auto s = stats.row(0);
  auto s2 = stats.row(1);
  for (std::size_t d = 0; d < x.size(); ++d) {
    const double v = static_cast<double>(x[d]);
    s[d] += v;
    s2[d] += v * v;
  }
}

void GaussStats::set_zero() {
  count = 0.0;
  stats.fill(0.0);
}

void GaussStats::assign(const GaussStats& o) {
  // With equal dimensions the values are copied element by element into the existing storage;
  // otherwise full assignment replaces the matrix.
  if (o.dim() == dim()) {
    std::copy(o.stats.vec().begin(), o.stats.vec().end(), stats.vec().begin());
    count = o.count;
    var_floor = o.var_floor;
  } else {
    *this = o;
  }
}

std::vector<double> GaussStats::mean() const {
  std::vector<double> m(dim(), 0.0);
  if (count == 0.0) return m;
  for (std::size_t d = 0; d < dim(); ++d) m[d] = stats(0, d) / count;
  return m;
}

std::vector<double> GaussStats::variances() const {
  std::vector<double> v(dim(), 0.0);
  if (count == 0.0) return v;
  for (std::size_t d = 0; d < dim(); ++d) {
    const double mean = stats(0, d) / count;
    v[d] = stats(1, d) / count - mean * mean;
  }
  return v;
}

double GaussStats::objf() const {
  // Row 1 is read at offset dim of the raw data, relying on both rows lying one after the other.
  const double* s = stats.data();
  const std::size_t n = dim();
  return objf_of(count, n, var_floor, [&](std::size_t d) { return Pair{s[d], s[n + d]}; });
}

double GaussStats::objf_plus(const GaussStats& o) const {
  if (o.dim() != dim()) base::fatal("GaussStats::add: dimension mismatch ({} vs {})", dim(), o.dim());
  const double* s = stats.data();
  const double* t = o.stats.data();
  const std::size_t n = dim();
  return objf_of(count + o.count, n, var_floor, [&](std::size_t d) { return Pair{s[d] + t[d], s[n + d] + t[n + d]}; });
}

double GaussStats::objf_minus(const GaussStats& o) const {
  if (o.dim() != dim()) base::fatal("GaussStats::sub: dimension mismatch ({} vs {})", dim(), o.dim());
  const double* s = stats.data();
  const double* t = o.stats.data();
  const std::size_t n = dim();
  return objf_of(count - o.count, n, var_floor, [&](std::size_t d) { return Pair{s[d] - t[d], s[n + d] - t[n + d]}; });
}

double GaussStats::distance(const GaussStats& a, double objf_a, const GaussStats& b, double objf_b) {
  const double diff = (objf_a + objf_b) - a.objf_plus(b);
  // std::max(0.0, NaN) yields 0, so a NaN is returned before clamping to keep it visible.
  if (std::isnan(diff)) return diff;
  return std::max(0.0, diff);
}

double GaussStats::distance(const GaussStats& a, const GaussStats& b) { return distance(a, a.objf(), b, b.objf()); }

}  // namespace lumra::kaldi
