/*
 * Tests the model file format from end to end. They cover writing a bundle to disk or to bytes and
 * reading it back, the exact byte layout, lenient decoding, the error chain and kind for each
 * failure, and the consistency checks that run when encoding and when decoding. Helpers build raw
 * bytes (bytes, header, unchecked_bytes, encode_with), so a case can craft files the writer itself
 * would refuse. catch_error flattens a thrown base::Error into its message, chain and root kind so
 * they can be compared. Several tests patch bytes of a valid file in place with replace_once,
 * which first checks that the pattern occurs exactly once so a patch cannot land in an unrelated
 * field.
 */
#include "model/model_file/model_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "model/errors.h"
#include "model/model_file/codec.h"
#include "model/model_file/encoding.h"
#include "model/model_file/fields.h"
#include "model_file_fixture.h"
#include "support/temp_dir.h"

namespace lumra::test {

using namespace lumra::kaldi;
using namespace lumra::model;

namespace {

namespace fs = std::filesystem;

// Each int is narrowed to one char, so values 0..255 give the matching raw byte whatever the
// signedness of char.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

void write_raw(const fs::path& path, const std::string& data) {
  // Binary mode keeps the bytes unchanged, and opening truncates, so each call replaces any
  // earlier content of the file.
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string header(std::uint32_t version = ModelFile::VERSION) {
  std::string h = "LUMR";
  // The magic is followed by the version as four little-endian bytes: version 2 gives "LUMR" then
  // 2, 0, 0, 0.
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>(version >> (8 * i)));
  return h;
}

// The file bytes of `bundle` without the consistency check, as a damaged or
// hostile writer might produce them.
std::string unchecked_bytes(const ModelBundle& bundle) {
  codec::Writer w;
  encoding::put_bundle(w, bundle);
  // Goes straight to encoding::put_bundle, so the consistency check that ModelFile::to_bytes runs
  // is skipped, and only the current header is prefixed.
  return header() + w.take();
}

// The error `f` throws: its whole chain and its typed root.
struct Caught {
  std::string message;
  std::vector<std::string> chain;
  std::optional<ModelFileError::Kind> kind;
};
Caught catch_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Error& e) {
    // kind stays empty when root_as finds no ModelFileError at the root, so a test can tell a
    // typed failure from any other base::Error; exceptions of other types are not caught here.
    const auto* root = e.root_as<ModelFileError>();
    return {e.message(), e.chain(), root ? std::optional(root->kind()) : std::nullopt};
  }
  // A call that unexpectedly succeeds then shows up as "(no error)" in the failing comparison, not
  // as a crash.
  return {"(no error)", {}, std::nullopt};
}

// Replaces the only occurrence of `from` in `data` by `to`.
std::string replace_once(const std::string& data, const std::string& from, const std::string& to) {
  const auto at = data.find(from);
  EXPECT_NE(at, std::string::npos);
  // Searching again from at + 1 proves there is no second match, so the patch cannot hit other
  // bytes that happen to look the same.
  EXPECT_EQ(data.find(from, at + 1), std::string::npos) << "pattern is not unique";
  std::string out = data;
  out.replace(at, from.size(), to);
  return out;
}

template <class F>
std::string encode_with(F&& put) {
  codec::Writer w;
  // put gets a fresh Writer, so the result holds exactly the bytes of one encoder call, with no
  // file header.
  put(w);
  return w.take();
}

TEST(ModelFile, RoundTripsEveryPipeline) {
  TempDir dir;
  // The variants cover all four pipelines, with and without speaker adaptation and pronunciation
  // probabilities, plus one with a smaller inventory so that sizes differ from the default sample.
  const SampleOptions variants[] = {
      {.pipeline = Pipeline::Deltas},
      {.pipeline = Pipeline::Lda, .speaker_adapted = true, .pron_probs = true},
      {.pipeline = Pipeline::Spliced, .pron_probs = true},
      {.num_base_phones = 3, .num_pdfs = 90, .total_gauss = 300, .pipeline = Pipeline::Plain, .num_ceps = 5},
  };
  for (const auto& o : variants) {
    const ModelBundle bundle = make_sample_bundle(o);
    // Every variant overwrites the same path, so each read sees only the file written just before
    // it.
    const fs::path path = dir / "m.lumra";
    ModelFile::write(path, bundle);
    const ModelBundle back = ModelFile::read(path);
    EXPECT_TRUE(back == bundle);
    EXPECT_EQ(back.phones.symbols(), bundle.phones.symbols());
    // Each symbol must map to the same id, not merely appear in the same order.
    for (const auto& s : bundle.phones.symbols()) EXPECT_EQ(back.phones.find(s), bundle.phones.find(s));
    // Fresh versions, `am` drawn before the alignment model.
    EXPECT_NE(back.am.version(), bundle.am.version());
    if (back.alignment_model) {
      EXPECT_LT(back.am.version(), back.alignment_model->version());
    }
    EXPECT_EQ(back.speaker_adapted(), o.speaker_adapted);
    // The same bundle always gives the same bytes.
    EXPECT_EQ(ModelFile::to_bytes(back), ModelFile::to_bytes(bundle));
  }
}

