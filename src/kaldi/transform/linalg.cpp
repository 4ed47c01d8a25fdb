/*
 * Implements the dense double-precision helpers declared for the estimators. Each operation copies
 * its input, either into an Eigen row-major matrix for LU, triangular solves, products and the
 * eigensolver, or into a local matrix for the hand-written Cholesky factorisation and determinant.
 * Results are copied back into base::MatrixD. Every Eigen-based entry point first pins Eigen to a
 * single thread, once per process. invert_matrix prefers the Cholesky path and falls back to LU,
 * and sym_eig_desc reorders the solver's eigenpairs into a stable descending order.
 */
#include "kaldi/transform/linalg.h"

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "base/error.h"

namespace lumra::kaldi {
namespace {

using EMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Eigen runs sequentially: the callers already run many estimations at once.
void setup_once() {
  static std::once_flag once;
  // call_once sets Eigen's thread count only once, even when several threads enter at the same
  // time.
  std::call_once(once, [] { Eigen::setNbThreads(1); });
}

void check_square(base::MatrixView<const double> a, const char* op) {
  if (a.rows() != a.cols()) base::fatal("{}: matrix is not square ({}x{})", op, a.rows(), a.cols());
}

EMat to_eigen(base::MatrixView<const double> a) {
  EMat m(static_cast<Eigen::Index>(a.rows()), static_cast<Eigen::Index>(a.cols()));
  for (std::size_t i = 0; i < a.rows(); ++i)
    for (std::size_t j = 0; j < a.cols(); ++j) m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = a(i, j);
  return m;
}

base::MatrixD from_eigen(const EMat& m) {
  base::MatrixD r(static_cast<std::size_t>(m.rows()), static_cast<std::size_t>(m.cols()));
  for (std::size_t i = 0; i < r.rows(); ++i)
    for (std::size_t j = 0; j < r.cols(); ++j) r(i, j) = m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
  return r;
}

EMat lu_inverse_eigen(const EMat& a) {
  // A 0 x 0 input is returned as is, without building an LU decomposition.
  if (a.rows() == 0) return a;
  return Eigen::PartialPivLU<EMat>(a).inverse();
}

// Our own Cholesky-Banachiewicz factorisation; fails on a pivot that is not > 0
// (NaN included) or whose square root overflows.
std::optional<base::MatrixD> cholesky_impl(base::MatrixView<const double> a) {
  const std::size_t n = a.rows();
  base::MatrixD l(n, n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    // The pivot is a_jj minus the squares already in row j of L; only the lower triangle of a is
    // ever read.
    double d = a(j, j);
    for (std::size_t k = 0; k < j; ++k) d -= l(j, k) * l(j, k);
    // The negated comparison also fails a NaN pivot.
    if (!(d > 0.0)) return std::nullopt;
    const double root = std::sqrt(d);
    // The root of a finite double is finite, so this fails only a pivot of +infinity.
    if (std::isinf(root)) return std::nullopt;
    l(j, j) = root;
    for (std::size_t i = j + 1; i < n; ++i) {
      double s = a(i, j);
      for (std::size_t k = 0; k < j; ++k) s -= l(i, k) * l(j, k);
      l(i, j) = s / root;
    }
  }
  return l;
}

base::MatrixD symmetrise(const EMat& x) {
  const std::size_t n = static_cast<std::size_t>(x.rows());
  base::MatrixD r(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      const auto ii = static_cast<Eigen::Index>(i), jj = static_cast<Eigen::Index>(j);
      r(i, j) = (x(ii, jj) + x(jj, ii)) * 0.5;
    }
  return r;
}

}  // namespace

base::MatrixD invert_matrix(base::MatrixView<const double> a) {
  setup_once();
  check_square(a, "invert_matrix");
  // A^-1 = L^-T L^-1, where L^-1 comes from a triangular solve against the identity.
  if (auto l = cholesky_impl(a)) {
    const EMat le = to_eigen(*l);
    const auto n = le.rows();
    const EMat linv = le.triangularView<Eigen::Lower>().solve(EMat::Identity(n, n));
    return symmetrise(linv.transpose() * linv);
  }
  // Taken for inputs that are not positive definite, such as indefinite ones or those containing
  // NaN.
  return symmetrise(lu_inverse_eigen(to_eigen(a)));
}

base::MatrixD lu_inverse(base::MatrixView<const double> a) {
  setup_once();
  check_square(a, "lu_inverse");
  return from_eigen(lu_inverse_eigen(to_eigen(a)));
}

std::optional<base::MatrixD> cholesky(base::MatrixView<const double> a) {
  setup_once();
  check_square(a, "cholesky");
  return cholesky_impl(a);
}

SymEig sym_eig_desc(base::MatrixView<const double> a) {
  setup_once();
  check_square(a, "sym_eig_desc");
  const std::size_t n = a.rows();
  SymEig out;
  if (n == 0) return out;
  Eigen::SelfAdjointEigenSolver<EMat> solver(to_eigen(a), Eigen::ComputeEigenvectors);
  if (solver.info() != Eigen::Success) base::fatal("self-adjoint eigendecomposition failed");
  const auto& values = solver.eigenvalues();
  const auto& vectors = solver.eigenvectors();

  // Insertion sort of the indices: i goes before j only when value i > value j,
  // so equal and NaN values keep the solver's order (and no comparator has to be
  // a strict weak order).
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t pos = i;
    const double v = values(static_cast<Eigen::Index>(i));
    // For example, values [1, 3, 3]: i = 1 moves before 0, giving [1, 0]. For i = 2, 3 > 3 is
    // false, so the order becomes [1, 2, 0] and the equal values keep the solver's order.
    while (pos > 0 && v > values(static_cast<Eigen::Index>(order[pos - 1]))) {
      order[pos] = order[pos - 1];
      --pos;
    }
    order[pos] = i;
  }
  out.values.resize(n);
  out.vectors = base::MatrixD(n, n);
  for (std::size_t k = 0; k < n; ++k) {
    const auto src = static_cast<Eigen::Index>(order[k]);
    out.values[k] = values(src);
    // Column k of the output is the solver's column order[k].
    for (std::size_t r = 0; r < n; ++r) out.vectors(r, k) = vectors(static_cast<Eigen::Index>(r), src);
  }
  return out;
}

