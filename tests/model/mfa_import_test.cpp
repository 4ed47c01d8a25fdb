/*
 * Checks that import_mfa_model turns an MFA model into the bundle that expected_import predicts,
 * whether it comes from a zip with members at the top, a zip under a folder prefix, or a
 * directory. It also checks that each kind of bad input ends in the right MfaImportError. Each
 * test builds a sample ModelBundle with mfa_sample and turns it into named members with
 * mfa_members. It edits some members, writes them under a TempDir with write_zip or write_dir, and
 * imports the result. Failures are compared by kind, by message or by debug form, through
 * import_error and import_message.
 */
#include "model/mfa_import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "base/error.h"
#include "model/errors.h"
#include "model/mfa_fixture.h"
#include "model/model_file/model_file.h"
#include "support/temp_dir.h"

namespace lumra::test {
namespace {

using namespace lumra::kaldi;
using namespace lumra::model;

// The import's MfaImportError, or a failure naming what else came out.
MfaImportError import_error(const std::filesystem::path& path) {
  // A base::Error whose root is an MfaImportError is returned. Any other error, or an import that
  // succeeds, records a non-fatal failure so the test goes on.
  try {
    import_mfa_model(path);
  } catch (const base::Error& e) {
    if (const auto* root = e.root_as<MfaImportError>()) return *root;
    ADD_FAILURE() << "not an MfaImportError: " << e.what();
  }
  ADD_FAILURE() << "the import succeeded";
  // Returning a value after ADD_FAILURE lets the caller's own expectation run and fail as well,
  // instead of ending the test.
  return MfaImportError::inconsistent("none");
}

std::string import_message(const std::filesystem::path& path) { return import_error(path).message(); }

// The dimensions are kept small so each import is quick. With deltas, 4 cepstra give GMMs of
// dimension 3 * 4 = 12, the figure the dimension case in RefusesWhatTheCoreCannotUse expects.
SampleOptions small(Pipeline p, bool adapted = false) {
  return {.num_base_phones = 2,
          .num_pdfs = 24,
          .total_gauss = 40,
          .pipeline = p,
          .num_ceps = 4,
          .lda_dim = 6,
          .speaker_adapted = adapted};
}

// Four pipelines times two adaptation settings give 8 samples, and each is written in three forms
// that must all import alike.
TEST(MfaImport, EveryPipelineAndSourceGivesTheModelBack) {
  TempDir tmp;
  // n gives each of the 8 samples its own base path, so their files never overwrite each other.
  int n = 0;
  for (Pipeline p : {Pipeline::Deltas, Pipeline::Lda, Pipeline::Spliced, Pipeline::Plain})
    for (bool adapted : {false, true}) {
      const ModelBundle b = mfa_sample(small(p, adapted));
      // The import is compared with expected_import(b), not with b itself.
      const ModelBundle expect = expected_import(b);
      const Members members = mfa_members(b);
      const auto base = tmp / std::to_string(n++);
      write_zip(base.string() + "-top.zip", members);
      write_zip(base.string() + "-folder.zip", members, "english_mfa/");
      write_dir(base.string() + "-dir", members);
      // first holds the summary from the first source, so the second and third sources are checked
      // against it.
      std::optional<ImportSummary> first;
      for (const char* kind : {"-top.zip", "-folder.zip", "-dir"}) {
        const MfaImport got = import_mfa_model(base.string() + kind);
        EXPECT_TRUE(got.bundle == expect) << static_cast<int>(p) << adapted << kind;
        EXPECT_FALSE(find_inconsistency(got.bundle).has_value());
        // The imported acoustic model carries a version different from the sample's.
        EXPECT_NE(got.bundle.am.version(), b.am.version());
        if (first) {
          EXPECT_EQ(got.summary, *first) << kind;
        }
        first = got.summary;
        // The bundle is a model like any other: it writes and reads back.
        EXPECT_TRUE(ModelFile::from_bytes(ModelFile::to_bytes(got.bundle), "m") == expect);
      }
      // The inner loop always runs three times, so first is set here.
      const ImportSummary& s = *first;
      EXPECT_EQ(s.num_pdfs, b.am.num_pdfs());
      EXPECT_EQ(s.num_gaussians, b.am.num_gauss());
      EXPECT_EQ(s.num_transition_ids, b.transition_model.num_transition_ids());
      EXPECT_EQ(s.num_transition_states, b.transition_model.num_transition_states());
      // For a model that imports, the transition-state count read from final.mdl equals the
      // rebuilt count.
      EXPECT_EQ(s.mdl_transition_states, s.num_transition_states);
      EXPECT_EQ(s.feature_dim, b.am.dim());
      EXPECT_EQ(s.num_phones, b.phones.size());
      EXPECT_EQ(s.speaker_adapted, adapted);
      // Only the Lda pipeline is expected to report an lda_shape here.
      EXPECT_EQ(s.lda_shape.has_value(), p == Pipeline::Lda);
    }
}

TEST(MfaImport, WriterVariantsAndTupleOrder) {
  TempDir tmp;
  const ModelBundle b = mfa_sample(small(Pipeline::Deltas));
  const ModelBundle expect = expected_import(b);
  std::vector<std::size_t> reversed;
  // The loop tests i before decrementing, so the unsigned index never wraps. A size of 3 yields 2,
  // 1, 0.
  for (std::size_t i = b.transition_model.tuples().size(); i-- > 0;) reversed.push_back(i);
  // Each variant changes only how the members are encoded, so every one must import to the same
  // bundle.
  const std::vector<MfaWriteOptions> variants = {
      {.kaldi = {.doubles = true, .four_tuples = false, .gconsts = false}, .tuple_order = {}},
      {.kaldi = {.old_gmm_tokens = true, .to_length = true, .chain_style = true}, .tuple_order = {}},
      // final.mdl numbers its tuples in another order: every transition keeps
      // the probability of its own tuple.
      {.kaldi = {}, .tuple_order = reversed},
  };
  for (std::size_t v = 0; v < variants.size(); ++v) {
    const auto dir = tmp / std::to_string(v);
    write_dir(dir, mfa_members(b, variants[v]));
    EXPECT_TRUE(import_mfa_model(dir).bundle == expect) << v;
  }
}

TEST(MfaImport, OptionalMembers) {
  TempDir tmp;
  // An lda.mat that does not fit a delta model is reported but not used.
  ModelBundle b = mfa_sample(small(Pipeline::Deltas));
  Members m = mfa_members(b);
  // A 5 by 7 matrix fits no pipeline of this sample. Its shape still shows up as {5, 7} in the
  // summary.
  m.emplace_back("lda.mat", matrix_member(base::MatrixF(5, 7, 0.5f)));
  write_dir(tmp / "lda", m);
  MfaImport got = import_mfa_model(tmp / "lda");
  EXPECT_FALSE(got.bundle.lda.has_value());
  EXPECT_TRUE(got.bundle.deltas.has_value());
  EXPECT_EQ(got.summary.lda_shape, (std::pair<std::uint64_t, std::uint64_t>{5, 7}));
  // A damaged lda.mat fails the import even though it would not be used.
  member(m, "lda.mat") = "<T";
  write_dir(tmp / "lda-bad", m);
  EXPECT_EQ(import_message(tmp / "lda-bad"),
            "failed to parse lda.mat: not a Kaldi binary file: expected a \\0B header, found [3c, 54]");

  // final.alimdl without "uses_speaker_adaptation" is read and dropped.
  const ModelBundle a = mfa_sample(small(Pipeline::Deltas, true));
  Members ma = mfa_members(a);
  auto meta = nlohmann::json::parse(member(ma, "meta.json"));
  meta["features"]["uses_speaker_adaptation"] = false;
  member(ma, "meta.json") = meta.dump();
  write_dir(tmp / "ali", ma);
  got = import_mfa_model(tmp / "ali");
  EXPECT_FALSE(got.bundle.alignment_model.has_value());
  EXPECT_FALSE(got.bundle.fmllr.has_value());
  EXPECT_FALSE(got.summary.speaker_adapted);
  // ... but a damaged one still fails it.
  member(ma, "final.alimdl").resize(member(ma, "final.alimdl").size() / 2);
  write_dir(tmp / "ali-bad", ma);
  const MfaImportError e = import_error(tmp / "ali-bad");
  // ASSERT stops the test before get_if is dereferenced on an error of another kind.
  ASSERT_EQ(e.kind(), MfaImportError::Kind::Parse);
  EXPECT_EQ(e.get_if<MfaImportError::Parse>()->file, "final.alimdl");
  // "uses_speaker_adaptation" without final.alimdl: not adapted.
  erase_member(ma, "final.alimdl");
  meta["features"]["uses_speaker_adaptation"] = true;
  member(ma, "meta.json") = meta.dump();
  write_dir(tmp / "no-ali", ma);
  EXPECT_FALSE(import_mfa_model(tmp / "no-ali").bundle.alignment_model.has_value());
}

TEST(MfaImport, SourcesAndMissingMembers) {
  TempDir tmp;
  const ModelBundle b = mfa_sample(small(Pipeline::Deltas));
  const Members m = mfa_members(b);
  // meta.json and phones.txt in a folder, tree at the top: the prefix comes from meta.json.
  {
    int code = 0;
    // m[0] and m[1] go under "model/", and tree is then added at the archive's top level. With
    // freep 0, libzip leaves the buffer to the caller, and m outlives zip_close, which reads it.
    write_zip(tmp / "split.zip", {m[0], m[1]}, "model/");
    zip_t* z = zip_open((tmp / "split.zip").c_str(), 0, &code);
    zip_file_add(z, "tree", zip_source_buffer(z, m[2].second.data(), m[2].second.size(), 0), 0);
    zip_close(z);
  }
  const std::string split = (tmp / "split.zip").string();
  // The import looks for tree under the prefix taken from meta.json, so the top-level tree is not
  // found.
  EXPECT_EQ(import_message(split), split + " does not look like an MFA model: no tree inside it");
  // Members one folder too deep in a directory.
  write_dir(tmp / "deep" / "inner", m);
  EXPECT_EQ(import_error(tmp / "deep").debug(),
            "Missing { path: \"" + (tmp / "deep").string() + "\", missing: \"meta.json\" }");
  // An archive without meta.json anywhere.
  write_zip(tmp / "nometa.zip", {m[1], m[2]});
  EXPECT_EQ(import_error(tmp / "nometa.zip").kind(), MfaImportError::Kind::Missing);
  // Not an archive, and not there at all.
  write_whole(tmp / "text.zip", "just some text\n");
  // A text file is reported as a zip error by kind, and a path that does not exist as an i/o error
  // naming the path.
  EXPECT_EQ(import_error(tmp / "text.zip").kind(), MfaImportError::Kind::Zip);
  const MfaImportError io = import_error(tmp / "absent.zip");
  EXPECT_EQ(io.message(), "i/o error on " + (tmp / "absent.zip").string() + ": No such file or directory (os error 2)");
  // A member of a directory that cannot be read names the member.
  write_dir(tmp / "unreadable", m);
  // A directory in place of lda.mat turns the read into an i/o error on that member's full path.
  std::filesystem::create_directory(tmp / "unreadable" / "lda.mat");
  EXPECT_EQ(import_message(tmp / "unreadable"),
            "i/o error on " + (tmp / "unreadable" / "lda.mat").string() + ": Is a directory (os error 21)");
  // Data of an entry that does not decompress, or fails its checksum: an i/o
  // error on the entry, prefix included.
  write_zip(tmp / "damaged.zip", m, "x/");
  std::string zip = read_bytes(tmp / "damaged.zip");
  // find gives the first occurrence of the entry name. The offset skips the name's 11 characters
  // plus a further 40 bytes, then 16 bytes are changed by XOR.
  const std::size_t data_at = zip.find("x/final.mdl") + 11 + 40;
  for (std::size_t i = data_at; i < data_at + 16; ++i) zip[i] = static_cast<char>(zip[i] ^ 0x5A);
  write_whole(tmp / "damaged.zip", zip);
  const MfaImportError damaged = import_error(tmp / "damaged.zip");
  EXPECT_EQ(damaged.kind(), MfaImportError::Kind::Io) << damaged.debug();
  // The message must begin with the prefixed entry name; rfind at position 0 tests for a prefix.
  EXPECT_EQ(damaged.message().rfind("i/o error on x/final.mdl: ", 0), 0u) << damaged.message();
  // An archive with stored (uncompressed) members reads too.
  write_zip(tmp / "stored.zip", m, "", ZIP_CM_STORE);
  EXPECT_TRUE(import_mfa_model(tmp / "stored.zip").bundle == expected_import(b));
}

TEST(MfaImport, PhonesTxt) {
  TempDir tmp;
  const ModelBundle b = mfa_sample(small(Pipeline::Deltas));
  // rest is phones_txt from the first "P0_B" line to the end, so each case can replace only the
  // lines before it.
  const std::string rest = phones_txt(b.phones).substr(phones_txt(b.phones).find("P0_B"));
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: imports
  };
  // Ids must run densely from 0, and id 0 may be omitted, in which case the table starts at 1.
  // Tabs, CR LF endings, blank lines, a leading '+' and a repeated identical line are accepted. In
  // the byte-order-mark case those bytes stay part of the first symbol, so it fails like "sil at
  // 0". UTF-8 indices count bytes in the whole text: "sil 1\n" is 6 bytes and "ab" 2 more, so the
  // bad sequence starts at 8.
  const std::vector<Case> cases = {
      {"with <eps>", "<eps> 0\nsil 1\nspn 2\n" + rest, ""},
      {"without <eps>", "sil 1\nspn 2\n" + rest, ""},
      {"tab, carriage return, blank lines, repeat", "\nsil\t1\r\nspn +2\n\nsil 1\n" + rest, ""},
      {"sil at 0", "sil 0\n",
       "line 1: symbol \"sil\" has id 0, but the table is at 1; phones.txt must list ids densely from 0"},
      {"gap", "sil 1\n\nspn 3\n",
       "line 3: symbol \"spn\" has id 3, but the table is at 2; phones.txt must list ids densely from 0"},
      {"symbol only", "sil 1\nspn \t\n", "line 2: expected \"<symbol> <id>\", got \"spn\""},
      {"word id", "sil one\n", "line 1: \"one\" is not an integer id"},
      {"negative id", "sil -1\n", "line 1: \"-1\" is not an integer id"},
      {"too large id", "sil 4294967296\n", "line 1: \"4294967296\" is not an integer id"},
      {"byte-order mark", "\xEF\xBB\xBF<eps> 0\n",
       "line 1: symbol \"\xEF\xBB\xBF<eps>\" has id 0, but the table is at 1; phones.txt must list ids densely from 0"},
      {"invalid UTF-8", "sil 1\nab\xC3\x28 2\n", "invalid utf-8 sequence of 1 bytes from index 8"},
      {"surrogate", "s\xED\xA0\x80 1\n", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"overlong", "s\xE0\x80\x80 1\n", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"bad third byte", "s\xE2\x82( 1\n", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"incomplete at the end", "sil 1\n\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 6"},
  };
  Members m = mfa_members(b);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    member(m, "phones.txt") = cases[i].text;
    const auto dir = tmp / std::to_string(i);
    write_dir(dir, m);
    if (cases[i].error.empty()) {
      // Cases with an empty error must import and give back exactly the sample's phone table.
      EXPECT_TRUE(import_mfa_model(dir).bundle.phones == b.phones) << cases[i].name;
    } else {
      EXPECT_EQ(import_error(dir).debug(), MfaImportError::bad_content("phones.txt", cases[i].error).debug())
          << cases[i].name;
    }
  }
  // A very long line is shown cut.
  member(m, "phones.txt") = std::string(5000, 'x') + "\n";
  write_dir(tmp / "long", m);
  EXPECT_LT(import_message(tmp / "long").size(), 400u);
}

