// A complete acoustic model as one value: phone set, feature pipeline, HMM
// topology, decision tree, transition model, Gaussian mixtures, the optional
// speaker-independent alignment model with its fMLLR options, graph options,
// optional pronunciation probabilities and descriptive metadata.
//
// The fields stand in model-file order. Three producers build a bundle: the
// training pipeline, the MFA import and the model-file reader; alignment only
// reads it, from several threads at once.
//
// Invariants every producer keeps (`find_inconsistency` checks them, and the
// model-file reader and writer refuse a bundle that breaks one):
//  1. `deltas` and `splice` are never both present; `lda` only with `splice`.
//  2. Every mixture of `am` and `alignment_model` has the dimension of the
//     features the pipeline produces: num_ceps * (order + 1) with deltas; the rows
//     of `lda` with LDA (whose columns are w or w + 1, w = num_ceps * (left + right
//     + 1), the extra column an offset); w for spliced MFCC without a matrix;
//     num_ceps for plain MFCC.
//  3. The transition model has as many pdfs as `am`, and so has `alignment_model`;
//     every pdf id of the transition model and of the tree's leaves is below that.
//  4. Every phone id of the topology, the transition model, `silence_phones` and
//     `graph.silence_phone` is an id of `phones`. (Phone values inside the tree are
//     only compared, never used as indices, so they are not checked.)
//  5. `phones` has "<eps>" at id 0 and each symbol once.
//  6. `topology` equals the transition model's own topology.
//  7. Every topology entry has at least one state (its last is the final state)
//     and no pdf class of kMaxPdfClasses or more, so that expanding a phone's HMM
//     creates a bounded number of graph states and tree lookups.
//  8. Every weight and inverse variance of the mixtures is positive and finite,
//     every mean term finite and no constant NaN or plus infinity, so that
//     scoring never meets a value it would stop on.
//  9. Every other float the bundle holds is finite: the MFCC options, the LDA
//     matrix, the topology's transition probabilities, the transition model's
//     log-probabilities, the fMLLR options' min_count, the graph options and the
//     pronunciation and silence probabilities. One NaN there would not stop
//     anything; it would silently fail or change every alignment.
// Besides these, a model must stay within the bounds below (tree depth, context
// sizes, delta options, feature dimension, fMLLR iterations), so that a hostile
// file cannot make its users recurse, loop or allocate without limit, nor reach
// the feature code with options it stops on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/matrix.h"
#include "base/symbol_table.h"
#include "kaldi/feat/options.h"
#include "kaldi/gmm/am.h"
#include "kaldi/hmm/context.h"
#include "kaldi/hmm/graph_options.h"
#include "kaldi/hmm/topology.h"
#include "kaldi/hmm/transition.h"
#include "kaldi/transform/fmllr_options.h"
#include "model/model_file/pron_probs.h"

namespace lumra::model {

// Who made a model (`ModelBundle::origin`).
inline constexpr std::uint32_t kOriginTrained = 1;
inline constexpr std::uint32_t kOriginMfaImport = 2;

// Deepest event-map nesting a model may hold (the root is at depth 1). Real trees
// are a few dozen levels deep; the bound keeps every recursive walk of a tree
// read from a file within a small, fixed stack.
inline constexpr std::size_t kMaxEventMapDepth = 1000;

// Largest context a model may ask for: the phone-window width of the tree and
// the splice context on either side, in frames or phones. Far
// above any real model; it keeps the work and memory a model file can demand
// from feature extraction and graph building bounded.
inline constexpr std::uint64_t kMaxContext = 1000;

// Most pdf classes one HMM may have (pdf classes run from 0 below this); real
// topologies have one per emitting state, a handful.
inline constexpr std::int32_t kMaxPdfClasses = 1000;

// The delta options the feature code accepts: order at most 999, window 1 to 999.
inline constexpr std::uint32_t kMaxDeltaOrder = 999;
inline constexpr std::uint32_t kMaxDeltaWindow = 999;

// Largest feature dimension (and number of mel bins) a model may ask for; real
// models use 13 to a few hundred.
inline constexpr std::uint64_t kMaxFeatureDim = 10000;

// Most fMLLR iterations a model may ask for (the default is 40).
inline constexpr std::uint64_t kMaxFmllrIters = 10000;

// A plain record, built field by field (designated initialisers; the transition
// model has no empty form, so it must be given). Copies are deep and each copied
// acoustic model takes a fresh version.
struct ModelBundle {
  std::uint32_t origin = kOriginTrained;
  base::SymbolTable phones;
  std::vector<std::uint32_t> silence_phones;
  bool position_dependent = true;
  kaldi::MfccOptions mfcc;
  std::optional<kaldi::DeltaOptions> deltas;
  // Splice context (left, right) in frames.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> splice;
  // LDA (+MLLT) matrix applied to spliced frames.
  std::optional<base::MatrixF> lda;
  kaldi::Topology topology;
  kaldi::ContextDependency context_dependency{1, 0, kaldi::EventMap::constant(0)};
  kaldi::TransitionModel transition_model;
  kaldi::AmDiagGmm am;
  // The speaker-independent model of a speaker-adapted model.
  std::optional<kaldi::AmDiagGmm> alignment_model;
  std::optional<kaldi::FmllrOptions> fmllr;
  kaldi::GraphOptions graph;
  std::optional<PronProbs> pron_probs;
  // Descriptive facts; ordered by key (byte order).
  std::map<std::string, std::string> metadata;

  // The dimension of the first mixture of `am`; 0 without pdfs.
  std::size_t feature_dim() const;
  // A model is speaker-adapted exactly when it has an alignment model.
  bool speaker_adapted() const { return alignment_model.has_value(); }

  // Field-by-field equality of the stored contents; the acoustic models' version
  // numbers and caches are not compared.
  bool operator==(const ModelBundle&) const = default;
};

// The feature dimension the bundle's pipeline produces (invariant 2), or nothing
// when it does not fit in 64 bits.
std::optional<std::uint64_t> pipeline_dim(const ModelBundle& bundle);

// The first broken invariant of `bundle`, described for a person ("transition id
// 7 has pdf 12, but the model has 10 pdfs"), or nothing when it is consistent.
// Walks trees only down to kMaxEventMapDepth.
std::optional<std::string> find_inconsistency(const ModelBundle& bundle);

}  // namespace lumra::model