TEST(ModelFile, KeepsAbsentTableSlotsAndFeatureDim) {
  const ModelBundle bundle = make_sample_bundle();
  // Decodes from memory; the second argument is the name that error messages show, as the "failed
  // to decode f" texts in later tests do.
  const ModelBundle back = ModelFile::from_bytes(ModelFile::to_bytes(bundle), "m");
  // The tree's root is a Table with one slot per phone. Slot 0, the <eps> phone, holds no subtree
  // and must come back as an empty optional, not as a default map.
  const auto& root = std::get<EventMap::Table>(back.context_dependency.to_pdf().node());
  ASSERT_EQ(root.children.size(), bundle.phones.size());
  EXPECT_FALSE(root.children[0].has_value());
  EXPECT_TRUE(root.children[1].has_value());
  // The default sample's delta pipeline gives 39 values per frame.
  EXPECT_EQ(back.feature_dim(), 39u);
}

TEST(ModelFile, GoldenLayout) {
  // The golden encoding of default MFCC options; changing any default or the field order of
  // MfccOptions changes these bytes.
  const std::string mfcc_default =
      bytes({0x80, 0x7D, 0,  0, 0xC8, 0x41, 0,    0,    0x20, 0x41, 0,    0,  0, 0,    0xEC, 0x51, 0x78, 0x3F, 1,   2,
             1,    0,    23, 0, 0,    0xA0, 0x41, 0,    0xC0, 0xF3, 0x45, 13, 0, 0,    0,    0,    0,    0,    0,   0,
             0xB0, 0x41, 0,  0, 0,    0x80, 0x3F, 0x3D, 0x0A, 0xD7, 0x3E, 0,  0, 0xC8, 0x42, 0,    0,    0xFA, 0xC3});
  EXPECT_EQ(encode_with([](codec::Writer& w) { encoding::put_mfcc(w, MfccOptions{}); }), mfcc_default);
  EXPECT_EQ(encode_with([](codec::Writer& w) { encoding::put_graph(w, GraphOptions{}); }),
            bytes({0, 0, 0x80, 0x3F, 0xCD, 0xCC, 0xCC, 0x3D, 1, 0, 0,    0,    0x3F,
                   0, 0, 0,    0x3F, 0,    0,    0x80, 0x3F, 0, 0, 0x80, 0x3F, 1}));
  // A three-symbol table small enough to spell out byte by byte.
  const base::SymbolTable phones = [] {
    base::SymbolTable t;
    t.add("<eps>");
    t.add("sil");
    t.add("a");
    return t;
  }();
  // Symbols in id order, then the index sorted by symbol.
  EXPECT_EQ(encode_with([&](codec::Writer& w) { encoding::put_phones(w, phones); }),
            bytes({3,   5,   '<', 'e', 'p', 's', '>', 3,   's', 'i', 'l', 1,   'a', 3, 5,
                   '<', 'e', 'p', 's', '>', 0,   1,   'a', 2,   3,   's', 'i', 'l', 1}));

  ModelBundle b = make_sample_bundle();
  // With default MFCC options, the MFCC block inside the file equals mfcc_default, so it can be
  // searched for below.
  b.mfcc = MfccOptions{};
  const std::string file = ModelFile::to_bytes(b);
  // The header, then the origin: the sample bundle's origin encodes as the single byte 1.
  EXPECT_EQ(file.substr(0, 9), bytes({'L', 'U', 'M', 'R', 2, 0, 0, 0, 1}));
  // The phone table opens with its symbol count, 11, then the first symbol with its length byte.
  EXPECT_EQ(file.substr(9, 7), bytes({11, 5, '<', 'e', 'p', 's', '>'}));
  // silence_phones [1, 2] and position_dependent, the MFCC options, then deltas
  // present with order 2 and window 2, no splice, no LDA.
  EXPECT_NE(file.find(bytes({2, 1, 2, 1}) + mfcc_default + bytes({1, 2, 2, 0, 0})), std::string::npos);
  // The file ends with the metadata, keys in ascending byte order.
  const std::string last_pair = bytes({14}) + "num_utterances" + bytes({2}) + "12";
  // Metadata is the last field, so the file's final bytes are the greatest key, num_utterances,
  // with its value "12".
  EXPECT_EQ(file.substr(file.size() - last_pair.size()), last_pair);
  // The metadata count 5 precedes the smallest key, lumra_version, and the next key in byte order
  // follows its value.
  EXPECT_NE(file.find(bytes({5, 13}) + "lumra_version" + bytes({5}) + "0.5.1" + bytes({13}) + "num_gaussians"),
            std::string::npos);
}

