// NaN and infinite values in every float field of a model: the writer refuses a
// bundle holding one and writes nothing, and a file or MFA import holding one
// (a good model written by the code, then one float patched) is refused naming
// the file and the field.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "model/mfa_fixture.h"
#include "model/mfa_import.h"
#include "model/model_file/model_file.h"
#include "model/model_file/model_file_fixture.h"
#include "support/temp_dir.h"

namespace lumra::test {
namespace {

using namespace lumra::kaldi;
using namespace lumra::model;
namespace fs = std::filesystem;

// NaN and both infinities; every field is tried with all three.
constexpr double kNonFinite[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity()};

// A value no sample model holds by chance, written into the field under test
// so that its bytes can be found in the written file.
constexpr double kSentinel = 0.3141592653589793;

// The error text of `f`, or "(no error)".
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Error& e) {
    return e.message();
  }
  return "(no error)";
}

// `v` as the bytes of a float (width 4) or a double (width 8).
std::string raw_bytes(double v, std::size_t width) {
  std::string out(width, '\0');
  if (width == 4) {
    // Narrowing to float keeps NaN and the infinities, and makes the sentinel's bytes match what a
    // float field stores.
    const auto f = static_cast<float>(v);
    std::memcpy(out.data(), &f, 4);
  } else {
    std::memcpy(out.data(), &v, 8);
  }
  return out;
}

// Replaces the first of the `copies` occurrences of the sentinel's bytes.
std::string patch_sentinel(std::string data, double value, std::size_t width, std::size_t copies) {
  const std::string from = raw_bytes(kSentinel, width);
  std::size_t count = 0;
  // Counting every match first confirms the sentinel sits only in the field's own copies, so the
  // patch cannot hit unrelated bytes.
  for (auto at = data.find(from); at != std::string::npos; at = data.find(from, at + 1)) ++count;
  EXPECT_EQ(count, copies) << "the sentinel's bytes are not where the field is";
  const auto at = data.find(from);
  // Only the first copy is replaced, even when the field is stored more than once.
  if (at != std::string::npos) data.replace(at, width, raw_bytes(value, width));
  return data;
}

// The transition model with another topology (its probabilities are not
// derived again) and other log-probabilities.
TransitionModel rebuilt(const TransitionModel& tm, const Topology& topology, std::vector<float> log_probs,
                        std::vector<float> non_self_loop) {
  // from_fields keeps each array exactly as passed, so the new topology and log-probabilities are
  // taken without any derivation.
  return TransitionModel::from_fields(topology, tm.tuples(), tm.state_to_id(), tm.id_to_state(), tm.id_to_pdf(),
                                      std::move(log_probs), std::move(non_self_loop), tm.num_pdfs());
}

// One float field of a bundle: how to set it, the problem text expected for a bad value, and how
// the value appears in the file.
struct FieldCase {
  const char* name;
  SampleOptions options;
  std::function<void(ModelBundle&, double)> set;
  std::string problem;  // "{}" stands for the value
  std::size_t width = 4;
  std::size_t copies = 1;             // of the field's value in the file
  bool minus_infinity_valid = false;  // a gconst of -inf marks a bad component
};

