/*
 * Computes the rows of the ten millisecond streams lazily. A read through `at` or `row` picks the
 * stream and row, and on a miss `compute_block` makes up to eight rows from that one on.
 * `compute_block` asks `ensure_mfcc` for the normalised MFCC frames those rows need, including
 * their splice or delta context, then splices and applies the LDA matrix (or computes deltas),
 * applies the speaker transform and copies the rows into the stream's stage matrix. MFCC frames
 * and stage rows are both marked per frame, so neither is computed twice, and the prepared LDA and
 * transform are built once and shared by all streams.
 */
#include "align/refine_streams.h"

#include <algorithm>

#include "align/refine.h"
#include "base/error.h"

namespace lumra::align {
namespace {

// At 16 kHz one millisecond is 16 samples, so stream k starts 16 k samples into the audio.
constexpr std::size_t kSamplesPerMs = 16;
// Rows computed together on a miss: a refinement window spans at most 61 ms,
// about 7 rows of each stream, read in ascending time.
constexpr std::size_t kBlockRows = 8;

}  // namespace

MillisecondStreams::MillisecondStreams(const kaldi::Mfcc& mfcc, std::span<const float> samples,
                                       const kaldi::CmvnStats& cmvn, const RefinePipeline& pipeline,
                                       const base::MatrixF* transform, const base::MatrixF* base)
    : mfcc_(mfcc), cmvn_(cmvn), pipeline_(pipeline), transform_(transform) {
  if (pipeline.lda) {
    context_left_ = pipeline.splice_left;
    context_right_ = pipeline.splice_right;
  } else {
    // The widest delta regression reaches order * window frames to each side.
    context_left_ = context_right_ = static_cast<std::size_t>(pipeline.deltas.order) * pipeline.deltas.window;
  }
  whole_streams_ = mfcc.options().dither != 0.0f;
  streams_.resize(kRefineStreams);
  for (std::size_t k = 0; k < kRefineStreams; ++k) {
    Stream& s = streams_[k];
    // The start is clamped to the audio's length, so a stream that starts past the end of short
    // audio gets an empty span and 0 frames: with 100 samples, stream 7 would start at 112 and is
    // left empty.
    s.samples = samples.subspan(std::min(kSamplesPerMs * k, samples.size()));
    s.frames = s.samples.empty() ? 0 : mfcc.num_frames(s.samples.size());
  }
  Stream& first = streams_[0];
  // Stream 0 reads `base` only when both its row count and its column count match; otherwise it
  // computes its own MFCC frames like the other streams.
  if (base && base->rows() == first.frames && base->cols() == mfcc.options().num_ceps) first.given = base;
}

std::size_t MillisecondStreams::rows(std::size_t k) const { return base::at(streams_, k).frames; }

// Counts stage rows marked as computed, not MFCC frames.
std::size_t MillisecondStreams::computed_rows() const {
  std::size_t n = 0;
  for (const Stream& s : streams_)
    n += static_cast<std::size_t>(std::count(s.have_stage.begin(), s.have_stage.end(), true));
  return n;
}

std::span<const float> MillisecondStreams::at(std::int64_t t) {
  if (t < 0) return {};
  // For example, t = 237 reads stream 7, row 23.
  const auto k = static_cast<std::size_t>(t % static_cast<std::int64_t>(kRefineStreams));
  const auto r = static_cast<std::size_t>(t / static_cast<std::int64_t>(kRefineStreams));
  return row(k, r);
}

std::span<const float> MillisecondStreams::row(std::size_t k, std::size_t r) {
  Stream& s = base::at(streams_, k);
  if (r >= s.frames) return {};
  // An empty `have_stage` means nothing of this stream has been computed yet; `compute_block`
  // allocates it.
  if (s.have_stage.empty() || !s.have_stage[r]) compute_block(s, r);
  return s.stage.row(r);
}

void MillisecondStreams::ensure_mfcc(Stream& s, std::size_t from, std::size_t to) {
  if (s.given) return;
  if (s.have_mfcc.empty()) {
    s.mfcc = base::MatrixF(s.frames, mfcc_.options().num_ceps);
    s.have_mfcc.assign(s.frames, false);
  }
  // With dither the range is widened to the whole stream; after that every frame is marked, so
  // later calls do no work.
  if (whole_streams_) {
    from = 0;
    to = s.frames;
  }
  std::size_t a = from;
  // Each maximal run of missing frames in [from, to) is computed in one call, starting at frame a
  // of the stream's samples, and is then normalised in place.
  while (a < to) {
    if (s.have_mfcc[a]) {
      ++a;
      continue;
    }
    std::size_t b = a + 1;
    while (b < to && !s.have_mfcc[b]) ++b;
    const base::MatrixView<float> run = s.mfcc.view().row_range(a, b - a);
    mfcc_.compute_frames(s.samples, a, run, scratch_);
    kaldi::apply_cmvn(run, cmvn_);
    std::fill(s.have_mfcc.begin() + static_cast<std::ptrdiff_t>(a),
              s.have_mfcc.begin() + static_cast<std::ptrdiff_t>(b), true);
    a = b;
  }
}

void MillisecondStreams::compute_block(Stream& s, std::size_t first) {
  const std::size_t frames = s.frames;
  if (s.have_stage.empty()) s.have_stage.assign(frames, false);
  // The block stops at the first row that is already made, so no row is computed twice: with first
  // = 20 and row 22 already made, the block covers rows 20 and 21 only.
  std::size_t end = std::min(first + kBlockRows, frames);
  for (std::size_t t = first + 1; t < end; ++t)
    if (s.have_stage[t]) {
      end = t;
      break;
    }
  // The frames the rows read, clamped at the stream's ends as the whole stream
  // clamps them.
  const std::size_t from = first > context_left_ ? first - context_left_ : 0;
  // Because end <= frames, the subtraction cannot wrap. For example, with a context of 3, first =
  // 20, end = 28 and frames = 30: from = 17 and to = 30.
  const std::size_t to = frames - end > context_right_ ? end + context_right_ : frames;
  ensure_mfcc(s, from, to);
  // The context view starts at frame `from`, so the block's rows begin at offset first - from in
  // the spliced or delta output.
  const base::MatrixView<const float> context = (s.given ? *s.given : s.mfcc).view().row_range(from, to - from);

  base::MatrixF block;
  if (pipeline_.lda) {
    const base::MatrixF spliced = kaldi::SpliceFrames(context, pipeline_.splice_left, pipeline_.splice_right);
    // The spliced width is the same for every stream, so the prepared matrix is built on the first
    // block and reused.
    if (!lda_) lda_.emplace(*pipeline_.lda, spliced.cols());
    block = lda_->apply(spliced.view().row_range(first - from, end - first));
  } else {
    const base::MatrixF deltas = kaldi::compute_deltas(context, pipeline_.deltas.order, pipeline_.deltas.window);
    block = base::MatrixF(deltas.view().row_range(first - from, end - first));
  }
  if (transform_) {
    if (!transform_prepared_) transform_prepared_.emplace(*transform_, block.cols());
    block = transform_prepared_->apply(block);
  }

  // The stage matrix holds the whole stream; rows not yet marked in `have_stage` are never
  // returned by `row`.
  if (s.stage.rows() != frames || s.stage.cols() != block.cols()) s.stage = base::MatrixF(frames, block.cols());
  for (std::size_t t = first; t < end; ++t) {
    const auto in = block.row(t - first);
    std::copy(in.begin(), in.end(), s.stage.row(t).begin());
    s.have_stage[t] = true;
  }
}

}  // namespace lumra::align