// A whole file, byte by byte: every record of the payload in its field order,
// with each optional part present.
TEST(ModelFile, GoldenWholeFile) {
  // Every part is kept minimal (two phones, one topology entry, one GMM with one component of
  // dimension 1), so that each byte of the payload can be written out.
  base::SymbolTable phones;
  phones.add("<eps>");
  phones.add("a");
  TopologyEntry entry;
  entry.phones = {1};
  entry.states = {HmmState{0, {{0, 0.5f}, {1, 0.5f}}}, HmmState{-1, {}}};
  const Topology topology{{entry}};
  std::vector<std::optional<EventMap>> by_phone(2);
  by_phone[1] = EventMap::split(-1, {0}, EventMap::constant(0), EventMap::constant(0));
  ContextDependency ctx(1, 0, EventMap::table(0, std::move(by_phone)));
  // from_fields takes the stored arrays exactly as given, so the tuples, index tables and
  // log-probabilities that get written are fully controlled.
  TransitionModel tm = TransitionModel::from_fields(topology, {Tuple{1, 0, 0, 0}}, {0, 1, 3}, {0, 1, 1}, {0, 0, 0},
                                                    {0.0f, -1.0f, -2.0f}, {0.0f, -0.5f}, 1);
  DiagGmm g;
  g.weights = {1.0f};
  g.means_invvars = base::MatrixF(1, 1, std::vector<float>{0.5f});
  g.inv_vars = base::MatrixF(1, 1, std::vector<float>{2.0f});
  g.gconsts = {-1.0f};
  MfccOptions mfcc;
  mfcc.num_ceps = 1;
  GraphOptions graph;
  graph.position_dependent = false;
  PronProbs pp;
  pp.by_word["a"] = {{0.5f, 1.0f, -2.0f, 0.5f}};
  const ModelBundle bundle{
      .origin = kOriginMfaImport,
      .phones = phones,
      .silence_phones = {1},
      .position_dependent = false,
      .mfcc = mfcc,
      .deltas = std::nullopt,
      .splice = std::pair<std::uint64_t, std::uint64_t>(0, 1),
      .lda = base::MatrixF(1, 3, std::vector<float>{1.0f, -2.0f, 0.5f}),
      .topology = topology,
      .context_dependency = std::move(ctx),
      .transition_model = std::move(tm),
      .am = AmDiagGmm(std::vector<DiagGmm>{g}),
      .alignment_model = AmDiagGmm(std::vector<DiagGmm>{g}),
      .fmllr = FmllrOptions{.update_type = FmllrUpdateType::Diag, .min_count = 250.0, .num_iters = 300},
      .graph = graph,
      .pron_probs = pp,
      .metadata = {{"k", "v"}},
  };

  // Little-endian IEEE-754 single-precision encodings of the floats used below.
  const std::string one = bytes({0x00, 0x00, 0x80, 0x3F}), half = bytes({0x00, 0x00, 0x00, 0x3F});
  const std::string two = bytes({0x00, 0x00, 0x00, 0x40}), minus_two = bytes({0x00, 0x00, 0x00, 0xC0});
  const std::string minus_one = bytes({0x00, 0x00, 0x80, 0xBF}), zero = bytes({0, 0, 0, 0});
  std::string mfcc_bytes = encode_with([](codec::Writer& w) { encoding::put_mfcc(w, MfccOptions{}); });
  ASSERT_EQ(mfcc_bytes[31], 13);  // num_ceps
  // The MFCC block comes from the encoder itself, and only num_ceps is changed, at byte 31, where
  // the assert confirms the default of 13.
  mfcc_bytes[31] = 1;
  // These bytes appear twice in the expected file, because the bundle and the transition model
  // each store the topology.
  const std::string topology_bytes = bytes({1, 1, 1, 2, 0, 2, 0}) + half + bytes({1}) + half + bytes({1, 0});
  const std::string gmm =
      bytes({1}) + one + bytes({1, 1, 1, 1}) + half + bytes({1, 1, 1, 1}) + two + bytes({1}) + minus_one;
  const std::string expected =
      bytes({'L', 'U', 'M', 'R', 2, 0, 0, 0}) + bytes({2}) +                                         // origin
      bytes({2, 5, '<', 'e', 'p', 's', '>', 1, 'a', 2, 5, '<', 'e', 'p', 's', '>', 0, 1, 'a', 1}) +  // phones
      bytes({1, 1}) + bytes({0}) + mfcc_bytes +          // silence phones, position dependence, MFCC
      bytes({0}) + bytes({1, 0, 1}) +                    // no deltas; splice (0, 1)
      bytes({1, 1, 1, 3, 3}) + one + minus_two + half +  // LDA 1 x 3
      topology_bytes +
      // Context width 1, central position 0; Table on key 0 with [absent, Split on
      // key -1 with yes-set [0] and two Constant 0 leaves].
      bytes({1, 0, 1, 0, 2, 0, 1, 2, 1, 1, 0, 0, 0, 0, 0}) +
      // Transition model: topology, one tuple, state_to_id, id_to_state, id_to_pdf,
      // log-probabilities, non-self-loop log-probabilities, num_pdfs.
      topology_bytes + bytes({1, 1, 0, 0, 0}) + bytes({3, 0, 1, 3}) + bytes({3, 0, 1, 1}) + bytes({3, 0, 0, 0}) +
      bytes({3}) + zero + minus_one + minus_two + bytes({2}) + zero + bytes({0x00, 0x00, 0x00, 0xBF}) + bytes({1}) +
      bytes({1}) + gmm +                                                                    // am
      bytes({1, 1}) + gmm +                                                                 // alignment model
      bytes({1, 1, 0, 0, 0, 0, 0, 0x40, 0x6F, 0x40, 0xAC, 0x02}) +                          // fMLLR Diag, 250.0, 300
      one + bytes({0xCD, 0xCC, 0xCC, 0x3D, 1}) + half + half + one + one + bytes({0}) +     // graph
      bytes({1, 1, 1, 'a', 1}) + half + one + minus_two + half + half + half + one + one +  // pronunciation probs
      bytes({1, 1, 'k', 1, 'v'});                                                           // metadata
  EXPECT_EQ(ModelFile::to_bytes(bundle), expected);
  // Both directions are pinned: encoding gives exactly these bytes, and decoding them gives back
  // an equal bundle.
  EXPECT_TRUE(ModelFile::from_bytes(expected, "m") == bundle);
}

