// The millisecond feature streams of boundary refinement, computed only where
// they are read.
//
// Refinement compares two phone models at every millisecond of a window around
// each boundary; the windows cover a part of the utterance only (long silences
// and the middles of long phones lie outside them). `MillisecondStreams` gives
// the same rows as the whole-utterance streams (`millisecond_streams` in
// refine.h), bit for bit, but computes a row only when it is first read: the
// row and the few after it in its stream at once (rows are read in ascending
// time), from MFCC frames that each stream computes once, with just the splice
// or delta context the rows need. Every step of the pipeline works frame by
// frame (MFCC frames depend only on their samples; mean normalisation,
// splicing, deltas and transforms only on their frame and its clamped
// neighbours), which is what makes a part equal to the whole.
//
// One object serves one utterance on one thread; it borrows the samples, the
// statistics, the pipeline and the transform for its lifetime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/matrix.h"
#include "kaldi/feat/mfcc.h"
#include "kaldi/feat/transform.h"

namespace lumra::align {

struct RefinePipeline;

class MillisecondStreams {
 public:
  // Stream k (0 <= k < 10) holds the frames of the samples from sample 16 k on,
  // as `millisecond_streams` describes. `mfcc` must have been built from
  // pipeline.mfcc.
  //
  // `base`, when given, is compute(samples) of `mfcc` normalised by `cmvn` (the
  // pass's own features of the utterance): stream 0's frames are then read from
  // it instead of being computed again. It is ignored when its shape is not
  // stream 0's; it is borrowed like the rest.
  MillisecondStreams(const kaldi::Mfcc& mfcc, std::span<const float> samples, const kaldi::CmvnStats& cmvn,
                     const RefinePipeline& pipeline, const base::MatrixF* transform,
                     const base::MatrixF* base = nullptr);

  // The number of rows of stream k.
  std::size_t rows(std::size_t k) const;

  // Row `row` of stream k, computed now if it was not yet; an empty span when the
  // stream has no such row. Valid until the object goes away. Fatal errors of
  // the feature steps (e.g. mean normalisation statistics of another dimension)
  // are thrown when the first row is computed.
  std::span<const float> row(std::size_t k, std::size_t row);

  // The row at time t in milliseconds: stream t mod 10, row t / 10; empty for a
  // negative t or a row beyond its stream.
  std::span<const float> at(std::int64_t t);

  // Rows computed so far, over all streams (for tests and benchmarks).
  std::size_t computed_rows() const;

 private:
  struct Stream {
    std::span<const float> samples;  // from sample 16 k on
    std::size_t frames = 0;
    base::MatrixF mfcc;                    // [frames, num_ceps], mean-normalised where have_mfcc
    const base::MatrixF* given = nullptr;  // all the frames, borrowed: mfcc unused
    std::vector<bool> have_mfcc;
    base::MatrixF stage;  // [frames, dim] where have_stage
    std::vector<bool> have_stage;
  };

  void compute_block(Stream& s, std::size_t first);
  void ensure_mfcc(Stream& s, std::size_t from, std::size_t to);

  const kaldi::Mfcc& mfcc_;
  const kaldi::CmvnStats& cmvn_;
  const RefinePipeline& pipeline_;
  const base::MatrixF* transform_;
  std::size_t context_left_ = 0, context_right_ = 0;
  std::size_t dim_ = 0;
  // With dither every stream's frames are computed at once (the generator
  // runs through the frames in order).
  bool whole_streams_ = false;
  std::vector<Stream> streams_;
  // The LDA matrix and the transform, rearranged when the first row is made.
  std::optional<kaldi::PreparedTransform> lda_, transform_prepared_;
  kaldi::Mfcc::Scratch scratch_;
};

}  // namespace lumra::align