TEST(MfaImport, SilencePhones) {
  TempDir tmp;
  const ModelBundle b = mfa_sample(small(Pipeline::Deltas));
  Members m = mfa_members(b);
  auto meta = nlohmann::json::parse(member(m, "meta.json"));
  // A silence phone the table lacks: the graph's silence phone becomes 1 and
  // only the OOV phone is a silence phone.
  meta["optional_silence_phone"] = "SIL";
  member(m, "meta.json") = meta.dump();
  write_dir(tmp / "a", m);
  MfaImport got = import_mfa_model(tmp / "a");
  EXPECT_EQ(got.bundle.graph.silence_phone, 1u);
  EXPECT_EQ(got.bundle.silence_phones, (std::vector<std::uint32_t>{2}));
  // The same phone as silence and OOV phone: one entry.
  meta["optional_silence_phone"] = "spn";
  member(m, "meta.json") = meta.dump();
  write_dir(tmp / "b", m);
  got = import_mfa_model(tmp / "b");
  EXPECT_EQ(got.bundle.graph.silence_phone, 2u);
  EXPECT_EQ(got.bundle.silence_phones, (std::vector<std::uint32_t>{2}));
  // meta.json that is not JSON.
  member(m, "meta.json") = "{\"a\": tru}";
  write_dir(tmp / "c", m);
  const MfaImportError e = import_error(tmp / "c");
  ASSERT_EQ(e.kind(), MfaImportError::Kind::BadContent);
  EXPECT_EQ(e.get_if<MfaImportError::BadContent>()->file, "meta.json");
  EXPECT_NE(e.message().find("at line 1 column"), std::string::npos) << e.message();
}

