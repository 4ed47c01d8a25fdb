// Feature-space MLLR (Kaldi's fMLLR for diagonal GMMs): per-speaker statistics
// and the estimate of an affine feature transform W = [A b], [dim, dim + 1],
// maximising the auxiliary function
//   beta ln|det A| + sum_ij W_ij K_ij - 0.5 sum_i w_i^T G_i w_i.
//
// Statistics are double precision. Frames are first gathered into single-frame
// statistics (all components and pdfs of one frame) and folded into K and G once
// per distinct frame; every operation that merges, batches or reads statistics
// commits the pending frame first, so the last frame of a pass is never lost.
// Committed frames are folded into K and G a few at a time (each element still
// gets its additions one frame after another, so the bits are those of
// folding frame by frame); reading K or G folds what waits, so even the const
// readers k() and g() must not run on one object from two threads at once.
// One `FmllrAccs` is filled by one worker at a time; partial statistics are merged
// with `add` (CPU) or `add_batch` (statistics computed elsewhere, e.g. a GPU).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "base/matrix.h"
#include "kaldi/gmm/diag.h"
#include "kaldi/transform/fmllr_options.h"

namespace lumra::kaldi {

// The result of `FmllrAccs::update`: the transform [dim, dim + 1] in single
// precision, the objective improvement and the statistics' frame count (beta).
struct FmllrResult {
  base::MatrixF transform;
  double improvement = 0.0;
  double count = 0.0;
};

class FmllrAccs {
 public:
  // Zeroed statistics. Fatal "fMLLR dim must be positive" for dim 0.
  explicit FmllrAccs(std::size_t dim);

  // Adds frame x with the posteriors of the GMM's components (already weighted
  // by the caller). Consecutive calls with an identical frame gather into one set
  // of single-frame statistics; a different frame commits the previous one first.
  // Fatal: "fMLLR: data dim mismatch", "fMLLR: gmm dim mismatch", "fMLLR:
  // posterior count mismatch".
  void accumulate_from_posteriors(const DiagGmm& gmm, std::span<const float> x, std::span<const float> posteriors);
  // The same on the GMM's parameter arrays [components, dim].
  void accumulate_from_posteriors(base::MatrixView<const float> means_invvars, base::MatrixView<const float> inv_vars,
                                  std::span<const float> x, std::span<const float> posteriors);

  // Folds the pending single-frame statistics into beta, K and G.
  void commit_single_frame_stats();

  // Adds all of the other's statistics, including its pending frame. Fatal
  // "fMLLR: adding stats of different dim".
  void add(const FmllrAccs& other);

  // add(o) for every o of `others` in order, with the same bits; the matrices
  // are summed in parallel on the worker pool.
  void add_in_order(std::span<const FmllrAccs> others);

  // Adds statistics computed elsewhere: K row-major [dim, dim + 1]; G as dim
  // row-major [dim + 1, dim + 1] blocks one after the other. Fatal: "fMLLR: batch
  // K has the wrong shape", "fMLLR: batch G has the wrong shape".
  void add_batch(std::span<const double> k, std::span<const double> g, double beta);

  // Estimates the transform (starting from the identity [I 0]) on a committed
  // copy of the statistics; these are not modified. A speaker with beta <=
  // min_count keeps the identity (warning). Throws base::Error "diagonal fMLLR:
  // non-positive scale" for degenerate statistics in a Diag update.
  FmllrResult update(const FmllrOptions& options) const;

  std::size_t dim() const { return dim_; }
  // The committed statistics (pending single-frame statistics not included).
  double beta() const { return beta_; }
  const base::MatrixD& k() const {
    fold_block();
    return k_;
  }
  const base::MatrixD& g(std::size_t i) const;
  // True when single-frame statistics wait to be committed.
  bool has_pending() const { return count_ != 0.0; }
  // The posterior mass of those pending statistics (0 when none wait): the frame
  // count of the statistics is beta() + pending_count().
  double pending_count() const { return count_; }

 private:
  friend double fmllr_objf(base::MatrixView<const double> w, const FmllrAccs& stats);
  void fold_pending_into(base::MatrixD& k, std::vector<base::MatrixD>& g, double& beta) const;
  // Moves the pending frame's statistics to the block (folded when full).
  void push_pending();
  // Folds the committed frames that wait in block_ into `k` and `g`.
  void fold_block_into(base::MatrixD& k, std::vector<base::MatrixD>& g) const;
  void fold_block() const;

  std::size_t dim_;
  // K and G without the frames of block_ (folded in by every reader).
  mutable base::MatrixD k_;               // [dim, dim + 1]
  mutable std::vector<base::MatrixD> g_;  // dim x [dim + 1, dim + 1]
  // Committed single-frame statistics not yet in k_ and g_: per frame
  // [x; 1] (dim + 1), a (dim) and b (dim).
  mutable std::vector<double> block_;
  mutable std::size_t block_frames_ = 0;
  // Single-frame statistics of the frame being accumulated.
  std::vector<float> frame_;
  std::vector<double> a_;  // sum of p * means_invvars row
  std::vector<double> b_;  // sum of p * inv_vars row
  double count_ = 0.0;     // sum of p
  bool has_frame_ = false;
  double beta_ = 0.0;
  // Every G_i is exactly symmetric (true unless statistics from elsewhere
  // were added that are not): folds then compute the upper triangle and
  // mirror it, which gives the bits of computing both.
  bool g_symmetric_ = true;
};

// The fMLLR auxiliary function of transform W (row-major f64 [dim, dim + 1]) on
// the statistics (pending single-frame statistics included); -infinity when the
// square part of W is singular.
double fmllr_objf(base::MatrixView<const double> w, const FmllrAccs& stats);

}  // namespace lumra::kaldi