// Offsets of the members in a record's field list, and whether the list ends
// with the record's last member.
template <class T>
std::pair<std::vector<std::ptrdiff_t>, bool> field_offsets(const T& x) {
  // Offsets are taken from the real object x, so they include any padding the compiler adds.
  const auto* base = reinterpret_cast<const char*>(&x);
  std::vector<std::ptrdiff_t> offsets;
  std::size_t end = 0;
  std::apply(
      [&](auto... m) {
        ((offsets.push_back(reinterpret_cast<const char*>(&(x.*m)) - base), end = offsets.back() + sizeof(x.*m)), ...);
      },
      encoding::kFields<T>);
  // The list counts as complete when the space after its last member is smaller than T's
  // alignment, so no more than tail padding remains.
  return {offsets, sizeof(T) - end < alignof(T)};
}

// The field lists name the members in declaration order, up to the last one: the
// bundle is decoded by one aggregate initialisation from its list.
TEST(ModelFile, FieldListsFollowDeclarationOrder) {
  // The bundle is used only for its address; member offsets do not depend on the values it holds.
  const ModelBundle b = make_sample_bundle({.pipeline = Pipeline::Lda, .speaker_adapted = true, .pron_probs = true});
  const std::vector<std::pair<std::pair<std::vector<std::ptrdiff_t>, bool>, const char*>> lists = {
      {field_offsets(b), "ModelBundle"},
      {field_offsets(b.mfcc), "MfccOptions"},
      {field_offsets(DeltaOptions{}), "DeltaOptions"},
      {field_offsets(encoding::StoredPhones{}), "StoredPhones"},
      {field_offsets(HmmState{}), "HmmState"},
      {field_offsets(TopologyEntry{}), "TopologyEntry"},
      {field_offsets(Topology{}), "Topology"},
      {field_offsets(EventMap::Constant{}), "Constant"},
      {field_offsets(EventMap::Table{}), "Table"},
      {field_offsets(EventMap::Split{}), "Split"},
      {field_offsets(encoding::StoredContext{}), "StoredContext"},
      {field_offsets(Tuple{}), "Tuple"},
      {field_offsets(encoding::StoredTransitions{}), "StoredTransitions"},
      {field_offsets(DiagGmm{}), "DiagGmm"},
      {field_offsets(FmllrOptions{}), "FmllrOptions"},
      {field_offsets(GraphOptions{}), "GraphOptions"},
      {field_offsets(PronProbEntry{}), "PronProbEntry"},
      {field_offsets(PronProbs{}), "PronProbs"},
  };
  for (const auto& [list, name] : lists) {
    const auto& [offsets, complete] = list;
    EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end())) << name;
    // Sorted with no equal neighbours means strictly increasing offsets: the list follows
    // declaration order and names no member twice.
    EXPECT_EQ(std::adjacent_find(offsets.begin(), offsets.end()), offsets.end()) << name;
    EXPECT_TRUE(complete) << name;
  }
  // 17 is the number of ModelBundle members, the same count the golden bundle's designated
  // initialiser lists.
  EXPECT_EQ(std::tuple_size_v<std::remove_cvref_t<decltype(encoding::kFields<ModelBundle>)>>, 17u);
}

TEST(ModelFile, LenientDecodingRules) {
  const ModelBundle bundle = make_sample_bundle();
  const std::string file = ModelFile::to_bytes(bundle);
  // Bytes after the last field are ignored.
  EXPECT_TRUE(ModelFile::from_bytes(file + "trailing garbage", "m") == bundle);
  // Any origin reads back unchanged.
  ModelBundle other = bundle;
  other.origin = 7;
  EXPECT_EQ(ModelFile::from_bytes(ModelFile::to_bytes(other), "m").origin, 7u);
  // A longer-than-needed varint (origin 1 as 0x81 0x00) is accepted.
  std::string padded = file;
  // Byte 8 is the origin, right after the 8-byte header; replacing its one byte with two shifts
  // every later byte of the file by one.
  padded.replace(8, 1, bytes({0x81, 0x00}));
  EXPECT_TRUE(ModelFile::from_bytes(padded, "m") == bundle);
  // A repeated metadata key keeps the last value. The metadata is the last field.
  ModelBundle no_meta = bundle;
  no_meta.metadata.clear();
  std::string dup = ModelFile::to_bytes(no_meta);
  // With empty metadata the file ends in the count 0. Setting it to 2 and appending two entries
  // with key k gives a file that no writer of a map could produce.
  ASSERT_EQ(dup.back(), '\0');
  dup.back() = 2;
  dup += bytes({1, 'k', 1, '1', 1, 'k', 1, '2'});
  EXPECT_EQ(ModelFile::from_bytes(dup, "m").metadata, (std::map<std::string, std::string>{{"k", "2"}}));
}