std::vector<FieldCase> model_file_fields() {
  // This sample holds the optional LDA matrix, alignment model and pronunciation probabilities
  // that some cases write into.
  const SampleOptions lda{.pipeline = Pipeline::Lda, .speaker_adapted = true, .pron_probs = true};
  // Most fields are floats; narrowing the double keeps NaN and the infinities as they are.
  const auto f = [](double v) { return static_cast<float>(v); };
  return {
      {"mfcc option",
       {},
       [=](ModelBundle& b, double v) { b.mfcc.frame_shift_ms = f(v); },
       "the MFCC option frame_shift_ms is {}, but it must be finite"},
      {"lda matrix", lda, [=](ModelBundle& b, double v) { (*b.lda)(2, 5) = f(v); },
       "the LDA matrix's value at row 2, column 5 is {}, but it must be finite"},
      // Stored twice: in the bundle's topology and in the transition model's.
      {"topology probability",
       {},
       [=](ModelBundle& b, double v) {
         b.topology.entries[1].states[1].transitions[1].second = f(v);
         const TransitionModel& tm = b.transition_model;
         // The transition model holds its own topology, so it is rebuilt with the changed one;
         // otherwise the check would report that the topologies differ instead of the bad value.
         b.transition_model = rebuilt(tm, b.topology, tm.log_probs(), tm.non_self_loop_log_probs());
       },
       "the probability of the transition from state 1 to state 2 of topology entry 1 is {}, but it must be finite",
       4,
       2},
      {"transition log-probability",
       {},
       [=](ModelBundle& b, double v) { b.transition_model.set_transition_log_prob(7, f(v)); },
       "the log-probability of transition id 7 is {}, but it must be finite"},
      {"non-self-loop log-probability",
       {},
       [=](ModelBundle& b, double v) {
         const TransitionModel& tm = b.transition_model;
         std::vector<float> non_self = tm.non_self_loop_log_probs();
         non_self.at(3) = f(v);
         // The vector is copied, changed at index 3, and passed to a rebuilt model; the other
         // arrays are left unchanged.
         b.transition_model = rebuilt(tm, tm.topology(), tm.log_probs(), std::move(non_self));
       },
       "the non-self-loop log-probability of transition state 3 is {}, but it must be finite"},
      {"gmm weight",
       {},
       [=](ModelBundle& b, double v) { b.am.get_pdf_mut(2).weights[1] = f(v); },
       "pdf 2 of the acoustic model has weight {} at component 1, but weights must be positive and finite"},
      {"gmm mean term",
       {},
       [=](ModelBundle& b, double v) { b.am.get_pdf_mut(9).means_invvars(1, 2) = f(v); },
       "pdf 9 of the acoustic model has mean term {} at component 1, dimension 2, but mean terms must be finite"},
      {"gmm inverse variance",
       {},
       [=](ModelBundle& b, double v) { b.am.get_pdf_mut(4).inv_vars(0, 3) = f(v); },
       "pdf 4 of the acoustic model has inverse variance {} at component 0, dimension 3, but inverse variances must "
       "be positive and finite"},
      {"gmm gconst",
       {},
       [=](ModelBundle& b, double v) { b.am.get_pdf_mut(3).gconsts[1] = f(v); },
       "pdf 3 of the acoustic model has gconst {} at component 1, but gconsts must be finite or minus infinity",
       4,
       1,
       true},
      {"alignment model", lda,
       [=](ModelBundle& b, double v) { b.alignment_model->get_pdf_mut(5).means_invvars(0, 7) = f(v); },
       "pdf 5 of the alignment model has mean term {} at component 0, dimension 7, but mean terms must be finite"},
      {"fmllr min_count", lda, [](ModelBundle& b, double v) { b.fmllr->min_count = v; },
       "the fMLLR option min_count is {}, but it must be finite", 8},
      {"graph silence probability",
       {},
       [=](ModelBundle& b, double v) { b.graph.silence_prob = f(v); },
       "the graph option silence_prob is {}, but it must be finite"},
      {"global silence probability", lda,
       [=](ModelBundle& b, double v) { b.pron_probs->final_non_silence_correction = f(v); },
       "the pronunciation probabilities' final_non_silence_correction is {}, but it must be finite"},
      {"pronunciation probability", lda,
       [=](ModelBundle& b, double v) { b.pron_probs->by_word["hello"][1].silence_after_prob = f(v); },
       "the silence_after_prob of pronunciation 1 of word \"hello\" is {}, but it must be finite"},
  };
}

TEST(NonFiniteModelValues, WriterAndReaderRefuseEachField) {
  TempDir dir;
  for (const FieldCase& c : model_file_fields()) {
    for (const double value : kNonFinite) {
      SCOPED_TRACE(fmt::format("{} = {}", c.name, value));
      // number_text gives the spelling the messages use, such as "NaN" and "inf".
      const std::string problem = fmt::format(fmt::runtime(c.problem), base::text::number_text(value));
      // Only a gconst of minus infinity is allowed; for that value both the write and the read
      // must succeed.
      const bool valid = c.minus_infinity_valid && value < 0;

      // A bundle holding the value: the writer refuses it and leaves nothing.
      ModelBundle bad = make_sample_bundle(c.options);
      c.set(bad, value);
      const fs::path written = dir / "written.lumra";
      const std::string write_error = error_of([&] { ModelFile::write(written, bad); });
      if (valid) {
        EXPECT_EQ(write_error, "(no error)");
        // Removed so that, for the next value, the check that nothing was written starts with no
        // file present.
        fs::remove(written);
      } else {
        EXPECT_EQ(write_error, "failed to encode model: invalid model: " + problem);
        EXPECT_FALSE(fs::exists(written));
      }

      // A good file with the field's value patched.
      ModelBundle good = make_sample_bundle(c.options);
      // The sentinel is finite, so this bundle writes, and its bytes mark the field's place in the
      // file.
      c.set(good, kSentinel);
      const fs::path path = dir / "patched.lumra";
      ModelFile::write(path, good);
      // For the topology probability only the first of its two copies changes, yet the non-finite
      // value is still the problem reported.
      const std::string bytes = patch_sentinel(base::read_file(path), value, c.width, c.copies);
      write_whole(path, bytes);
      const std::string read_error = error_of([&] { ModelFile::read(path); });
      // The reader names the file path and gives the same problem text as the writer.
      EXPECT_EQ(read_error, valid ? "(no error)" : "failed to decode " + path.string() + ": invalid model: " + problem);
    }
  }
}

// The import's members, with one float of one Kaldi member patched.
struct MemberCase {
  const char* name;
  SampleOptions options;
  std::function<void(ModelBundle&, double)> set;
  const char* member;
  std::string problem;  // after "failed to parse {member}: at offset N: "; "{}" stands for the value
};

