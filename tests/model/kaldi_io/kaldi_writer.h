// A writer of Kaldi's binary object form for the tests: the exact mirror of the
// readers in kaldi_io/, with the variants they accept (doubles, "<Triples>",
// "<GCONSTS>", the old GMM tokens, "ToLength", chain-style topologies), so
// fixtures of every shape can be made from models built in memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/matrix.h"
#include "kaldi/gmm/am.h"
#include "kaldi/hmm/context.h"
#include "kaldi/hmm/topology.h"
#include "kaldi/hmm/transition.h"

namespace lumra::test {

using namespace lumra::kaldi;

// Builds Kaldi binary data in a growing string, and every method returns *this so calls chain in
// the order the bytes must appear. Scalars are a size byte followed by the value's bytes, which le
// copies straight from memory with no conversion.
class KaldiWriter {
 public:
  // The header is a NUL byte then 'B'; the explicit length 2 is needed because a plain literal
  // would stop at the NUL.
  KaldiWriter& header() { return raw(std::string_view("\0B", 2)); }
  KaldiWriter& raw(std::string_view b) {
    bytes_.append(b);
    return *this;
  }
  KaldiWriter& byte(std::uint8_t b) {
    bytes_.push_back(static_cast<char>(b));
    return *this;
  }
  // A token is its text plus one space, so "CE" takes three bytes; the tests rely on this when
  // computing error offsets.
  KaldiWriter& token(std::string_view t) { return raw(t).byte(' '); }
  KaldiWriter& int32(std::int32_t v) { return byte(4).le(v); }
  // Unsigned values differ from int32 only in the size byte written: 252 instead of 4.
  KaldiWriter& uint32(std::uint32_t v) { return byte(252).le(v); }
  KaldiWriter& float32(float v) { return byte(4).le(v); }
  KaldiWriter& float64(double v) { return byte(8).le(v); }
  // One size byte 4 covers the whole vector, then the count and the elements follow as bare 4-byte
  // values; {1, 2} takes 1 + 4 + 4 + 4 = 13 bytes.
  KaldiWriter& int_vector(std::span<const std::int32_t> v) {
    byte(4).le(static_cast<std::int32_t>(v.size()));
    for (auto x : v) le(x);
    return *this;
  }
  // FV or DV, then an int32 count, then the raw elements; with doubles each float is widened to 8
  // bytes, so the values still read back as the same floats.
  KaldiWriter& vector(std::span<const float> v, bool doubles = false) {
    token(doubles ? "DV" : "FV").int32(static_cast<std::int32_t>(v.size()));
    return elements(v, doubles);
  }
  // The number of elements written comes from v, not from rows and cols, so callers must pass
  // rows*cols values for a consistent matrix.
  KaldiWriter& matrix(std::size_t rows, std::size_t cols, std::span<const float> v, bool doubles = false) {
    token(doubles ? "DM" : "FM").int32(static_cast<std::int32_t>(rows)).int32(static_cast<std::int32_t>(cols));
    return elements(v, doubles);
  }
  KaldiWriter& matrix(const base::MatrixF& m, bool doubles = false) {
    return matrix(m.rows(), m.cols(), m.vec(), doubles);
  }

  const std::string& bytes() const { return bytes_; }
  // Moves the buffer out and leaves the writer's contents unspecified, so any size must be read
  // through bytes() before this call.
  std::string take() { return std::move(bytes_); }

  // Writes the value's bytes with no size byte; vector elements and the count inside int_vector
  // use it directly.
  template <class T>
  KaldiWriter& le(T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    bytes_.append(b, sizeof(T));
    return *this;
  }