TEST(ModelFile, EveryErrorMessage) {
  TempDir dir;
  // A valid payload; the version 1 case reuses its bytes after the header, so only the version can
  // cause the refusal there.
  const std::string valid = ModelFile::to_bytes(make_sample_bundle());
  const fs::path p = dir / "m.lumra";
  const std::string ps = p.string();
  const std::string enoent = "No such file or directory (os error 2)";

  ModelBundle inconsistent = make_sample_bundle();
  // Phone 99 lies past the sample's 11-phone table, so this bundle fails the consistency check in
  // both directions.
  inconsistent.silence_phones.push_back(99);
  const std::string bad_phone = "invalid model: silence phone 99 is not in the phone table of 11 phones";

  // A regular file where a folder is needed, and a folder where a file is needed, for the two
  // write failures below.
  write_raw(dir / "file", "x");
  fs::create_directories(dir / "a_dir");

  struct Case {
    const char* name;
    std::string file;  // written to p first, unless empty and `skip_write`
    bool skip_write;
    std::function<void()> run;
    ModelFileError::Kind kind;
    std::vector<std::string> chain;  // one link: the inner error's text is part of it
  };
  auto read_p = [&] { ModelFile::read(p); };
  // Each case gives the exact chain of one link and the kind at its root.
  const Case cases[] = {
      {"missing file",
       "",
       true,
       [&] { ModelFile::read(dir / "none.lumra"); },
       ModelFileError::Kind::Io,
       {"i/o error on " + (dir / "none.lumra").string() + ": " + enoent}},
      {"empty", "", false, read_p, ModelFileError::Kind::Truncated, {ps + " is truncated: 0 bytes, need at least 8"}},
      {"seven bytes",
       bytes({'L', 'U', 'M', 'R', 2, 0, 0}),
       false,
       read_p,
       ModelFileError::Kind::Truncated,
       {ps + " is truncated: 7 bytes, need at least 8"}},
      {"zip archive",
       bytes({'P', 'K', 3, 4, 9, 0, 0, 0}) + "rest",
       false,
       read_p,
       ModelFileError::Kind::BadMagic,
       {ps + " is not a lumra model file (bad magic [50, 4b, 03, 04], expected [4c, 55, 4d, 52])"}},
      {"version 1",
       header(1) + valid.substr(8),
       false,
       read_p,
       ModelFileError::Kind::VersionMismatch,
       {ps + " has format version 1, but this build reads version 2"}},
      {"version 3",
       header(3),
       false,
       read_p,
       ModelFileError::Kind::VersionMismatch,
       {ps + " has format version 3, but this build reads version 2"}},
      {"header only",
       header(),
       false,
       read_p,
       ModelFileError::Kind::Decode,
       {"failed to decode " + ps + ": Hit the end of buffer, expected more data"}},
      {"inconsistent payload",
       unchecked_bytes(inconsistent),
       false,
       read_p,
       ModelFileError::Kind::Decode,
       {"failed to decode " + ps + ": " + bad_phone}},
      {"encode an inconsistent bundle",
       "",
       true,
       [&] { ModelFile::write(dir / "new.lumra", inconsistent); },
       ModelFileError::Kind::Encode,
       {"failed to encode model: " + bad_phone}},
      {"parent folder cannot be made",
       "",
       true,
       [&] { ModelFile::write(dir / "file" / "sub" / "m.lumra", make_sample_bundle()); },
       ModelFileError::Kind::Io,
       {"i/o error on " + (dir / "file" / "sub").string() + ": Not a directory (os error 20)"}},
      {"file cannot be written",
       "",
       true,
       [&] { ModelFile::write(dir / "a_dir", make_sample_bundle()); },
       ModelFileError::Kind::Io,
       {"i/o error on " + (dir / "a_dir").string() + ": Is a directory (os error 21)"}},
  };
  for (const auto& c : cases) {
    // Cases run in order and share p. Each case that reads p writes its own bytes first, and the
    // empty string gives a 0-byte file.
    if (!c.skip_write) write_raw(p, c.file);
    // An exception that is not a base::Error escapes catch_error and fails the test outright.
    const Caught got = catch_error(c.run);
    EXPECT_EQ(got.chain, c.chain) << c.name;
    EXPECT_EQ(got.kind, c.kind) << c.name;
  }
  // Text the reader would refuse is never written.
  ModelBundle bad_text = make_sample_bundle();
  // 0xE9 starts a multi-byte UTF-8 sequence, and no continuation byte follows it, so the text is
  // invalid.
  bad_text.metadata["note"] = "caf\xE9";
  EXPECT_EQ(catch_error([&] { ModelFile::write(dir / "new.lumra", bad_text); }).message,
            "failed to encode model: cannot encode text that is not valid UTF-8");
  // A failed encode touches nothing.
  EXPECT_FALSE(fs::exists(dir / "new.lumra"));
}

// Only regular files are read, and no further than their size: a device that
// never ends or a pipe is refused at once, without waiting for a writer.
TEST(ModelFile, ReadsOnlyRegularFiles) {
  TempDir dir;
  const fs::path fifo = dir / "pipe.lumra";
  // Opening a named pipe for reading blocks until a writer appears, so this test can finish only
  // if the reader checks the file type first.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // /dev/zero is a character device that never reaches end of file.
  for (const fs::path& p : {fs::path("/dev/zero"), fifo}) {
    const Caught got = catch_error([&] { ModelFile::read(p); });
    EXPECT_EQ(got.kind, ModelFileError::Kind::Io) << p;
    // Unlike the missing-file case, no OS error text follows the path.
    EXPECT_EQ(got.chain, (std::vector<std::string>{"i/o error on " + p.string() + ": not a regular file"}));
  }
  // A model reached through a symbolic link is a regular file.
  ModelFile::write(dir / "m.lumra", make_sample_bundle());
  fs::create_symlink(dir / "m.lumra", dir / "link.lumra");
  // Reading follows the link to the regular file written just before.
  EXPECT_TRUE(ModelFile::read(dir / "link.lumra") == make_sample_bundle());
}