std::vector<MemberCase> import_fields() {
  // LDA with speaker adaptation produces the lda.mat and final.alimdl members that two cases
  // patch.
  const SampleOptions lda{.pipeline = Pipeline::Lda, .speaker_adapted = true};
  const auto f = [](double v) { return static_cast<float>(v); };
  return {
      {"topology probability",
       {},
       [=](ModelBundle& b, double v) {
         b.topology.entries[1].states[1].transitions[1].second = f(v);
         const TransitionModel& tm = b.transition_model;
         b.transition_model = rebuilt(tm, b.topology, tm.log_probs(), tm.non_self_loop_log_probs());
       },
       "final.mdl",
       "transition probability {} to state 2, but probabilities must be finite"},
      {"transition log-probability",
       {},
       [=](ModelBundle& b, double v) { b.transition_model.set_transition_log_prob(7, f(v)); },
       "final.mdl",
       "log-probability {} of transition id 7, but log-probabilities must be finite"},
      {"gmm weight",
       {},
       [=](ModelBundle& b, double v) { b.am.get_pdf_mut(2).weights[1] = f(v); },
       "final.mdl",
       "GMM weight {} at component 1, but GMM parameters must be finite"},
      {"gmm mean term",
       {},
       [=](ModelBundle& b, double v) { b.am.get_pdf_mut(9).means_invvars(1, 2) = f(v); },
       "final.mdl",
       "GMM mean term {} at component 1, dimension 2, but GMM parameters must be finite"},
      {"gmm inverse variance",
       {},
       [=](ModelBundle& b, double v) { b.am.get_pdf_mut(4).inv_vars(0, 3) = f(v); },
       "final.mdl",
       "GMM inverse variance {} at component 0, dimension 3, but GMM parameters must be finite"},
      {"alignment model", lda,
       [=](ModelBundle& b, double v) { b.alignment_model->get_pdf_mut(5).means_invvars(0, 7) = f(v); }, "final.alimdl",
       "GMM mean term {} at component 0, dimension 7, but GMM parameters must be finite"},
      {"lda matrix", lda, [=](ModelBundle& b, double v) { (*b.lda)(2, 5) = f(v); }, "lda.mat",
       "value {} at row 2, column 5, but matrix values must be finite"},
  };
}

std::string without_offsets(const std::string& s) {
  // An offset depends on where the float sits inside the member, so offsets are masked before
  // comparing.
  return std::regex_replace(s, std::regex("at offset [0-9]+"), "at offset N");
}

TEST(NonFiniteModelValues, ImportRefusesEachField) {
  TempDir dir;
  for (const MemberCase& c : import_fields()) {
    ModelBundle good = mfa_sample(c.options);
    c.set(good, kSentinel);
    const Members members = mfa_members(good);
    write_dir(dir / c.name, members);
    // The good import shows that the sentinel itself is accepted, so each failure below comes from
    // the patched value.
    ASSERT_NO_THROW(import_mfa_model(dir / c.name)) << c.name;
    for (const double value : kNonFinite) {
      SCOPED_TRACE(fmt::format("{} = {}", c.name, value));
      // Each value starts from an unpatched copy of the members.
      Members patched = members;
      member(patched, c.member) = patch_sentinel(member(patched, c.member), value, 4, 1);
      const fs::path model = dir / "patched.zip";
      // The good model was imported from a folder, and the patched one is imported from a zip
      // archive.
      write_zip(model, patched);
      EXPECT_EQ(without_offsets(error_of([&] { import_mfa_model(model); })),
                fmt::format("failed to parse {}: at offset N: ", c.member) +
                    fmt::format(fmt::runtime(c.problem), base::text::number_text(value)));
    }
  }
}

// JSON holds no NaN or infinity; a number beyond a 32-bit float's range would
// become one.
TEST(NonFiniteModelValues, ImportRefusesMetaNumbersBeyondFloat) {
  TempDir dir;
  const ModelBundle good = mfa_sample({});
  struct Case {
    const char* path;  // JSON pointer of the number
    const char* text;
    std::string problem;
  };
  const Case cases[] = {
      {"/silence_probability", "1e39", "silence_probability is 1e+39, which is not a finite 32-bit float"},
      {"/final_silence_correction", "-1e39", "final_silence_correction is -1e+39, which is not a finite 32-bit float"},
      {"/features/frame_shift", "3.5e38", "frame_shift is 3.5e+38, which is not a finite 32-bit float"},
      // Beyond a double too: the JSON reader's own refusal.
      {"/features/dither", "1e400", "number overflow parsing '1e400'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Members members = mfa_members(good);
    nlohmann::json meta = meta_for(good);
    // A placeholder of 12345 is set first, then its text is replaced, so the JSON carries the
    // exact spelling under test (such as 1e39) and not the library's own form.
    meta[nlohmann::json::json_pointer(c.path)] = 12345;
    std::string text = meta.dump();
    text.replace(text.find("12345"), 5, c.text);
    member(members, "meta.json") = text;
    write_dir(dir / "m", members);
    // Unlike the Kaldi members, errors in meta.json carry no offset.
    EXPECT_EQ(error_of([&] { import_mfa_model(dir / "m"); }), "failed to parse meta.json: " + c.problem);
  }
}

}  // namespace
}  // namespace lumra::test
