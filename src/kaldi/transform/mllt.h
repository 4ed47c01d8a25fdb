// Maximum likelihood linear transform (semi-tied covariance, Kaldi's MLLT):
// statistics gathered against a diagonal-covariance model, the row-by-row update
// of a square feature transform, and the matching change of the model's means.
//
// Statistics and the update are double precision; the matrix is rounded to single
// precision when returned. One accumulator per worker, merged with `add`.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "base/matrix.h"
#include "base/rng.h"
#include "kaldi/gmm/am.h"
#include "kaldi/gmm/diag.h"

namespace lumra::kaldi {

class MlltAccs {
 public:
  // dim Gaussians' worth of zeroed [dim, dim] statistics. Fatal: "MLLT dim must be
  // positive", "MLLT rand_prune must be non-negative" (negative or NaN).
  MlltAccs(std::size_t dim, double rand_prune);

  // Adds one frame x with the posteriors of the GMM's components (one per
  // component, already weighted by the caller). A posterior p with 0 < |p| <
  // rand_prune is pruned at random: it becomes +-rand_prune with probability
  // |p| / rand_prune, else 0, drawing one uniform number from `rng` per such
  // component in component order (none when rand_prune is 0). Fatal: "MLLT: data
  // dim != gmm dim", "MLLT: data dim != accumulator dim", "MLLT: posterior count
  // mismatch".
  void accumulate_from_posteriors(const DiagGmm& gmm, std::span<const float> x, std::span<const float> posteriors,
                                  base::Xoshiro256pp& rng);
  // The same on the GMM's parameter arrays [components, dim].
  void accumulate_from_posteriors(base::MatrixView<const float> means_invvars, base::MatrixView<const float> inv_vars,
                                  std::span<const float> x, std::span<const float> posteriors, base::Xoshiro256pp& rng);

  // Sums beta and every G_j (the other's rand_prune is ignored). Fatal "MLLT:
  // summing accs of different size".
  void add(const MlltAccs& other);

  std::size_t dim() const { return g_.size(); }
  double rand_prune() const { return rand_prune_; }
  double beta() const { return beta_; }  // total pruned posterior mass
  // G_j = sum of p * inv_var_j * (mu - x)(mu - x)^T, full [dim, dim].
  const base::MatrixD& g(std::size_t j) const;

 private:
  std::vector<base::MatrixD> g_;
  double rand_prune_;
  double beta_ = 0.0;
  // Scratch for the per-component offset and outer product.
  std::vector<double> offset_;
  base::MatrixD outer_;
};

struct Mllt {
  // Updates the square matrix M (the training stage passes the identity) by 200
  // row-by-row iterations maximising the MLLT auxiliary function; returns the total
  // objective improvement. Warns "Mllt::update, very small count" (2 dim < beta <
  // 10 dim) or "Mllt::update, insufficient count" (beta <= 2 dim) and proceeds.
  // When the result is not finite (singular statistics), M is left unchanged, the
  // improvement is 0 and WARN "not applying MLLT update: non-finite result" is
  // logged.
  // Fatal: "MLLT update: no stats", "MLLT update: M has wrong number of rows".
  static double update(const MlltAccs& accs, base::MatrixF& m);
};

// Replaces every Gaussian mean mu of the model by M mu (M square, single
// precision), so the model matches features transformed by M; the constants are
// recomputed and the model's version renewed. Fatal, before any mean changes:
// "transform_means: transform has wrong number of rows" (when M's rows differ from
// the dimension of any pdf; an empty model has dimension 0), "transform_means:
// transform is not square".
void transform_means(AmDiagGmm& am, base::MatrixView<const float> m);

}  // namespace lumra::kaldi