TEST(MfaImport, InconsistentModels) {
  TempDir tmp;
  const ModelBundle b = mfa_sample(small(Pipeline::Deltas));
  const TransitionModel& tm = b.transition_model;
  const std::size_t n = tm.num_transition_states();
  struct Case {
    const char* name;
    std::function<void(Members&)> change;
    std::string text;
  };
  auto with_mdl = [&](std::function<std::string()> mdl) {
    return [mdl](Members& m) { member(m, "final.mdl") = mdl(); };
  };
  // lps is indexed by transition id, which starts at 1, so slot 0 holds 0 and the vector has one
  // entry more than the id count.
  std::vector<float> lps{0.0f};
  for (std::uint32_t id = 1; id <= tm.num_transition_ids(); ++id) lps.push_back(tm.log_probs()[id]);
  std::vector<Tuple> fewer = tm.tuples();
  fewer.pop_back();
  std::vector<Tuple> other = tm.tuples();
  // Pdf 999 matches no tuple rebuilt from the tree, so tuple 0 gets no probabilities.
  other[0].forward_pdf = other[0].self_loop_pdf = 999;
  // Builds final.mdl from the given tuples, log-probabilities and acoustic model, keeping the
  // sample's topology.
  auto mdl_of = [&](const std::vector<Tuple>& tuples, const std::vector<float>& log_probs, const AmDiagGmm& am) {
    KaldiWriter w;
    w.header();
    write_transition_model(w, tm.topology(), tuples, log_probs);
    write_am(w, am);
    return w.take();
  };
  std::vector<DiagGmm> gmms = b.am.densities();
  gmms.pop_back();
  const AmDiagGmm one_fewer(gmms);
  // short_lps drops the last entry and keeps the leading slot 0.
  std::vector<float> short_lps(lps.begin(), lps.end() - 1);
  const std::vector<Case> cases = {
      {"fewer tuples", with_mdl([&] { return mdl_of(fewer, lps, b.am); }),
       fmt::format("rebuilt {} transition states from tree+topology, but final.mdl has {}", n, n - 1)},
      {"fewer GMMs", with_mdl([&] { return mdl_of(tm.tuples(), lps, one_fewer); }),
       fmt::format("tree yields {} pdfs but final.mdl has {} GMMs", b.am.num_pdfs(), b.am.num_pdfs() - 1)},
      {"short log-probabilities", with_mdl([&] { return mdl_of(tm.tuples(), short_lps, b.am); }),
       fmt::format("final.mdl's <LogProbs> holds {} entries, too few for its {} tuples", short_lps.size(), n)},
      {"a tuple differs", with_mdl([&] { return mdl_of(other, lps, b.am); }),
       fmt::format("no imported probabilities for tuple {}", tm.tuples()[0])},
  };
  // Each case starts from fresh members, so changes never carry over between cases.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Members m = mfa_members(b);
    cases[i].change(m);
    write_dir(tmp / std::to_string(i), m);
    EXPECT_EQ(import_error(tmp / std::to_string(i)).debug(), MfaImportError::inconsistent(cases[i].text).debug())
        << cases[i].name;
  }
}

