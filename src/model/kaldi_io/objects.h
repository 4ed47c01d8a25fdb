// Readers of the Kaldi objects an MFA acoustic model carries, in Kaldi's binary
// form: the decision tree (ContextDependency), the transition model as stored
// (KaldiTransitionModel, from which the import rebuilds our own), the diagonal
// GMMs (AmDiagGmm) and a matrix file.
//
// Layouts (tokens in quotes are matched exactly):
//   tree        "ContextDependency" int N, int P, ["ToLength" map], "ToPdf" map,
//               "EndContextDependency"
//   map         "NULL" | "CE" int answer | "TE" int key, uint n, "(", n maps, ")"
//               | "SE" int key, intvec yes-set, "{", map yes, map no, "}"
//   transitions "<TransitionModel>", topology, "<Triples>"|"<Tuples>", int count,
//               the tuples (3 or 4 ints), "</Triples>"|"</Tuples>", "<LogProbs>",
//               vector, "</LogProbs>", "</TransitionModel>"
//   topology    "<Topology>", intvec phones, intvec phone-to-entry, int n (or -1
//               then n: chain style, a self-loop pdf class after each forward
//               one), n entries of int k states, each int pdf class, int t, t
//               (int destination, float probability), "</Topology>"
//   model       "<DIMENSION>" int, "<NUMPDFS>" int, the GMMs
//   GMM         "<DiagGMMBegin>"|"<DiagGMM>", ["<GCONSTS>" vector], "<WEIGHTS>"
//               vector, "<MEANS_INVVARS>" matrix, "<INV_VARS>" matrix,
//               "<DiagGMMEnd>"|"</DiagGMM>"
// Bytes after an object are never looked at.
//
// Failures are base::Error rooted in a KaldiReadError (read.h); the `Malformed`
// errors of this file have as offset the cursor when the fault is found (just
// after the last token or value read). Beyond what the layouts require, the
// readers refuse what the rest of the system could not use safely:
//  - event maps nested deeper than kMaxEventMapDepth levels;
//  - split yes-sets that are not strictly ascending (lookups bisect them);
//  - a central position outside the context window;
//  - transition destinations outside their topology entry;
//  - pdf classes below -1 or from kMaxPdfClasses on;
//  - a phone list of the topology that is not strictly ascending (lookups
//    bisect each entry's phones);
//  - GMM parameters whose constants would come out NaN, or negative weights;
//  - NaN or infinite values: transition probabilities of the topology,
//    log-probabilities (entry 0 is unused and not looked at), GMM weights, mean
//    terms and inverse variances, and the values of a matrix file. The stored
//    GMM constants are never used and not looked at.
// Counts read from the data never reserve more than the remaining bytes can
// hold. The readers run on the calling thread; the only shared state touched is
// the version counter of AmDiagGmm.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "base/matrix.h"
#include "kaldi/gmm/am.h"
#include "kaldi/hmm/context.h"
#include "kaldi/hmm/topology.h"
#include "kaldi/hmm/transition.h"
#include "model/kaldi_io/read.h"

namespace lumra::model {

// A Kaldi transition model as read.
struct KaldiTransitionModel {
  kaldi::Topology topology;
  std::vector<kaldi::Tuple> tuples;  // in file order
  std::vector<float> log_probs;      // by transition id; entry 0 unused

  bool operator==(const KaldiTransitionModel&) const = default;
};

kaldi::ContextDependency read_context_dependency(KaldiReader& r);
// One node and its subtree at nesting level `depth` (the root is 1); nothing for
// "NULL".
std::optional<kaldi::EventMap> read_event_map(KaldiReader& r, std::size_t depth = 1);
KaldiTransitionModel read_transition_model(KaldiReader& r);
kaldi::AmDiagGmm read_am_diag_gmm(KaldiReader& r);
kaldi::DiagGmm read_diag_gmm(KaldiReader& r);
// The header, then one matrix.
base::MatrixF read_matrix_file(std::string_view bytes);

}  // namespace lumra::model