 private:
  KaldiWriter& elements(std::span<const float> v, bool doubles) {
    for (float x : v) {
      if (doubles)
        le(static_cast<double>(x));
      else
        le(x);
    }
    return *this;
  }
  std::string bytes_;
};

struct KaldiWriteOptions {
  bool doubles = false;         // DV/DM and 8-byte floats
  bool four_tuples = true;      // "<Tuples>" (else "<Triples>", forward pdf = self-loop pdf)
  bool gconsts = true;          // write "<GCONSTS>"
  bool old_gmm_tokens = false;  // "<DiagGMMBegin>" / "<DiagGMMEnd>"
  bool to_length = false;       // a "ToLength" map before "ToPdf"
  bool chain_style = false;     // entry count -1, then n, self-loop pdf class after each forward one
};

// Writes the map recursively in prefix form. An absent node is NULL. A Constant is CE plus its
// answer cast to int32, so 0xFFFFFFFF is written as -1. A Table is TE, the key, an unsigned child
// count and the children in parentheses. A Split is SE, the key, the yes-set, then the yes and no
// children in braces.
inline void write_event_map(KaldiWriter& w, const EventMap* map) {
  if (!map) {
    w.token("NULL");
    return;
  }
  if (const auto* c = std::get_if<EventMap::Constant>(&map->node())) {
    w.token("CE").int32(static_cast<std::int32_t>(c->answer));
  } else if (const auto* t = std::get_if<EventMap::Table>(&map->node())) {
    w.token("TE").int32(t->key).uint32(static_cast<std::uint32_t>(t->children.size())).token("(");
    // Absent table children are written as NULL, which keeps the child count and each child's
    // position.
    for (const auto& child : t->children) write_event_map(w, child ? &*child : nullptr);
    w.token(")");
  } else {
    const auto& s = std::get<EventMap::Split>(map->node());
    w.token("SE").int32(s.key).int_vector(s.yes_set).token("{");
    write_event_map(w, s.yes.get());
    write_event_map(w, s.no.get());
    w.token("}");
  }
}

// Writes a whole tree: header, context width, central position, an optional ToLength map that is
// always the constant 3, then ToPdf and the end token.
inline std::string tree_member(const ContextDependency& ctx, const KaldiWriteOptions& o = {}) {
  KaldiWriter w;
  w.header().token("ContextDependency");
  w.int32(static_cast<std::int32_t>(ctx.context_width())).int32(static_cast<std::int32_t>(ctx.central_position()));
  if (o.to_length) {
    w.token("ToLength");
    const EventMap len = EventMap::constant(3);
    write_event_map(w, &len);
  }
  w.token("ToPdf");
  write_event_map(w, &ctx.to_pdf());
  w.token("EndContextDependency");
  return w.take();
}

inline void write_topology(KaldiWriter& w, const Topology& topology, const KaldiWriteOptions& o = {}) {
  std::vector<std::int32_t> phones;
  for (auto p : topology.phones()) phones.push_back(static_cast<std::int32_t>(p));
  // Indexed by phone id up to the largest phone, with -1 for ids no entry claims; back() is the
  // maximum only if phones() is ascending. Phones {1, 2} in entry 0 give {-1, 0, 0}.
  std::vector<std::int32_t> phone_to_entry(phones.empty() ? 0 : static_cast<std::size_t>(phones.back()) + 1, -1);
  // Entries are visited last to first, so a phone listed in two entries ends up mapped to the
  // lower index.
  for (std::size_t e = topology.entries.size(); e-- > 0;)
    for (auto p : topology.entries[e].phones) phone_to_entry[p] = static_cast<std::int32_t>(e);
  w.token("<Topology>").int_vector(phones).int_vector(phone_to_entry);
  // Chain style writes -1 where the entry count goes, then the real count, and repeats each
  // state's pdf class as its self-loop class.
  if (o.chain_style) w.int32(-1);
  w.int32(static_cast<std::int32_t>(topology.entries.size()));
  for (const auto& entry : topology.entries) {
    w.int32(static_cast<std::int32_t>(entry.states.size()));
    for (const auto& st : entry.states) {
      w.int32(st.pdf_class);
      if (o.chain_style) w.int32(st.pdf_class);
      w.int32(static_cast<std::int32_t>(st.transitions.size()));
      for (const auto& [dest, prob] : st.transitions) {
        w.int32(static_cast<std::int32_t>(dest));
        if (o.doubles)
          w.float64(prob);
        else
          w.float32(prob);
      }
    }
  }
  w.token("</Topology>");
}

// A transition model as Kaldi stores it: the topology, the tuples in the order
// given, and the log-probabilities of their transitions in that order (entry 0
// unused).
inline void write_transition_model(KaldiWriter& w, const Topology& topology, std::span<const Tuple> tuples,
                                   std::span<const float> log_probs, const KaldiWriteOptions& o = {}) {
  w.token("<TransitionModel>");
  write_topology(w, topology, o);
  w.token(o.four_tuples ? "<Tuples>" : "<Triples>").int32(static_cast<std::int32_t>(tuples.size()));
  for (const Tuple& t : tuples) {
    w.int32(static_cast<std::int32_t>(t.phone)).int32(static_cast<std::int32_t>(t.hmm_state));
    w.int32(static_cast<std::int32_t>(t.forward_pdf));
    if (o.four_tuples) w.int32(static_cast<std::int32_t>(t.self_loop_pdf));
  }
  w.token(o.four_tuples ? "</Tuples>" : "</Triples>");
  w.token("<LogProbs>").vector(log_probs, o.doubles).token("</LogProbs>").token("</TransitionModel>");
}

// The model's tuples in `order` (indices into its own order), with their
// log-probabilities moved along.
inline void write_transition_model(KaldiWriter& w, const TransitionModel& tm, const KaldiWriteOptions& o = {},
                                   std::vector<std::size_t> order = {}) {
  if (order.empty())
    for (std::size_t i = 0; i < tm.tuples().size(); ++i) order.push_back(i);
  std::vector<Tuple> tuples;
  // Index 0 is a placeholder, so the log-probability of transition id t sits at index t.
  std::vector<float> log_probs{0.0f};
  for (std::size_t i : order) {
    tuples.push_back(tm.tuples()[i]);
    // Tuple i is transition state i+1, and its ids run from state_to_id[s] up to the next state's
    // first id, so reordering tuples moves each block of log-probabilities with its tuple. If
    // state 1 starts at id 1 and state 2 at id 3, tuple 0 contributes ids 1 and 2.
    const auto s = static_cast<std::uint32_t>(i + 1);
    for (std::uint32_t id = tm.state_to_id()[s]; id < tm.state_to_id()[s + 1]; ++id)
      log_probs.push_back(tm.log_probs()[id]);
  }
  write_transition_model(w, tm.topology(), tuples, log_probs, o);
}

inline void write_diag_gmm(KaldiWriter& w, const DiagGmm& g, const KaldiWriteOptions& o = {}) {
  w.token(o.old_gmm_tokens ? "<DiagGMMBegin>" : "<DiagGMM>");
  // Constants are optional here; the round-trip test expects the reader to recompute them to the
  // same values.
  if (o.gconsts) w.token("<GCONSTS>").vector(g.gconsts, o.doubles);
  w.token("<WEIGHTS>").vector(g.weights, o.doubles);
  w.token("<MEANS_INVVARS>").matrix(g.means_invvars, o.doubles);
  w.token("<INV_VARS>").matrix(g.inv_vars, o.doubles);
  w.token(o.old_gmm_tokens ? "<DiagGMMEnd>" : "</DiagGMM>");
}

// Dimension and pdf count come first, then one GMM per pdf in the model's order.
inline void write_am(KaldiWriter& w, const AmDiagGmm& am, const KaldiWriteOptions& o = {}) {
  w.token("<DIMENSION>").int32(static_cast<std::int32_t>(am.dim()));
  w.token("<NUMPDFS>").int32(static_cast<std::int32_t>(am.num_pdfs()));
  for (const auto& g : am.densities()) write_diag_gmm(w, g, o);
}

// Header, transition model and acoustic model in one string; order is passed on to reorder the
// tuples.
inline std::string mdl_member(const TransitionModel& tm, const AmDiagGmm& am, const KaldiWriteOptions& o = {},
                              std::vector<std::size_t> order = {}) {
  KaldiWriter w;
  w.header();
  write_transition_model(w, tm, o, std::move(order));
  write_am(w, am, o);
  return w.take();
}

inline std::string matrix_member(const base::MatrixF& m, const KaldiWriteOptions& o = {}) {
  KaldiWriter w;
  w.header().matrix(m, o.doubles);
  return w.take();
}

}  // namespace lumra::test
