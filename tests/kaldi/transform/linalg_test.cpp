/*
 * Checks the dense linear algebra helpers against hand-worked matrices, exact identities and
 * Eigen's own solvers. Random symmetric positive definite inputs come from seeded generators, so
 * every case is repeatable. Inverses are judged by how far A times the inverse strays from the
 * identity, and for the Cholesky route also by exact symmetry. Eigenvector order is compared
 * column by column with Eigen's ascending solver, and log determinants with Eigen's LU determinant
 * and with eigenvalue sums. Empty matrices must give empty or zero results, while non-square ones
 * must raise base::Fatal.
 */
#include "kaldi/transform/linalg.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/rng.h"

namespace lumra::test {

using namespace lumra::kaldi;

namespace {

using base::MatrixD;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Values are listed row by row: in mat(2, {4, 99, 2, 3}) the 99 sits at (0, 1), in the upper
// triangle, which the lower-triangle check below relies on.
MatrixD mat(std::size_t n, std::vector<double> v) { return MatrixD(n, n, std::move(v)); }

// A random symmetric positive definite matrix R R^T + n I.
MatrixD random_spd(std::size_t n, std::uint64_t seed) {
  auto rng = base::Xoshiro256pp::from_seed(seed);
  MatrixD r(n, n);
  for (auto& x : r.vec()) x = rng.normal();
  MatrixD a(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      // R R^T is positive semidefinite, so adding n on the diagonal lifts every eigenvalue to at
      // least n and makes the result positive definite.
      double s = i == j ? static_cast<double>(n) : 0.0;
      for (std::size_t k = 0; k < n; ++k) s += r(i, k) * r(j, k);
      a(i, j) = s;
    }
  return a;
}

// Returns the largest absolute entry of A * inv - I, so 0 means an exact inverse.
double max_identity_error(const MatrixD& a, const MatrixD& inv) {
  const std::size_t n = a.rows();
  double err = 0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0;
      for (std::size_t k = 0; k < n; ++k) s += a(i, k) * inv(k, j);
      err = std::max(err, std::abs(s - (i == j ? 1.0 : 0.0)));
    }
  return err;
}

// Uses != rather than a tolerance, so even one rounding difference between mirrored entries fails.
bool exactly_symmetric(const MatrixD& m) {
  for (std::size_t i = 0; i < m.rows(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (m(i, j) != m(j, i)) return false;
  return true;
}

TEST(Linalg, InvertMatrixCholeskyPathOnOddSizes) {
  for (std::size_t n : {1u, 2u, 3u, 7u, 15u, 17u, 33u}) {
    const MatrixD a = random_spd(n, n);
    ASSERT_TRUE(cholesky(a).has_value()) << n;
    const MatrixD inv = invert_matrix(a);
    EXPECT_TRUE(exactly_symmetric(inv)) << n;
    EXPECT_LT(max_identity_error(a, inv), 1e-12) << n;
    // Same inverse as the plain LU route, to rounding.
    const MatrixD lu = lu_inverse(a);
    for (std::size_t i = 0; i < lu.size(); ++i) EXPECT_NEAR(inv.vec()[i], lu.vec()[i], 1e-12) << n;
  }
}

TEST(Linalg, InvertMatrixFallsBackToLu) {
  // Indefinite but regular: no Cholesky factor, the LU inverse is exact here.
  const MatrixD swap = mat(2, {0, 1, 1, 0});
  EXPECT_FALSE(cholesky(swap).has_value());
  // The swap matrix is its own inverse, so exact equality can be demanded.
  EXPECT_EQ(invert_matrix(swap), swap);

  // Eigenvalues 3 and -1 make this indefinite; its inverse is [[-1/3, 2/3], [2/3, -1/3]].
  const MatrixD a = mat(2, {1, 2, 2, 1});
  const MatrixD inv = invert_matrix(a);
  EXPECT_TRUE(exactly_symmetric(inv));
  EXPECT_LT(max_identity_error(a, inv), 1e-15);

  // A NaN pivot refuses the factor; the fall-back still runs (and gives NaN).
  const MatrixD nan_pivot = mat(2, {4, 1, 1, kNaN});
  EXPECT_FALSE(cholesky(nan_pivot).has_value());
  EXPECT_TRUE(std::isnan(invert_matrix(nan_pivot)(1, 1)));
}

TEST(Linalg, CholeskyPivots) {
  struct Case {
    const char* name;
    MatrixD a;
    bool ok;
  };
  // For {1, 2, 2, 1} the second pivot is 1 - 2 * 2 = -3. For {4, 2, 2, 3}: l00 = sqrt 4 = 2, l10 =
  // 2 / 2 = 1, l11 = sqrt(3 - 1) = sqrt 2.
  const Case cases[] = {
      {"negative second pivot", mat(2, {1, 2, 2, 1}), false},
      {"zero on the diagonal", mat(3, {1, 0, 0, 0, 0, 0, 0, 0, 1}), false},
      {"NaN first pivot", mat(1, {kNaN}), false},
      {"NaN second pivot", mat(2, {4, kNaN, kNaN, 9}), false},
      {"NaN diagonal later", mat(3, {4, 0, 0, 0, 4, 0, 0, 0, kNaN}), false},
      {"infinite pivot", mat(2, {kInf, 0, 0, 1}), false},
      {"identity", MatrixD::identity(4), true},
      {"known factor", mat(2, {4, 2, 2, 3}), true},
      {"empty", MatrixD(0, 0), true},
  };
  for (const auto& c : cases) {
    const auto l = cholesky(c.a);
    EXPECT_EQ(l.has_value(), c.ok) << c.name;
  }
  EXPECT_EQ(*cholesky(MatrixD::identity(4)), MatrixD::identity(4));
  const MatrixD l = *cholesky(mat(2, {4, 2, 2, 3}));
  EXPECT_EQ(l(0, 0), 2.0);
  EXPECT_EQ(l(0, 1), 0.0);
  EXPECT_EQ(l(1, 0), 1.0);
  EXPECT_EQ(l(1, 1), std::sqrt(2.0));
  // Only the lower triangle is read.
  EXPECT_EQ(*cholesky(mat(2, {4, 99, 2, 3})), l);
}

TEST(Linalg, SymEigDescendingWithSolverOrderForTies) {
  // The diagonal entries are the eigenvalues 1, 3, 3, 2. Ascending, the solver's columns hold 1,
  // 2, 3, 3, so its columns 2 and 3 become descending columns 0 and 1, and its column 0 becomes
  // column 3.
  const MatrixD a = mat(4, {1, 0, 0, 0, 0, 3, 0, 0, 0, 0, 3, 0, 0, 0, 0, 2});
  const SymEig e = sym_eig_desc(a);
  EXPECT_EQ(e.values, (std::vector<double>{3, 3, 2, 1}));
  // The solver lists eigenvalues ascending; its two eigenvectors of 3 come last,
  // and keep their relative order.
  using EMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  EMat ea(4, 4);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) ea(i, j) = a(i, j);
  Eigen::SelfAdjointEigenSolver<EMat> solver(ea);
  for (int r = 0; r < 4; ++r) {
    EXPECT_EQ(e.vectors(r, 0), solver.eigenvectors()(r, 2));
    EXPECT_EQ(e.vectors(r, 1), solver.eigenvectors()(r, 3));
    EXPECT_EQ(e.vectors(r, 3), solver.eigenvectors()(r, 0));
  }

  // A random symmetric matrix: A V = V diag(values), V orthonormal, descending.
  for (std::size_t n : {1u, 3u, 17u}) {
    MatrixD b = random_spd(n, 100 + n);
    // Every eigenvalue drops by 2n, so ones that were only a little above n become negative.
    for (std::size_t i = 0; i < n; ++i) b(i, i) -= 2.0 * static_cast<double>(n);  // make it indefinite
    const SymEig f = sym_eig_desc(b);
    for (std::size_t k = 1; k < n; ++k) EXPECT_GE(f.values[k - 1], f.values[k]);
    for (std::size_t k = 0; k < n; ++k) {
      double norm = 0;
      for (std::size_t r = 0; r < n; ++r) {
        double av = 0;
        for (std::size_t c = 0; c < n; ++c) av += b(r, c) * f.vectors(c, k);
        EXPECT_NEAR(av, f.values[k] * f.vectors(r, k), 1e-10);
        norm += f.vectors(r, k) * f.vectors(r, k);
      }
      EXPECT_NEAR(norm, 1.0, 1e-12);
    }
  }
  EXPECT_TRUE(sym_eig_desc(MatrixD(0, 0)).values.empty());
}

TEST(Linalg, LogDet) {
  // Pivots on row 1; the sign (det = -6) is lost.
  EXPECT_NEAR(log_det(mat(2, {0, 2, 3, 0})), std::log(6.0), 1e-15);
  // The middle column is all zero, so the matrix is singular and the log is -infinity.
  EXPECT_EQ(log_det(mat(3, {1, 0, 2, 4, 0, 5, 7, 0, 8})), -kInf);
  // The empty determinant is 1, whose log is 0.
  EXPECT_EQ(log_det(MatrixD(0, 0)), 0.0);
  EXPECT_TRUE(std::isnan(log_det(mat(2, {kNaN, 1, 0, 1}))));
  // Agrees with the LU determinant of a random matrix, and with the symmetric
  // route (sum of ln of eigenvalues) for a positive definite one.
  for (std::size_t n : {1u, 2u, 7u, 31u}) {
    auto rng = base::Xoshiro256pp::from_seed(7 * n);
    MatrixD a(n, n);
    for (auto& x : a.vec()) x = rng.normal();
    Eigen::MatrixXd ea(n, n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) ea(i, j) = a(i, j);
    // abs removes the sign of Eigen's determinant, matching log_det's ln|det|.
    EXPECT_NEAR(log_det(a), std::log(std::abs(ea.partialPivLu().determinant())), 1e-10) << n;
    const MatrixD s = random_spd(n, n + 1);
    double ref = 0;
    // For a positive definite matrix every eigenvalue is positive, so ln det equals the sum of
    // their logs.
    for (double v : sym_eig_desc(s).values) ref += std::log(v);
    EXPECT_NEAR(log_det(s), ref, 1e-9) << n;
  }
}

TEST(Linalg, EmptyAndNonSquareMatrices) {
  const MatrixD empty(0, 0);
  EXPECT_EQ(invert_matrix(empty).size(), 0u);
  EXPECT_EQ(lu_inverse(empty).size(), 0u);

  // A 2 x 3 matrix is non-square, and every helper must refuse it with base::Fatal.
  const MatrixD a(2, 3);
  EXPECT_THROW(invert_matrix(a), base::Fatal);
  EXPECT_THROW(lu_inverse(a), base::Fatal);
  EXPECT_THROW(cholesky(a), base::Fatal);
  EXPECT_THROW(sym_eig_desc(a), base::Fatal);
  EXPECT_THROW(log_det(a), base::Fatal);
}

}  // namespace
}  // namespace lumra::test