TEST(ModelFile, WritesCreateFoldersAndReplaceAtomically) {
  TempDir dir;
  const ModelBundle a = make_sample_bundle({.seed = 1});
  const ModelBundle b = make_sample_bundle({.seed = 2});
  // Different seeds must give different bundles, or the replacement checks below could pass
  // without anything being replaced.
  ASSERT_FALSE(a == b);

  const fs::path deep = dir / "x" / "y" / "model.lumra";
  // Neither x nor y exists yet; write must create both folders.
  ModelFile::write(deep, a);
  EXPECT_TRUE(ModelFile::read(deep) == a);

  // A failing write leaves the existing model as it was.
  ModelBundle broken = b;
  // Silence phone 1000 is outside the phone table, so write fails at the encode step before the
  // file on disk is touched.
  broken.graph.silence_phone = 1000;
  EXPECT_EQ(catch_error([&] { ModelFile::write(deep, broken); }).kind, ModelFileError::Kind::Encode);
  EXPECT_TRUE(ModelFile::read(deep) == a);

  // A successful write replaces the existing contents with b.
  ModelFile::write(deep, b);
  EXPECT_TRUE(ModelFile::read(deep) == b);
  std::vector<std::string> names;
  // Only the final name may remain; any temporary used for the replacement must be gone.
  for (const auto& e : fs::directory_iterator(deep.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"model.lumra"});  // no temporary file left behind

  // A bare file name lands in the working folder and creates nothing else.
  const fs::path cwd = fs::current_path();
  // current_path is process-wide, so it is restored right after the write for the tests that run
  // later.
  fs::current_path(dir.path() / "x");
  ModelFile::write("bare.lumra", a);
  fs::current_path(cwd);
  EXPECT_TRUE(fs::is_regular_file(dir / "x" / "bare.lumra"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "x")) ++entries;
  EXPECT_EQ(entries, 2u);  // y and bare.lumra
}

