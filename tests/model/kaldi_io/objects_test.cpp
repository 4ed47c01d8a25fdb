/*
 * Tests the readers of Kaldi binary trees, transition models, diagonal-GMM models and matrix files
 * against bytes built with KaldiWriter. Valid input is read back and compared with the in-memory
 * model that produced it, for several writer variants. Invalid input goes through attempt, which
 * turns the thrown error into a KaldiReadError debug string, so each case checks both the message
 * and the byte offset where reading stopped. Most expected offsets come from the writer's size
 * taken just before take(). Separate tests bound nesting depth and counts far larger than the
 * data.
 */
#include "model/kaldi_io/objects.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/kaldi_io/kaldi_writer.h"
#include "model/model_file/bundle.h"
#include "model/model_file/model_file_fixture.h"

namespace lumra::test {
namespace {

using namespace lumra::kaldi;
using namespace lumra::model;

// The KaldiReadError debug form of a failed read, or "ok".
std::string attempt(const std::function<void(KaldiReader&)>& read, const std::string& data) {
  // The header check is inside the try, so a bad header is reported like any other read failure; a
  // root of another type is prefixed with "other: " so it cannot pass for a debug form.
  try {
    KaldiReader r = check_binary_header(data);
    read(r);
    return "ok";
  } catch (const base::Error& e) {
    const auto* k = e.root_as<KaldiReadError>();
    return k ? k->debug() : std::string("other: ") + e.what();
  }
}

// Wraps each reader to fit attempt's callback and discards what it returns.
const auto kTree = [](KaldiReader& r) { read_context_dependency(r); };
const auto kTransitions = [](KaldiReader& r) { read_transition_model(r); };
const auto kModel = [](KaldiReader& r) { read_am_diag_gmm(r); };

// The offset is the reader's position when it detected the fault, often the end of the written
// data.
std::string malformed(std::size_t offset, const std::string& msg) {
  return KaldiReadError::malformed(offset, msg).debug();
}

ModelBundle sample() { return make_sample_bundle({.num_base_phones = 2, .num_pdfs = 30, .num_ceps = 4}); }

TEST(KaldiObjects, RoundTripOfEveryWriterVariant) {
  const ModelBundle b = sample();
  const std::vector<KaldiWriteOptions> variants = {
      {},
      {.doubles = true},
      {.four_tuples = false, .gconsts = false},
      {.old_gmm_tokens = true, .to_length = true},
      {.chain_style = true},
  };
  // Each variant is written, read back and compared with the bundle; extra bytes follow every
  // object so that reading must stop at the object's end.
  for (std::size_t v = 0; v < variants.size(); ++v) {
    const KaldiWriteOptions& o = variants[v];
    // Bytes after each object are never looked at.
    const std::string tree = tree_member(b.context_dependency, o) + "trailing";
    KaldiReader rt = check_binary_header(tree);
    EXPECT_TRUE(read_context_dependency(rt) == b.context_dependency) << v;

    const std::string mdl = mdl_member(b.transition_model, b.am, o) + "\n<More>";
    KaldiReader rm = check_binary_header(mdl);
    // The transition model and the GMMs come from one reader in sequence, so the first read must
    // stop exactly where the acoustic model begins.
    const KaldiTransitionModel tm = read_transition_model(rm);
    EXPECT_TRUE(tm.topology == b.topology) << v;
    EXPECT_EQ(tm.tuples, b.transition_model.tuples()) << v;
    EXPECT_EQ(tm.log_probs, b.transition_model.log_probs()) << v;
    const AmDiagGmm am = read_am_diag_gmm(rm);
    EXPECT_TRUE(am == b.am) << v;  // gconsts recomputed to the same values

    // The matrix reads back equal in either float width, and the appended "x" checks trailing data
    // for matrix files as well.
    EXPECT_TRUE(read_matrix_file(matrix_member(b.am.get_pdf(0).inv_vars, o) + "x") == b.am.get_pdf(0).inv_vars);
  }
}

TEST(KaldiObjects, TreeForms) {
  // Writes the header, width n and central position p, then whatever the body adds.
  auto tree = [](std::int32_t n, std::int32_t p, const std::function<void(KaldiWriter&)>& body) {
    KaldiWriter w;
    w.header().token("ContextDependency").int32(n).int32(p);
    body(w);
    return w.take();
  };
  // A table with absent children, a split, "ToLength" with a NULL map, and a
  // central position of -1 read as 0.
  const std::string ok = tree(1, -1, [](KaldiWriter& w) {
    // ToLength with a NULL map is read and dropped. The table on key 0 then gets a NULL child, a
    // constant and a split on key -1.
    w.token("ToLength").token("NULL").token("ToPdf");
    w.token("TE").int32(0).uint32(3).token("(").token("NULL").token("CE").int32(0);
    w.token("SE").int32(-1).int_vector(std::vector<std::int32_t>{1, 2}).token("{").token("CE").int32(1);
    w.token("CE").int32(2).token("}").token(")").token("EndContextDependency");
  });
  KaldiReader r = check_binary_header(ok);
  const ContextDependency ctx = read_context_dependency(r);
  EXPECT_EQ(ctx.central_position(), 0u);
  EXPECT_EQ(ctx.context_width(), 1u);
  const auto& table = std::get<EventMap::Table>(ctx.to_pdf().node());
  ASSERT_EQ(table.children.size(), 3u);
  EXPECT_FALSE(table.children[0].has_value());
  // Value 2 at key 0 picks the third child, the split; value 2 at key -1 is in its yes-set {1, 2},
  // so the answer is the yes-child's 1.
  EXPECT_EQ(ctx.to_pdf().map({{-1, 2}, {0, 2}}), std::optional<std::uint32_t>(1));
  // The constant keeps its 32 bits as the unsigned answer.
  const std::string negative =
      tree(1, 0, [](KaldiWriter& w) { w.token("ToPdf").token("CE").int32(-1).token("EndContextDependency"); });
  KaldiReader rn = check_binary_header(negative);
  // -1 stored as a constant is not rejected; it comes back as the unsigned answer 0xFFFFFFFF.
  EXPECT_EQ(read_context_dependency(rn).to_pdf(), EventMap::constant(0xFFFFFFFFu));
}

TEST(KaldiObjects, TreeErrors) {
  struct Case {
    const char* name;
    std::function<void(KaldiWriter&)> body;          // after "ContextDependency" 3 1
    std::function<std::string(std::size_t)> expect;  // given the size written
  };
  // Expectation for a fault found only after all written bytes are consumed: a Malformed error at
  // the final size.
  auto at_end = [](std::string msg) { return [msg](std::size_t size) { return malformed(size, msg); }; };
  // Node-byte faults point at the byte itself. For " X" the space is skipped and the offset is
  // size-2. A bad "Cx" token is reported at its start, 3 bytes back counting its space. "End" is
  // likewise reported 4 bytes back.
  const std::vector<Case> cases = {
      {"second ToLength", [](KaldiWriter& w) { w.token("ToLength").token("CE").int32(0).token("ToLength"); },
       at_end("expected ToPdf, got ToLength")},
      {"NULL root", [](KaldiWriter& w) { w.token("ToPdf").token("NULL"); }, at_end("tree has a NULL root")},
      {"NULL yes-child",
       [](KaldiWriter& w) {
         w.token("ToPdf").token("SE").int32(0).int_vector(std::vector<int>{1}).token("{").token("NULL");
       },
       at_end("split node with a NULL yes-child")},
      {"NULL no-child",
       [](KaldiWriter& w) {
         w.token("ToPdf")
             .token("SE")
             .int32(0)
             .int_vector(std::vector<int>{1})
             .token("{")
             .token("CE")
             .int32(0)
             .token("NULL");
       },
       at_end("split node with a NULL no-child")},
      {"unsorted yes-set",
       [](KaldiWriter& w) {
         w.token("ToPdf").token("SE").int32(0).int_vector(std::vector<int>{3, 1});
       },
       at_end("split yes-set is not strictly ascending (3 before 1)")},
      {"repeated yes-set value",
       [](KaldiWriter& w) {
         w.token("ToPdf").token("SE").int32(0).int_vector(std::vector<int>{1, 2, 2});
       },
       at_end("split yes-set is not strictly ascending (2 before 2)")},
      {"unknown node byte", [](KaldiWriter& w) { w.token("ToPdf").raw(" X"); },
       [](std::size_t size) { return malformed(size - 2, "expected an event-map node (N/C/T/S), found Some('X')"); }},
      {"quote as node byte", [](KaldiWriter& w) { w.token("ToPdf").raw("'"); },
       [](std::size_t size) { return malformed(size - 1, "expected an event-map node (N/C/T/S), found Some('\\'')"); }},
      {"no node at the end", [](KaldiWriter& w) { w.token("ToPdf").raw("\n"); },
       [](std::size_t size) { return malformed(size - 1, "expected an event-map node (N/C/T/S), found None"); }},
      {"Cx", [](KaldiWriter& w) { w.token("ToPdf").token("Cx"); },
       [](std::size_t size) { return KaldiReadError::bad_token(size - 3, "CE", "Cx").debug(); }},
      {"missing end token", [](KaldiWriter& w) { w.token("ToPdf").token("CE").int32(0).token("End"); },
       [](std::size_t size) { return KaldiReadError::bad_token(size - 4, "EndContextDependency", "End").debug(); }},
  };
  // Width 3 with position 1 is a valid start, so only the body can fail; the size is read before
  // take() moves the bytes out.
  for (const Case& c : cases) {
    KaldiWriter w;
    w.header().token("ContextDependency").int32(3).int32(1);
    c.body(w);
    const std::size_t size = w.bytes().size();
    EXPECT_EQ(attempt(kTree, w.take()), c.expect(size)) << c.name;
  }
  // A central position outside the window is refused before a tree is built.
  for (auto [n, p] : {std::pair{3, 3}, std::pair{0, -1}, std::pair{-2, 0}}) {
    KaldiWriter w;
    w.header().token("ContextDependency").int32(n).int32(p).token("ToPdf").token("CE").int32(0);
    w.token("EndContextDependency");
    const std::size_t size = w.bytes().size();
    EXPECT_EQ(attempt(kTree, w.take()),
              malformed(size, fmt::format("central position {} lies outside the context window of width {}", p, n)));
  }
}

// A chain of `depth` nested tables, each with one child, around a constant.
std::string table_chain(std::size_t depth) {
  // depth counts the constant too: depth 1 is a lone CE, and depth d wraps it in d-1 single-child
  // tables on key 0.
  KaldiWriter w;
  w.header().token("ContextDependency").int32(1).int32(0).token("ToPdf");
  for (std::size_t i = 1; i < depth; ++i) w.token("TE").int32(0).uint32(1).token("(");
  w.token("CE").int32(0);
  for (std::size_t i = 1; i < depth; ++i) w.token(")");
  w.token("EndContextDependency");
  return w.take();
}

TEST(KaldiObjects, TreeDepthIsBounded) {
  // Exactly kMaxEventMapDepth levels is accepted; one more fails at the innermost constant, where
  // the limit is crossed.
  EXPECT_EQ(attempt(kTree, table_chain(kMaxEventMapDepth)), "ok");
  const std::string deeper = table_chain(kMaxEventMapDepth + 1);
  const std::size_t at = deeper.find("CE");  // the node at level 1001
  EXPECT_EQ(attempt(kTree, deeper), malformed(at, "event map nested deeper than 1000 levels"));
  // Far deeper input fails the same way, without exhausting the stack.
  EXPECT_NE(attempt(kTree, table_chain(300000)).find("nested deeper than 1000"), std::string::npos);
}

// Topology fixtures: phones {1, 2}, one entry (or as given) of two states.
struct TopoSpec {
  std::vector<std::int32_t> phones{1, 2};
  // Indexed by phone id; slot 0 is -1 because phone 0 is not in the list.
  std::vector<std::int32_t> phone_to_entry{-1, 0, 0};
  std::int32_t entries = 1;
  bool chain = false;
  std::int32_t self_loop_class = 0;  // chain style only
  // Target of the first state's second transition; each entry has two states, so only 0 and 1 are
  // in range.
  std::int32_t dest = 1;
  std::int32_t pdf_class = 0;
};

// Each entry written has an emitting state with transitions to 0 and to dest, each 0.5, then a
// final state with class -1 and no transitions. after, if set, writes what follows the topology.
std::string topo_member(const TopoSpec& s, const std::function<void(KaldiWriter&)>& after = {}) {
  KaldiWriter w;
  w.header().token("<TransitionModel>").token("<Topology>").int_vector(s.phones).int_vector(s.phone_to_entry);
  if (s.chain) w.int32(-1);
  w.int32(s.entries);
  for (std::int32_t e = 0; e < s.entries; ++e) {
    w.int32(2);
    w.int32(s.pdf_class);
    if (s.chain) w.int32(s.self_loop_class);
    w.int32(2).int32(0).float32(0.5f).int32(s.dest).float32(0.5f);
    w.int32(-1);
    if (s.chain) w.int32(-1);
    w.int32(0);
  }
  w.token("</Topology>");
  if (after) after(w);
  return w.take();
}

// Each tuple is phone, HMM state, forward pdf and self-loop pdf. The five log-probabilities are
// the unused entry 0 plus two transitions for each of the two emitting-state tuples.
void tuples_tail(KaldiWriter& w) {
  w.token("<Tuples>").int32(2);
  w.int32(1).int32(-3).int32(0).int32(0);
  w.int32(2).int32(0).int32(1).int32(1);
  w.token("</Triples>").token("<LogProbs>").vector(std::vector<float>{0, -0.5f, -0.7f, -0.5f, -0.7f});
  w.token("</LogProbs>").token("</TransitionModel>");
}

TEST(KaldiObjects, TransitionModelForms) {
  // "<Tuples>" closed by "</Triples>", a negative HMM state read as 0, an entry
  // that no phone maps to kept without phones.
  const std::string data = topo_member({.phone_to_entry = {-1, 1, 1}, .entries = 2}, tuples_tail);
  KaldiReader r = check_binary_header(data);
  const KaldiTransitionModel tm = read_transition_model(r);
  ASSERT_EQ(tm.topology.entries.size(), 2u);
  EXPECT_TRUE(tm.topology.entries[0].phones.empty());
  EXPECT_EQ(tm.topology.entries[1].phones, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(tm.tuples[0], (Tuple{1, 0, 0, 0}));
  EXPECT_EQ(tm.tuples[1], (Tuple{2, 0, 1, 1}));
  EXPECT_EQ(tm.log_probs.size(), 5u);
  // Chain style with equal classes reads like the ordinary layout.
  const std::string plain = topo_member({}, tuples_tail);
  const std::string chain = topo_member({.chain = true}, tuples_tail);
  KaldiReader rp = check_binary_header(plain), rc = check_binary_header(chain);
  EXPECT_TRUE(read_transition_model(rc) == read_transition_model(rp));
}

TEST(KaldiObjects, TransitionModelErrors) {
  struct Case {
    const char* name;
    TopoSpec spec;
    std::function<void(KaldiWriter&)> after;
    std::string msg;
  };
  // Writes only the opening token unless it names tuples, and stops after a negative count, so
  // each case ends right where its fault shows.
  auto tail_with = [](std::string open, std::int32_t count, std::string close) {
    return [=](KaldiWriter& w) {
      w.token(open);
      if (open != "<Tuples>" && open != "<Triples>") return;
      w.int32(count);
      if (count < 0) return;
      w.int32(1).int32(0).int32(0);
      w.token(close);
    };
  };
  const std::vector<Case> cases = {
      {"chain style with unequal classes",
       {.chain = true, .self_loop_class = 1},
       {},
       "chain-style topology (forward != self-loop pdf-class) is not supported"},
      {"phone without entry", {.phone_to_entry = {-1, 0, -1}}, {}, "phone 2 has no topology entry"},
      {"phone beyond the map", {.phone_to_entry = {-1, 0}}, {}, "phone 2 has no topology entry"},
      {"negative phone", {.phones = {-4}}, {}, "phone -4 has no topology entry"},
      {"entry out of range", {.phone_to_entry = {-1, 0, 5}}, {}, "phone 2 maps to entry 5, out of range"},
      {"phones out of order", {.phones = {2, 1}}, {}, "the topology's phones are not strictly ascending (2 before 1)"},
      {"repeated phone", {.phones = {1, 1}}, {}, "the topology's phones are not strictly ascending (1 before 1)"},
      {"destination below 0", {.dest = -1}, {}, "transition to state -1, but the entry has 2 states"},
      {"destination past the entry", {.dest = 2}, {}, "transition to state 2, but the entry has 2 states"},
      {"pdf class too large", {.pdf_class = kMaxPdfClasses}, {}, "pdf class 1000 is outside -1..999"},
      {"pdf class below -1", {.pdf_class = -2}, {}, "pdf class -2 is outside -1..999"},
      {"negative entry count", {.entries = -5}, {}, "negative topology entry count -5"},
      {"other tuple token", {}, tail_with("<Foo>", 0, ""), "expected <Tuples> or <Triples>, got <Foo>"},
      {"negative tuple count", {}, tail_with("<Triples>", -1, ""), "negative tuple count -1"},
      {"other closing token", {}, tail_with("<Triples>", 1, "</Foo>"), "expected </Tuples> or </Triples>, got </Foo>"},
  };
  for (const Case& c : cases) {
    const std::string data = topo_member(c.spec, c.after);
    const std::string got = attempt(kTransitions, data);
    // Each fault is found just after the value or token that shows it.
    const std::string prefix = "Malformed { offset: ";
    ASSERT_EQ(got.rfind(prefix, 0), 0u) << c.name << ": " << got;
    EXPECT_NE(got.find("msg: \"" + c.msg + "\""), std::string::npos) << c.name << ": " << got;
  }
  // Exact offsets of two of them: the destination right after its integer, the
  // missing entry after "</Topology>".
  const std::string dest = topo_member({.dest = 7});
  // Finds the integer 7 as the writer encodes it, a size byte then four value bytes, and expects
  // the fault just past those five bytes.
  const std::size_t at = dest.find(std::string("\x04\x07\0\0\0", 5)) + 5;
  EXPECT_EQ(attempt(kTransitions, dest), malformed(at, "transition to state 7, but the entry has 2 states"));
  const std::string missing = topo_member({.phone_to_entry = {-1, 0, -1}});
  // A phone without an entry can only be found once the whole topology is read, so the offset is
  // the end of the data.
  EXPECT_EQ(attempt(kTransitions, missing), malformed(missing.size(), "phone 2 has no topology entry"));
}

// One GMM block of `nmix` components and `dim` columns with the given weight
// and inverse variance.
void gmm_block(KaldiWriter& w, std::size_t weights, std::size_t rows, std::size_t dim, float weight = 0.5f,
               float inv_var = 1.0f, float mean = 0.0f) {
  // Opens with the old token and leaves the closing token to the caller; weight count and row
  // count are separate parameters so a mismatch between them can be written.
  w.token("<DiagGMMBegin>").token("<WEIGHTS>").vector(std::vector<float>(weights, weight));
  w.token("<MEANS_INVVARS>").matrix(rows, dim, std::vector<float>(rows * dim, mean));
  w.token("<INV_VARS>").matrix(rows, dim, std::vector<float>(rows * dim, inv_var));
}

TEST(KaldiObjects, GmmFormsAndErrors) {
  // Returns the writer rather than its bytes, so a caller can record the size before taking them.
  auto model = [](std::int32_t dim, std::int32_t n, const std::function<void(KaldiWriter&)>& gmms) {
    KaldiWriter w;
    w.header().token("<DIMENSION>").int32(dim).token("<NUMPDFS>").int32(n);
    gmms(w);
    return w;
  };
  {
    // "<DiagGMMBegin>" closed by "</DiagGMM>"; the same GMM with or without stored constants.
    KaldiWriter w = model(2, 2, [](KaldiWriter& g) {
      gmm_block(g, 1, 1, 2);
      g.token("</DiagGMM>");
      g.token("<DiagGMM>").token("<GCONSTS>").vector(std::vector<float>{123.0f});
      g.token("<WEIGHTS>")
          .vector(std::vector<float>{0.5f})
          .token("<MEANS_INVVARS>")
          .matrix(1, 2, std::vector<float>(2, 0));
      g.token("<INV_VARS>").matrix(1, 2, std::vector<float>(2, 1)).token("<DiagGMMEnd>");
    });
    KaldiReader r = check_binary_header(w.bytes());
    const AmDiagGmm am = read_am_diag_gmm(r);
    ASSERT_EQ(am.num_pdfs(), 2u);
    EXPECT_TRUE(am.get_pdf(0) == am.get_pdf(1));
    // With zero means and unit inverse variances in 2 dimensions, the constant is log(weight)
    // minus half of log 2π per dimension. The stored 123 is not kept, which is why the two pdfs
    // compare equal.
    EXPECT_FLOAT_EQ(am.get_pdf(0).gconsts[0], std::log(0.5f) - 2 * 0.9189385332046728f);
  }
  struct Case {
    const char* name;
    std::int32_t dim, n;
    std::function<void(KaldiWriter&)> gmms;
    std::string msg;
  };
  // Every case expects its fault at the end of the written data, including the NaN and variance
  // faults found only after the whole GMM is read.
  const std::vector<Case> cases = {
      {"no pdfs", 39, 0, [](KaldiWriter&) {}, "bad pdf count 0"},
      {"dimension differs", 39, 1, [](KaldiWriter& g) { gmm_block(g, 2, 2, 40), g.token("</DiagGMM>"); },
       "pdf 0 has dim 40 but the model header says 39"},
      {"shape mismatch", 39, 1, [](KaldiWriter& g) { gmm_block(g, 3, 4, 39); },
       "GMM shape mismatch: 3 weights, means 4x39, inv_vars 4x39"},
      {"other opening token", 2, 1, [](KaldiWriter& g) { g.token("<Gmm>"); }, "expected <DiagGMM>, got <Gmm>"},
      {"no weights", 2, 1, [](KaldiWriter& g) { g.token("<DiagGMM>").token("<MEANS_INVVARS>"); },
       "expected <WEIGHTS>, got <MEANS_INVVARS>"},
      {"other closing token", 2, 1, [](KaldiWriter& g) { gmm_block(g, 1, 1, 2), g.token("<End>"); },
       "expected </DiagGMM>, got <End>"},
      {"negative weight", 2, 1, [](KaldiWriter& g) { gmm_block(g, 1, 1, 2, -0.5f), g.token("</DiagGMM>"); },
       "DiagGmm::compute_gconsts: negative weight at component 0"},
      {"NaN weight", 2, 1,
       [](KaldiWriter& g) { gmm_block(g, 1, 1, 2, std::numeric_limits<float>::quiet_NaN()), g.token("</DiagGMM>"); },
       "GMM weight NaN at component 0, but GMM parameters must be finite"},
      {"zero variance and mean", 2, 1, [](KaldiWriter& g) { gmm_block(g, 1, 1, 2, 0.5f, 0.0f), g.token("</DiagGMM>"); },
       "DiagGmm::compute_gconsts: NaN at component 0"},
      {"negative inverse variance", 2, 1,
       [](KaldiWriter& g) { gmm_block(g, 1, 1, 2, 0.5f, -1.0f), g.token("</DiagGMM>"); },
       "DiagGmm::compute_gconsts: NaN at component 0"},
  };
  for (const Case& c : cases) {
    KaldiWriter w = model(c.dim, c.n, c.gmms);
    const std::size_t size = w.bytes().size();
    EXPECT_EQ(attempt(kModel, w.take()), malformed(size, c.msg)) << c.name;
  }
  // A zero weight is a legitimate bad component, not an error.
  KaldiWriter w = model(2, 1, [](KaldiWriter& g) { gmm_block(g, 1, 1, 2, 0.0f), g.token("</DiagGMM>"); });
  EXPECT_EQ(attempt(kModel, w.take()), "ok");
}

TEST(KaldiObjects, MatrixFile) {
  KaldiWriter w;
  // Bytes after the matrix are ignored.
  w.header().matrix(2, 1, std::vector<float>{1.0f, 2.0f}).raw("rest");
  const base::MatrixF m = read_matrix_file(w.bytes());
  EXPECT_EQ(m.rows(), 2u);
  EXPECT_EQ(m.cols(), 1u);
  EXPECT_EQ(m(1, 0), 2.0f);
  // With an empty callback only the header is checked, and its failure reports the first two bytes
  // found.
  EXPECT_EQ(attempt([](KaldiReader&) {}, "<T"), "NotBinary { found: [3c, 54] }");
  try {
    // read_matrix_file checks the header itself, and a leading space is not skipped.
    read_matrix_file(" FM \n");
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.root_as<KaldiReadError>()->debug(), "NotBinary { found: [20, 46] }");
  }
}

TEST(KaldiObjects, HugeCountsFailAtTheEndOfTheData) {
  // Counts far beyond the data reserve nothing for themselves and fail with Eof.
  KaldiWriter t;
  // A table claiming 0xFFFFFFFF children but holding one NULL fails with Malformed, not Eof,
  // because the reader wants another node byte and finds none.
  t.header().token("ContextDependency").int32(1).int32(0).token("ToPdf").token("TE").int32(0).uint32(0xFFFFFFFFu);
  t.token("(").token("NULL");
  EXPECT_EQ(attempt(kTree, t.bytes()), malformed(t.bytes().size(), "expected an event-map node (N/C/T/S), found None"));
  KaldiWriter e;
  e.header().token("<TransitionModel>").token("<Topology>").int_vector(std::vector<int>{1});
  // The entry count and the first entry's state count are both 0x7FFFFFFF, followed by a single
  // pdf class; reading must end in Eof.
  e.int_vector(std::vector<int>{0, 0}).int32(0x7FFFFFFF).int32(0x7FFFFFFF).int32(0);
  EXPECT_EQ(attempt(kTransitions, e.bytes()).rfind("Eof", 0), 0u);
  KaldiWriter g;
  // A pdf count of 0x7FFFFFFF with no GMM data after it.
  g.header().token("<DIMENSION>").int32(1).token("<NUMPDFS>").int32(0x7FFFFFFF);
  EXPECT_EQ(attempt(kModel, g.bytes()).rfind("Eof", 0), 0u);
}

}  // namespace
}  // namespace lumra::test
