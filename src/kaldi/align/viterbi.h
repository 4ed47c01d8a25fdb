// Viterbi alignment of one utterance to its training graph.
//
// A frame-synchronous token-passing search in double precision: every frame
// consumes exactly one emitting arc, epsilon arcs are followed within a frame,
// tokens outside the beam (best cost + beam, adapted to keep between `min_active`
// and `max_active` tokens) are dropped, and when the search fails it is run once
// more with `retry_beam` (when that is wider), then the utterance fails.
//
// Costs: arc weights and final costs from the graph; the acoustic cost of an
// emitting arc at frame t is -acoustic_scale * loglike(t, column of the arc's pdf),
// computed in single precision. The result's score is -(path cost) /
// acoustic_scale (no division when the scale is 0), in single precision.
//
// Ties: among equal costs the token recorded first at a state stays, and the
// final state chosen is the first in the order states first got a token. Results
// depend on the graph's state and arc order, never on threads.
//
// A failed utterance has no result; the reason is logged (target
// "lumra_kaldi::align::viterbi"): WARN "all tokens pruned away" {frame} and "best
// path has the wrong number of emitting arcs" {got, want} per pass, DEBUG
// "alignment did not reach a final state; retrying with the retry beam" {beam,
// retry_beam} before the retry, and once per failed utterance WARN "utterance
// failed to align" {reason, frames}. A graph from which no final state can be
// reached, whose shortest path to a final state has more emitting arcs than the
// utterance has frames, or that holds a cycle of epsilon arcs of negative cost
// (the epsilon closure would never settle), fails at once without a search.
//
// Reads its inputs only and owns its working memory: utterances are aligned in
// parallel, one call each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/matrix.h"
#include "kaldi/align/options.h"
#include "kaldi/align/result.h"
#include "kaldi/hmm/graph.h"

namespace lumra::kaldi {

// The "none" mark of a column map: the pdf is not among the utterance's columns.
inline constexpr std::size_t kNoColumn = std::numeric_limits<std::size_t>::max();

// The column map of an utterance whose log-likelihood matrix holds the pdfs `pdfs`
// (ascending, distinct; TrainingGraph::pdfs) as its columns: indexed by pdf id,
// length (largest pdf + 1), or 1 when `pdfs` is empty; entry pdfs[j] = j, every
// other entry kNoColumn.
std::vector<std::size_t> build_column_map(std::span<const std::uint32_t> pdfs);

// The map's entry for `pdf` (its column, or kNoColumn). A pdf beyond the map's
// length is the fatal error "pdf_column: pdf {} outside a column map of {} entries".
std::size_t pdf_column(std::span<const std::size_t> column_map, std::uint32_t pdf);

// Aligns one utterance. `id_to_pdf` is the transition model's pdf per transition
// id; `loglikes` holds one row per frame and one column per pdf of the graph
// (f32 natural-log likelihoods); `column_map` maps a pdf id to its column
// (build_column_map). Returns nothing when the utterance fails to align.
//
// Fatal errors: a transition id outside `id_to_pdf` (index error), "viterbi_align:
// pdf {} has no column", "viterbi_align: column {} outside a matrix of {}
// columns", and an arc or final state naming a state the graph lacks.
std::optional<AlignResult> viterbi_align(const TrainingGraph& graph, std::span<const std::uint32_t> id_to_pdf,
                                         base::MatrixView<const float> loglikes,
                                         std::span<const std::size_t> column_map, const AlignOptions& options);

// The same, for callers that report failures themselves (naming the
// utterance): a failure's reason goes to `failure` and nothing is logged.
std::optional<AlignResult> viterbi_align(const TrainingGraph& graph, std::span<const std::uint32_t> id_to_pdf,
                                         base::MatrixView<const float> loglikes,
                                         std::span<const std::size_t> column_map, const AlignOptions& options,
                                         std::string& failure);

// Log-likelihoods computed as the search needs them, a block of frames at a
// time. The search reads only cells it asked for: before frame t reads a
// column that the block of t (frames b .. b + block_frames() - 1, b a multiple
// of block_frames()) has not asked for yet, it calls `fill(b, columns)` with
// those columns (ascending, distinct: the columns of the emitting arcs of the
// tokens within the cutoff at t). A block may thus be filled in several calls,
// and a column asked for again at a later pass (the retry); `fill` then leaves
// what it has. The matrix keeps its shape [frames, columns] for the whole call.
class LoglikeSource {
 public:
  virtual ~LoglikeSource() = default;
  virtual std::size_t block_frames() const = 0;
  virtual base::MatrixView<const float> loglikes() const = 0;
  // Makes rows [first, min(first + block_frames(), frames)) of `columns`
  // readable. A non-empty return ends the search at once (no retry) with that
  // reason as the failure.
  virtual std::string fill(std::size_t first, std::span<const std::uint32_t> columns) = 0;
};

// viterbi_align with the log-likelihoods given on demand by `source`: the same
// result, bit for bit, as with the whole matrix, provided `fill` gives every
// cell the value the whole matrix would hold.
std::optional<AlignResult> viterbi_align(const TrainingGraph& graph, std::span<const std::uint32_t> id_to_pdf,
                                         LoglikeSource& source, std::span<const std::size_t> column_map,
                                         const AlignOptions& options, std::string& failure);

}  // namespace lumra::kaldi