base::MatrixD multiply(base::MatrixView<const double> a, base::MatrixView<const double> b) {
  setup_once();
  if (a.cols() != b.rows())
    base::fatal("multiply: shape mismatch ({}x{} by {}x{})", a.rows(), a.cols(), b.rows(), b.cols());
  // An inner dimension of 0 gives an all-zero rows-by-cols result, without calling Eigen.
  if (a.cols() == 0) return base::MatrixD(a.rows(), b.cols(), 0.0);
  return from_eigen(to_eigen(a) * to_eigen(b));
}

base::MatrixD transpose(base::MatrixView<const double> a) {
  base::MatrixD t(a.cols(), a.rows());
  for (std::size_t i = 0; i < a.rows(); ++i)
    for (std::size_t j = 0; j < a.cols(); ++j) t(j, i) = a(i, j);
  return t;
}

double log_det(base::MatrixView<const double> a_in) {
  check_square(a_in, "log_det");
  base::MatrixD a(a_in);
  const std::size_t n = a.rows();
  double sum = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t best = k;
    double best_abs = std::abs(a(k, k));
    for (std::size_t r = k + 1; r < n; ++r) {
      const double v = std::abs(a(r, k));
      if (v > best_abs) {
        best = r;
        best_abs = v;
      }
    }
    // A zero column at and below the pivot makes the matrix singular. A NaN best_abs fails this
    // test, and log then yields NaN.
    if (best_abs == 0.0) return -std::numeric_limits<double>::infinity();
    if (best != k)
      for (std::size_t m = 0; m < n; ++m) std::swap(a(k, m), a(best, m));
    const double pivot = a(k, k);
    sum += std::log(std::abs(pivot));
    for (std::size_t l = k + 1; l < n; ++l) {
      const double factor = a(l, k) / pivot;
      // A zero factor leaves row l unchanged, so it is skipped.
      if (factor == 0.0) continue;
      for (std::size_t m = k; m < n; ++m) a(l, m) = a(l, m) - a(k, m) * factor;
    }
  }
  return sum;
}

}  // namespace lumra::kaldi