// Each row breaks one invariant of a valid bundle. The writer refuses it with
// Encode, and a file holding it (written without the check) is refused with
// Decode; both name the same first inconsistency.
TEST(ModelFile, RefusesInconsistentBundles) {
  struct Case {
    const char* name;
    SampleOptions options;
    std::function<void(ModelBundle&)> breakit;
    std::string problem;
  };
  // This sample carries an LDA matrix, a splice context and an alignment model, which the cases
  // that break those parts need.
  const SampleOptions lda{.pipeline = Pipeline::Lda, .speaker_adapted = true};
  // Builds depth levels: one Constant at the bottom, wrapped in depth - 1 Splits. With depth =
  // kMaxEventMapDepth + 1 the tree is one level past the limit.
  auto deep_chain = [](std::size_t depth) {
    EventMap m = EventMap::constant(0);
    for (std::size_t i = 1; i < depth; ++i) m = EventMap::split(0, {1}, std::move(m), EventMap::constant(1));
    return m;
  };
  // The default sample has 11 phones (ids 0..10), 40 pdfs and 13 cepstra with delta order 2,
  // giving 39 values per frame. Delta order 1 gives 26, and order 999 gives 13 × 1000 = 13000,
  // past the 10000 limit.
  const Case cases[] = {
      {"eps not first",
       {},
       [](ModelBundle& b) {
         base::SymbolTable t;
         // Renaming <eps> keeps the count and order of the symbols, so only the first-symbol rule
         // breaks.
         for (const auto& s : b.phones.symbols()) t.add(s == "<eps>" ? "eps" : s);
         b.phones = t;
       },
       "the phone table does not start with \"<eps>\""},
      {"silence phone",
       {},
       [](ModelBundle& b) {
         // Phone 11 equals the phone count, one past the highest id, 10.
         b.silence_phones = {1, 11};
       },
       "silence phone 11 is not in the phone table of 11 phones"},
      {"graph silence phone",
       {},
       [](ModelBundle& b) { b.graph.silence_phone = 12; },
       "the graph's silence phone 12 is not in the phone table of 11 phones"},
      {"deltas and splice",
       {},
       [](ModelBundle& b) { b.splice.emplace(1, 1); },
       "the model has both deltas and a splice context"},
      {"lda without splice", lda, [](ModelBundle& b) { b.splice.reset(); },
       "the model has an LDA matrix but no splice context"},
      {"no cepstra", {}, [](ModelBundle& b) { b.mfcc.num_ceps = 0; }, "the MFCC options ask for 0 cepstra"},
      {"more cepstra than bins",
       {},
       [](ModelBundle& b) { b.mfcc.num_ceps = 24; },
       "the MFCC options ask for 24 cepstra from 23 mel bins"},
      {"too many mel bins",
       {},
       [](ModelBundle& b) { b.mfcc.num_mel_bins = 10001; },
       "the MFCC options ask for 10001 mel bins, more than 10000"},
      // The delta options must be ones the feature code accepts.
      {"delta order", {}, [](ModelBundle& b) { b.deltas->order = 1000; }, "the delta order 1000 is larger than 999"},
      {"delta window 0", {}, [](ModelBundle& b) { b.deltas->window = 0; }, "the delta window 0 is outside 1..999"},
      {"delta window 1000",
       {},
       [](ModelBundle& b) { b.deltas->window = 1000; },
       "the delta window 1000 is outside 1..999"},
      {"splice context", lda, [](ModelBundle& b) { b.splice->second = 5000; },
       "the splice context (3, 5000) is larger than 1000 frames"},
      {"lda columns", lda, [](ModelBundle& b) { b.lda = base::MatrixF(40, 90); },
       "the LDA matrix has 90 columns, but spliced frames have 91 values"},
      {"huge feature dimension",
       {},
       [](ModelBundle& b) { b.deltas->order = 999; },
       "the feature pipeline produces more than 10000 dimensions"},
      {"topology phone",
       {},
       [](ModelBundle& b) { b.topology.entries[1].phones.push_back(40); },
       "the topology covers phone 40, beyond the 11 phones"},
      {"topology entry without states",
       {},
       [](ModelBundle& b) { b.topology.entries[0].states.clear(); },
       "topology entry 0 has no states"},
      {"pdf class too large",
       {},
       [](ModelBundle& b) { b.topology.entries[1].states[2].pdf_class = 1000; },
       "topology entry 1 state 2 has pdf class 1000, but an HMM has at most 1000 pdf classes"},
      {"topology differs",
       {},
       [](ModelBundle& b) { b.topology.entries[0].states[0].transitions[0].second = 0.5f; },
       "the topology differs from the transition model's"},
      {"pdf counts",
       {},
       [](ModelBundle& b) { b.am.add_pdf(b.am.get_pdf(0)); },
       "the transition model has 40 pdfs, but the acoustic model has 41"},
      {"tree leaf",
       {},
       [](ModelBundle& b) { b.context_dependency = ContextDependency(3, 1, EventMap::constant(40)); },
       "the tree answers pdf 40, but the model has 40 pdfs"},
      {"tree too deep",
       {},
       [&](ModelBundle& b) { b.context_dependency = ContextDependency(1, 0, deep_chain(kMaxEventMapDepth + 1)); },
       "the tree is nested deeper than 1000 levels"},
      {"yes-set order",
       {},
       [](ModelBundle& b) {
         // Yes-sets must be stored in ascending order; {3, 2} is a valid set written out of order.
         b.context_dependency =
             ContextDependency(1, 0, EventMap::split(0, {3, 2}, EventMap::constant(0), EventMap::constant(1)));
       },
       "a split of the tree on key 0 has a yes-set out of order"},
      {"context width",
       {},
       [](ModelBundle& b) { b.context_dependency = ContextDependency(1001, 0, EventMap::constant(0)); },
       "the context width 1001 is outside 1..1000"},
      {"gmm dimension",
       {},
       [](ModelBundle& b) { b.am.get_pdf_mut(3).inv_vars = base::MatrixF(2, 40); },
       "pdf 3 of the acoustic model has 39 columns of means_invvars but 40 of inv_vars"},
      {"gmm shapes",
       {},
       [](ModelBundle& b) { b.am.get_pdf_mut(5).gconsts.push_back(0.0f); },
       "pdf 5 of the acoustic model has 2 weights, 3 gconsts, 2 rows of means_invvars and 2 rows of inv_vars"},
      {"gmm against features",
       {},
       [](ModelBundle& b) { b.deltas->order = 1; },
       "pdf 0 of the acoustic model has dimension 39, but the features have dimension 26"},
      // Parameters scoring would stop on; about 1% of single bit flips make one.
      {"zero weight",
       {},
       [](ModelBundle& b) { b.am.get_pdf_mut(2).weights[1] = 0.0f; },
       "pdf 2 of the acoustic model has weight 0 at component 1, but weights must be positive and finite"},
      {"NaN weight",
       {},
       [](ModelBundle& b) { b.am.get_pdf_mut(0).weights[0] = std::nanf(""); },
       "pdf 0 of the acoustic model has weight NaN at component 0, but weights must be positive and finite"},
      {"negative inverse variance",
       {},
       [](ModelBundle& b) { b.am.get_pdf_mut(7).inv_vars(1, 38) = -0.5f; },
       "pdf 7 of the acoustic model has inverse variance -0.5 at component 1, dimension 38, but inverse variances "
       "must be positive and finite"},
      {"infinite inverse variance", lda,
       [](ModelBundle& b) { b.alignment_model->get_pdf_mut(4).inv_vars(0, 3) = HUGE_VALF; },
       "pdf 4 of the alignment model has inverse variance inf at component 0, dimension 3, but inverse variances "
       "must be positive and finite"},
      {"zero inverse variance",
       {},
       [](ModelBundle& b) { b.am.get_pdf_mut(1).inv_vars(0, 0) = 0.0f; },
       "pdf 1 of the acoustic model has inverse variance 0 at component 0, dimension 0, but inverse variances must "
       "be positive and finite"},
      {"NaN mean",
       {},
       [](ModelBundle& b) { b.am.get_pdf_mut(9).means_invvars(1, 2) = std::nanf(""); },
       "pdf 9 of the acoustic model has mean term NaN at component 1, dimension 2, but mean terms must be finite"},
      {"NaN gconst",
       {},
       [](ModelBundle& b) { b.am.get_pdf_mut(3).gconsts[1] = std::nanf(""); },
       "pdf 3 of the acoustic model has gconst NaN at component 1, but gconsts must be finite or minus infinity"},
      {"alignment model pdfs", lda, [](ModelBundle& b) { b.alignment_model->add_pdf(b.alignment_model->get_pdf(0)); },
       "the alignment model has 41 pdfs, but the acoustic model has 40"},
      {"alignment model dimension", lda,
       [](ModelBundle& b) {
         auto& g = b.alignment_model->get_pdf_mut(39);
         g.means_invvars = base::MatrixF(1, 39);
         // Both matrices become one component of 39 columns, so the GMM stays consistent with
         // itself and only its dimension disagrees with the 40 LDA outputs.
         g.inv_vars = base::MatrixF(1, 39);
       },
       "pdf 39 of the alignment model has dimension 39, but the features have dimension 40"},
      {"fmllr iterations", lda, [](ModelBundle& b) { b.fmllr->num_iters = 10001; },
       "the fMLLR options ask for 10001 iterations, more than 10000"},
  };
  for (const auto& c : cases) {
    ModelBundle b = make_sample_bundle(c.options);
    // The sample must be consistent before the change, so the problem reported afterwards is the
    // one breakit introduced.
    ASSERT_EQ(find_inconsistency(b), std::nullopt) << c.name;
    c.breakit(b);
    // The expected text is the first inconsistency found, so a breakit must not trip an earlier
    // check.
    EXPECT_EQ(find_inconsistency(b), std::optional<std::string>(c.problem)) << c.name;
    // The writer wraps the problem in two prefixes: "failed to encode model" and "invalid model".
    EXPECT_EQ(catch_error([&] { ModelFile::to_bytes(b); }).message,
              "failed to encode model: invalid model: " + c.problem)
        << c.name;
    // put_event_map itself throws on a too-deep tree, as checked below, so unchecked_bytes cannot
    // produce a file for that case.
    if (c.problem.starts_with("the tree is nested")) continue;  // refused while decoding; see the corruption tests
    // The reader refuses the same bundle with the same problem, showing the name passed to
    // from_bytes where read would show the path.
    EXPECT_EQ(catch_error([&] { ModelFile::from_bytes(unchecked_bytes(b), "f"); }).message,
              "failed to decode f: invalid model: " + c.problem)
        << c.name;
  }  // The encoder of the context dependency refuses a too-deep tree by itself too.
  const ContextDependency deep(1, 0, deep_chain(kMaxEventMapDepth + 1));
  try {
    encode_with([&](codec::Writer& w) { encoding::put_context_dependency(w, deep); });
    ADD_FAILURE() << "a too-deep tree was encoded";
  } catch (const codec::CodecError& e) {
    // The bare codec error, with no ModelFile prefix.
    EXPECT_STREQ(e.what(), "event map nested deeper than 1000 levels");
  }
}

