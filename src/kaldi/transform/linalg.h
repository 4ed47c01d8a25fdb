// Double-precision dense linear algebra for the transform estimators (LDA, MLLT,
// fMLLR): symmetric and plain inversion, Cholesky factorisation, symmetric
// eigendecomposition with a fixed ordering, and the log of |det A|.
//
// Every operation takes square row-major f64 matrices and works on its own copy;
// inputs are never modified. LU, triangular solves and the eigensolver come from
// Eigen; the Cholesky factorisation and the determinant are our own so that their
// failure rules are exact (a NaN pivot fails, which Eigen's LLT would accept).
//
// The operations are re-entrant and run single-threaded inside: parallelism comes
// from the callers (one estimation per speaker, per worker). A non-square argument
// is a broken invariant of the caller (base::Fatal).
#pragma once

#include <optional>
#include <vector>

#include "base/matrix.h"

namespace lumra::kaldi {

// Inverse of a symmetric matrix: from its Cholesky factor when that exists, else
// by LU with partial pivoting; the result is made exactly symmetric,
// r[i][j] = (x[i][j] + x[j][i]) * 0.5. No singularity test: a singular input
// gives whatever the LU inverse gives (non-finite values).
base::MatrixD invert_matrix(base::MatrixView<const double> a);

// Inverse by LU with partial pivoting (not symmetrised, no singularity test).
base::MatrixD lu_inverse(base::MatrixView<const double> a);

// Lower-triangular L with A = L L^T (entries above the diagonal 0), reading the
// lower triangle of A. Nothing when a pivot (diagonal value after removing the
// earlier columns' contributions) is not strictly positive (zero, negative or
// NaN) or its square root is infinite.
std::optional<base::MatrixD> cholesky(base::MatrixView<const double> a);

struct SymEig {
  std::vector<double> values;  // descending
  base::MatrixD vectors;       // column k is the unit eigenvector of values[k]
};

// All eigenpairs of a symmetric matrix, eigenvalues in descending order. Equal
// eigenvalues (and NaN ones) keep the solver's order. A solver failure is fatal:
// "self-adjoint eigendecomposition failed".
SymEig sym_eig_desc(base::MatrixView<const double> a);

// ln |det A| by Gaussian elimination with partial pivoting; -infinity for a
// singular matrix (a zero pivot column), 0 for the 0 x 0 matrix. The sign of the
// determinant is not tracked. NaN entries on a pivot position give NaN.
double log_det(base::MatrixView<const double> a);

// The double-precision product a * b (shapes must agree, else fatal) and the
// transpose; small helpers for the estimators.
base::MatrixD multiply(base::MatrixView<const double> a, base::MatrixView<const double> b);
base::MatrixD transpose(base::MatrixView<const double> a);

}  // namespace lumra::kaldi