// What the core would stop on with a fatal error, or what would break the
// bundle's invariants, ends the import with Inconsistent instead.
TEST(MfaImport, RefusesWhatTheCoreCannotUse) {
  TempDir tmp;
  const ModelBundle b = mfa_sample(small(Pipeline::Deltas));
  // Writes the changed bundle and requires Inconsistent with expect somewhere in the message.
  auto run = [&](const std::string& name, const ModelBundle& changed, const std::string& expect) {
    write_dir(tmp / name, mfa_members(changed));
    const MfaImportError e = import_error(tmp / name);
    EXPECT_EQ(e.kind(), MfaImportError::Kind::Inconsistent) << name << ": " << e.debug();
    EXPECT_NE(e.message().find(expect), std::string::npos) << name << ": " << e.message();
  };
  {
    // A zero probability in the topology: the transition model is written
    // from the model with its topology changed.
    ModelBundle z = b;
    Topology topo = z.transition_model.topology();
    // Zeroes the probability of the first transition of state 1 in the last topology entry. The
    // bundle itself stays unchanged, and only final.mdl is rewritten.
    topo.entries.back().states[1].transitions[0].second = 0.0f;
    Members m = mfa_members(z);
    KaldiWriter w;
    w.header();
    std::vector<float> lps(z.transition_model.log_probs());
    write_transition_model(w, topo, z.transition_model.tuples(), lps);
    write_am(w, z.am);
    member(m, "final.mdl") = w.take();
    write_dir(tmp / "zero", m);
    EXPECT_EQ(import_error(tmp / "zero").debug(),
              MfaImportError::inconsistent("zero probability in topology; remove the entry instead").debug());
  }
  {
    // A topology that covers no phones.
    Members m = mfa_members(b);
    KaldiWriter w;
    // A TransitionModel built by hand: empty topology vectors, no tuples, and a LogProbs vector
    // with a single 0. It is followed by the sample's real acoustic model.
    w.header().token("<TransitionModel>").token("<Topology>").int_vector(std::vector<int>{});
    w.int_vector(std::vector<int>{}).int32(0).token("</Topology>").token("<Tuples>").int32(0).token("</Tuples>");
    w.token("<LogProbs>").vector(std::vector<float>{0}).token("</LogProbs>").token("</TransitionModel>");
    write_am(w, b.am);
    member(m, "final.mdl") = w.take();
    write_dir(tmp / "nophones", m);
    EXPECT_EQ(import_error(tmp / "nophones").debug(),
              MfaImportError::inconsistent("topology covers no phones").debug());
  }
  {
    // GMMs of a dimension the pipeline does not produce.
    ModelBundle d = b;
    d.deltas.reset();  // plain MFCC: dimension num_ceps, but the GMMs have 3 * num_ceps
    run("dim", d, "has dimension 12, but the features have dimension 4");
  }
  {
    // A phone table that lacks phones of the topology.
    Members m = mfa_members(b);
    // With ids 0 to 2, the table counts 3 phones, so phone 3 of the topology falls outside it.
    member(m, "phones.txt") = "sil 1\nspn 2\n";
    write_dir(tmp / "phones", m);
    const MfaImportError e = import_error(tmp / "phones");
    EXPECT_EQ(e.kind(), MfaImportError::Kind::Inconsistent);
    EXPECT_NE(e.message().find("the topology covers phone 3, beyond the 3 phones"), std::string::npos) << e.message();
  }
}

}  // namespace
}  // namespace lumra::test
