/*
 * Parses Kaldi binary objects from a KaldiReader cursor with the token and number readers of
 * read.h, checking the data as it goes and throwing through throw_kaldi on the first fault. Each
 * read advances r.pos, so the order of calls mirrors the file layout exactly. Event maps are read
 * by mutual recursion: read_node dispatches on the first letter to read_table or read_split, which
 * call read_node again with the depth raised by one. The transition model reader builds topology
 * entries first, then attaches phones to them, then reads tuples and log-probabilities. GMMs are
 * checked for shape and finite values before their constants are computed, and the acoustic-model
 * reader checks each GMM's dimension against the header.
 */
#include "model/kaldi_io/objects.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/text.h"
#include "model/model_file/bundle.h"

namespace lumra::model {

using kaldi::AmDiagGmm;
using kaldi::ContextDependency;
using kaldi::DiagGmm;
using kaldi::EventMap;
using kaldi::HmmState;
using kaldi::Topology;
using kaldi::TopologyEntry;
using kaldi::Tuple;

namespace {

// The offset is r.pos at the moment of the call, just past the last value read. Being noreturn
// lets callers write a bare if-check with no else branch.
[[noreturn]] void malformed(const KaldiReader& r, std::string msg) {
  throw_kaldi(KaldiReadError::malformed(r.pos, std::move(msg)));
}

// The byte as a character literal in the debug form: Some('X'), None.
std::string found_byte(std::optional<std::uint8_t> b) {
  if (!b) return "None";
  const std::uint8_t c = *b;
  std::string lit;
  switch (c) {
    case '\'':
      lit = "\\'";
      break;
    case '\\':
      lit = "\\\\";
      break;
    case '\t':
      lit = "\\t";
      break;
    case '\r':
      lit = "\\r";
      break;
    case '\n':
      lit = "\\n";
      break;
    case 0:
      lit = "\\0";
      break;
    default:
      if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0xad) {
        lit = fmt::format("\\u{{{:x}}}", c);
      } else if (c < 0x80) {
        lit = std::string(1, static_cast<char>(c));
      } else {  // U+0080..U+00FF as UTF-8
        // Bytes 0xA0..0xFF are treated as Latin-1 code points and encoded as two UTF-8 bytes. For
        // example, 0xE9 gives 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
        lit = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
      }
  }
  return "Some('" + lit + "')";
}

// Declared ahead because read_table and read_split recurse into it before its definition.
std::optional<EventMap> read_node(KaldiReader& r, std::size_t depth);

EventMap read_table(KaldiReader& r, std::size_t depth) {
  expect_token(r, "TE");
  const std::int32_t key = read_int32(r);
  const std::uint32_t n = read_uint32(r);
  expect_token(r, "(");
  std::vector<std::optional<EventMap>> children;
  children.reserve(capped_reserve(r, n, 4, sizeof(std::optional<EventMap>)));  // "NULL" is the shortest child
  // Children keep file order, which makes their index the table slot. Each child is read one level
  // deeper, so wide tables do not deepen the recursion but nested ones do.
  for (std::uint32_t i = 0; i < n; ++i) children.push_back(read_node(r, depth + 1));
  expect_token(r, ")");
  return EventMap::table(key, std::move(children));
}

EventMap read_split(KaldiReader& r, std::size_t depth) {
  expect_token(r, "SE");
  const std::int32_t key = read_int32(r);
  std::vector<std::int32_t> yes_set = read_int_vector(r);
  // Lookups bisect the set.
  for (std::size_t i = 1; i < yes_set.size(); ++i)
    if (yes_set[i - 1] >= yes_set[i])
      malformed(r, fmt::format("split yes-set is not strictly ascending ({} before {})", yes_set[i - 1], yes_set[i]));
  expect_token(r, "{");
  std::optional<EventMap> yes = read_node(r, depth + 1);
  // Unlike table children, both branches of a split must be real nodes, because EventMap::split
  // takes them by value.
  if (!yes) malformed(r, "split node with a NULL yes-child");
  std::optional<EventMap> no = read_node(r, depth + 1);
  if (!no) malformed(r, "split node with a NULL no-child");
  expect_token(r, "}");
  return EventMap::split(key, std::move(yes_set), std::move(*yes), std::move(*no));
}

// Recursion is bounded by kMaxEventMapDepth levels.
std::optional<EventMap> read_node(KaldiReader& r, std::size_t depth) {
  // The node's start position is kept so that depth and unknown-node errors point at the node, not
  // wherever the failing read stopped.
  const std::size_t start = r.pos;
  const auto first = r.peek_non_space();
  // Depth is checked only when a node letter is present, so bad bytes at any depth still get the
  // clearer unknown-node error. At depth kMaxEventMapDepth+1, a 'C' throws here.
  if (first && (*first == 'C' || *first == 'N' || *first == 'T' || *first == 'S') && depth > kMaxEventMapDepth)
    throw_kaldi(
        KaldiReadError::malformed(start, fmt::format("event map nested deeper than {} levels", kMaxEventMapDepth)));
  // End of input becomes 0, which falls to the default branch, and found_byte prints it as None.
  switch (first.value_or(0)) {
    case 'C': {
      expect_token(r, "CE");
      return EventMap::constant(static_cast<std::uint32_t>(read_int32(r)));
    }
    case 'N':
      expect_token(r, "NULL");
      // NULL is returned as nothing, and each caller decides whether a missing child is allowed.
      return std::nullopt;
    case 'T':
      return read_table(r, depth);
    case 'S':
      return read_split(r, depth);
    default:
      throw_kaldi(KaldiReadError::malformed(
          start, fmt::format("expected an event-map node (N/C/T/S), found {}", found_byte(first))));
  }
}

// num_states is the state count k of the enclosing topology entry, used to bound transition
// destinations.
HmmState read_state(KaldiReader& r, bool chain_style, std::size_t num_states) {
  HmmState state;
  state.pdf_class = read_int32(r);
  // In chain style, the second pdf class is read and must equal the first, so only one class is
  // ever stored per state.
  if (chain_style && read_int32(r) != state.pdf_class)
    malformed(r, "chain-style topology (forward != self-loop pdf-class) is not supported");
  // Expanding a phone's HMM visits every pdf class below the largest.
  if (state.pdf_class < -1 || state.pdf_class >= kMaxPdfClasses)
    malformed(r, fmt::format("pdf class {} is outside -1..{}", state.pdf_class, kMaxPdfClasses - 1));
  // A zero or negative count reserves nothing and reads no transitions.
  const std::int32_t t = read_int32(r);
  if (t > 0)
    state.transitions.reserve(capped_reserve(r, static_cast<std::uint64_t>(t), 10, sizeof(state.transitions[0])));
  for (std::int32_t i = 0; i < t; ++i) {
    const std::int32_t d = read_int32(r);
    // For an entry with 3 states, destinations 0, 1 and 2 are accepted and 3 is refused.
    if (d < 0 || static_cast<std::size_t>(d) >= num_states)
      malformed(r, fmt::format("transition to state {}, but the entry has {} states", d, num_states));
    const float p = read_float(r);
    if (!std::isfinite(p))
      malformed(r, fmt::format("transition probability {} to state {}, but probabilities must be finite",
                               base::text::number_text(p), d));
    state.transitions.emplace_back(static_cast<std::size_t>(d), p);
  }
  return state;
}

// The first weight, mean term or inverse variance of `g` that is NaN or infinite.
std::optional<std::string> non_finite_parameter(const DiagGmm& g) {
  // The dimension is appended only for matrix values, since weights have one value per component.
  const auto bad = [](std::string_view what, float v, std::size_t k, std::optional<std::size_t> d) {
    return fmt::format("GMM {} {} at component {}{}, but GMM parameters must be finite", what,
                       base::text::number_text(v), k, d ? fmt::format(", dimension {}", *d) : "");
  };
  // The scan goes component by component: the weight first, then each dimension's mean term and
  // inverse variance, and the first bad value is reported. It relies on read_diag_gmm having
  // matched the shapes of the two matrices.
  for (std::size_t k = 0; k < g.weights.size(); ++k) {
    if (!std::isfinite(g.weights[k])) return bad("weight", g.weights[k], k, std::nullopt);
    for (std::size_t d = 0; d < g.means_invvars.cols(); ++d) {
      if (!std::isfinite(g.means_invvars(k, d))) return bad("mean term", g.means_invvars(k, d), k, d);
      if (!std::isfinite(g.inv_vars(k, d))) return bad("inverse variance", g.inv_vars(k, d), k, d);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<EventMap> read_event_map(KaldiReader& r, std::size_t depth) { return read_node(r, depth); }

ContextDependency read_context_dependency(KaldiReader& r) {
  expect_token(r, "ContextDependency");
  const std::int32_t n = read_int32(r);
  const std::int32_t p = read_int32(r);
  // A ToLength map, when present, is read to advance the cursor and then dropped; only the ToPdf
  // map is kept.
  std::string t = read_token(r);
  if (t == "ToLength") {
    read_event_map(r);
    t = read_token(r);
  }
  if (t != "ToPdf") malformed(r, fmt::format("expected ToPdf, got {}", t));
  std::optional<EventMap> tree = read_event_map(r);
  if (!tree) malformed(r, "tree has a NULL root");
  expect_token(r, "EndContextDependency");
  // Checked only after the whole object is read, so the error offset lies past
  // EndContextDependency. N=3 with P=1 passes, N=1 with P=1 is refused, and a negative P only
  // needs N of at least 1.
  if (n <= std::max(p, 0))
    malformed(r, fmt::format("central position {} lies outside the context window of width {}", p, n));
  return ContextDependency(n, p, std::move(*tree));
}

KaldiTransitionModel read_transition_model(KaldiReader& r) {
  expect_token(r, "<TransitionModel>");
  expect_token(r, "<Topology>");
  const std::vector<std::int32_t> phones = read_int_vector(r);
  const std::vector<std::int32_t> phone_to_entry = read_int_vector(r);
  // A count of -1 marks chain style, and the real entry count follows it.
  std::int32_t n = read_int32(r);
  const bool chain_style = n == -1;
  if (chain_style) n = read_int32(r);
  if (n < 0) malformed(r, fmt::format("negative topology entry count {}", n));

  Topology topology;
  topology.entries.reserve(capped_reserve(r, static_cast<std::uint64_t>(n), 5, sizeof(TopologyEntry)));
  for (std::int32_t e = 0; e < n; ++e) {
    const std::int32_t k = read_int32(r);
    TopologyEntry entry;
    if (k > 0) entry.states.reserve(capped_reserve(r, static_cast<std::uint64_t>(k), 10, sizeof(HmmState)));
    for (std::int32_t j = 0; j < k; ++j)
      entry.states.push_back(read_state(r, chain_style, static_cast<std::size_t>(k)));
    topology.entries.push_back(std::move(entry));
  }
  expect_token(r, "</Topology>");

  // Checks run in order: the phone is in range of phone_to_entry, it has an entry, and the entry
  // exists; then the phone must be above the one before it. Because the phones come in ascending
  // order, each entry's phone list is also built in ascending order.
  for (std::size_t i = 0; i < phones.size(); ++i) {
    const std::int32_t p = phones[i];
    if (p < 0 || static_cast<std::size_t>(p) >= phone_to_entry.size() ||
        phone_to_entry[static_cast<std::size_t>(p)] < 0)
      malformed(r, fmt::format("phone {} has no topology entry", p));
    const std::int32_t e = phone_to_entry[static_cast<std::size_t>(p)];
    if (e >= n) malformed(r, fmt::format("phone {} maps to entry {}, out of range", p, e));
    // Each entry's phones are bisected by lookups.
    if (i > 0 && phones[i - 1] >= p)
      malformed(r, fmt::format("the topology's phones are not strictly ascending ({} before {})", phones[i - 1], p));
    topology.entries[static_cast<std::size_t>(e)].phones.push_back(static_cast<std::uint32_t>(p));
  }

  KaldiTransitionModel out;
  out.topology = std::move(topology);
  const std::string open = read_token(r);
  if (open != "<Triples>" && open != "<Tuples>")
    malformed(r, fmt::format("expected <Tuples> or <Triples>, got {}", open));
  // Tuples carry four ints. Triples carry three, and their self-loop pdf copies the forward pdf,
  // so both forms load the same Tuple shape.
  const bool four = open == "<Tuples>";
  const std::int32_t c = read_int32(r);
  if (c < 0) malformed(r, fmt::format("negative tuple count {}", c));
  out.tuples.reserve(capped_reserve(r, static_cast<std::uint64_t>(c), four ? 20 : 15, sizeof(Tuple)));
  for (std::int32_t i = 0; i < c; ++i) {
    Tuple t;
    t.phone = static_cast<std::uint32_t>(read_int32(r));
    const std::int32_t hmm_state = read_int32(r);
    // A negative HMM state is stored as state 0.
    t.hmm_state = hmm_state < 0 ? 0 : static_cast<std::size_t>(hmm_state);
    t.forward_pdf = static_cast<std::uint32_t>(read_int32(r));
    t.self_loop_pdf = four ? static_cast<std::uint32_t>(read_int32(r)) : t.forward_pdf;
    out.tuples.push_back(t);
  }
  const std::string close = read_token(r);
  if (close != "</Triples>" && close != "</Tuples>")
    malformed(r, fmt::format("expected </Tuples> or </Triples>, got {}", close));
  expect_token(r, "<LogProbs>");
  out.log_probs = read_vector(r);
  // The scan starts at 1 because transition id 0 is unused.
  for (std::size_t id = 1; id < out.log_probs.size(); ++id)
    if (!std::isfinite(out.log_probs[id]))
      malformed(r, fmt::format("log-probability {} of transition id {}, but log-probabilities must be finite",
                               base::text::number_text(out.log_probs[id]), id));
  expect_token(r, "</LogProbs>");
  expect_token(r, "</TransitionModel>");
  return out;
}

DiagGmm read_diag_gmm(KaldiReader& r) {
  const std::string open = read_token(r);
  if (open != "<DiagGMMBegin>" && open != "<DiagGMM>") malformed(r, fmt::format("expected <DiagGMM>, got {}", open));
  std::string t = read_token(r);
  // Stored constants are read only to move the cursor past them.
  if (t == "<GCONSTS>") {
    read_vector(r);
    t = read_token(r);
  }
  if (t != "<WEIGHTS>") malformed(r, fmt::format("expected <WEIGHTS>, got {}", t));
  std::vector<float> weights = read_vector(r);
  expect_token(r, "<MEANS_INVVARS>");
  KaldiMatrix means = read_matrix(r);
  expect_token(r, "<INV_VARS>");
  KaldiMatrix inv_vars = read_matrix(r);
  // Matching shapes let non_finite_parameter and the constant computation index both matrices by
  // the same (component, dimension) pairs. Each GMM also needs exactly one weight per component.
  if (means.rows != inv_vars.rows || means.cols != inv_vars.cols || weights.size() != means.rows)
    malformed(r, fmt::format("GMM shape mismatch: {} weights, means {}x{}, inv_vars {}x{}", weights.size(), means.rows,
                             means.cols, inv_vars.rows, inv_vars.cols));
  const std::string close = read_token(r);
  if (close != "<DiagGMMEnd>" && close != "</DiagGMM>") malformed(r, fmt::format("expected </DiagGMM>, got {}", close));

  DiagGmm g;
  const std::size_t nmix = weights.size();
  g.weights = std::move(weights);
  g.means_invvars = base::MatrixF(means.rows, means.cols, std::move(means.data));
  g.inv_vars = base::MatrixF(inv_vars.rows, inv_vars.cols, std::move(inv_vars.data));
  // The constants start as zeros so g is complete. Finite values are checked first, then
  // gconsts_problem, and only then does compute_gconsts overwrite the zeros.
  g.gconsts.assign(nmix, 0.0f);
  if (auto problem = non_finite_parameter(g)) malformed(r, *problem);
  // The stored constants are never used; ours are computed, and parameters they
  // cannot be computed from are refused here rather than stopping the import.
  if (auto problem = g.gconsts_problem()) malformed(r, *problem);
  g.compute_gconsts();
  return g;
}

AmDiagGmm read_am_diag_gmm(KaldiReader& r) {
  expect_token(r, "<DIMENSION>");
  const std::int32_t dim = read_int32(r);
  expect_token(r, "<NUMPDFS>");
  const std::int32_t n = read_int32(r);
  // At least one pdf is required. The same check also refuses negative counts before they are cast
  // for the reservation.
  if (n <= 0) malformed(r, fmt::format("bad pdf count {}", n));
  std::vector<DiagGmm> gmms;
  // The shortest GMM block is well over 60 bytes.
  gmms.reserve(capped_reserve(r, static_cast<std::uint64_t>(n), 60, sizeof(DiagGmm)));
  for (std::int32_t i = 0; i < n; ++i) {
    DiagGmm g = read_diag_gmm(r);
    const std::size_t d = g.means_invvars.cols();
    // A negative header dimension fails for every GMM, and a mismatch is found after that GMM is
    // fully read.
    if (dim < 0 || d != static_cast<std::size_t>(dim))
      malformed(r, fmt::format("pdf {} has dim {} but the model header says {}", i, d, dim));
    gmms.push_back(std::move(g));
  }
  return AmDiagGmm(std::move(gmms));
}

base::MatrixF read_matrix_file(std::string_view bytes) {
  // check_binary_header returns a reader positioned just past the binary header.
  KaldiReader r = check_binary_header(bytes);
  KaldiMatrix m = read_matrix(r);
  // Values are indexed row by row: with 13 columns, index 27 is row 2, column 1. All values are
  // checked before the matrix is built.
  for (std::size_t i = 0; i < m.data.size(); ++i)
    if (!std::isfinite(m.data[i]))
      malformed(r, fmt::format("value {} at row {}, column {}, but matrix values must be finite",
                               base::text::number_text(m.data[i]), i / m.cols, i % m.cols));
  return base::MatrixF(m.rows, m.cols, std::move(m.data));
}

}  // namespace lumra::model