// Inconsistencies that a bundle in memory cannot hold, only a file.
TEST(ModelFile, RefusesInconsistentPartsOfTheFile) {
  const ModelBundle b = make_sample_bundle();
  const std::string file = ModelFile::to_bytes(b);
  // Encoded alone, these pieces appear byte for byte inside the file, so replace_once can swap
  // them out whole.
  const std::string ctx_bytes =
      encode_with([&](codec::Writer& w) { encoding::put_context_dependency(w, b.context_dependency); });
  // The tree alone, so a context dependency can be rebuilt around it with other width and
  // central-position bytes.
  const std::string tree_bytes =
      encode_with([&](codec::Writer& w) { encoding::put_event_map(w, b.context_dependency.to_pdf()); });
  const TransitionModel& tm = b.transition_model;
  const std::string tm_bytes = encode_with([&](codec::Writer& w) { encoding::put_transition_model(w, tm); });
  const std::string tm_wrong_pdfs = tm_bytes.substr(0, tm_bytes.size() - 1) + bytes({41});
  // num_pdfs is the last byte of the transition model, and 40 fits in one varint byte, so writing
  // 41 in its place keeps the length but contradicts the tuples.
  ASSERT_EQ(tm_bytes.back(), 40);

  struct Case {
    const char* name;
    std::string file;
    std::string problem;
  };
  // Each case keeps every byte decodable but makes one part disagree with another. The cases are
  // an index entry pointing at the wrong id, an index count cut from 11 to 10 with one entry
  // removed, central position 3 in a window of width 3 (valid positions 0..2), width 0, and
  // num_pdfs 41 against tuples that need 40.
  const Case cases[] = {
      {"index points elsewhere",
       replace_once(file, bytes({4, 'P', '0', '_', 'B', 3}), bytes({4, 'P', '0', '_', 'B', 4})),
       "the phone index maps \"P0_B\" to id 4, which holds another symbol"},
      {"index too short",
       replace_once(file, bytes({'S', 11, 5, '<'}), bytes({'S', 10, 5, '<'}))
           .replace(file.find(bytes({3, 's', 'p', 'n', 2})), 5, ""),
       "the phone table has 11 symbols but 10 index entries"},
      {"central position", replace_once(file, ctx_bytes, bytes({3, 3}) + tree_bytes),
       "the central position 3 lies outside the context window of width 3"},
      {"context width 0", replace_once(file, ctx_bytes, bytes({0, 0}) + tree_bytes),
       "the context width 0 is outside 1..1000"},
      {"transition model", replace_once(file, tm_bytes, tm_wrong_pdfs),
       "transition model: num_pdfs is 41, the tuples need 40"},
  };
  // Each file decodes structurally, so the refusal comes from the consistency checks, behind the
  // "invalid model" prefix.
  for (const auto& c : cases)
    EXPECT_EQ(catch_error([&] { ModelFile::from_bytes(c.file, "f"); }).message,
              "failed to decode f: invalid model: " + c.problem)
        << c.name;
}

}  // namespace
}  // namespace lumra::test
