/*
 * Checks the three typed error families (model files, Kaldi object reads and MFA imports) through
 * one parameterized test and a few direct ones. Each case builds an error with a named constructor
 * and raises it through base::Error. The test then compares its message, its chain of source
 * messages and its debug form. debug_of and root_links dispatch on the root's type, so one shared
 * checker serves all three families. The direct tests cover added context, kind() and the
 * one-line, valid-UTF-8 text kept in errors.
 */
#include "model/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "support/typed_error_case.h"

namespace lumra::test {

using namespace lumra::model;

namespace {

// OS error text used as the nested source of the Io cases; it appears inside the outer message and
// again alone as the last link of the chain.
const std::string kOs = "No such file or directory (os error 2)";

// Tries each family in turn on the root error; any other root type gives a fixed marker, so a
// mismatch shows up as a failed comparison rather than a null dereference.
std::string debug_of(const base::Error& e) {
  if (auto* m = e.root_as<ModelFileError>()) return m->debug();
  if (auto* k = e.root_as<KaldiReadError>()) return k->debug();
  if (auto* i = e.root_as<MfaImportError>()) return i->debug();
  return "<untyped>";
}

// A case with a nested source, such as ModelIo, expects a two-link chain: the full message, then
// the source text alone. A case without one expects only its message. The name becomes the test
// suffix.
std::vector<TypedErrorCase> cases() {
  using M = ModelFileError;
  using K = KaldiReadError;
  using I = MfaImportError;
  // Shared by KaldiBadWidth and MfaParse: the same Kaldi error is a root in one case and the
  // nested source of a Parse error in the other, where the message gains the prefix "failed to
  // parse tree: ".
  const std::string tree_msg = "at offset 9: expected a 4-byte integer, but the size byte says 252";
  return {
      // Model files.
      {"ModelIo",
       raise<M>([] { return M::io("out/model.lumra", kOs); }),
       "i/o error on out/model.lumra: " + kOs,
       {"i/o error on out/model.lumra: " + kOs, kOs},
       "Io { path: \"out/model.lumra\", source: \"" + kOs + "\" }"},
      {"ModelBadMagicZip",
       raise<M>([] {
         // The magic is four raw bytes, printed as two-digit lowercase hex; only the message also
         // prints the expected magic.
         return M::bad_magic("m.zip", {'P', 'K', 3, 4});
       }),
       "m.zip is not a lumra model file (bad magic [50, 4b, 03, 04], expected [4c, 55, 4d, 52])",
       {"m.zip is not a lumra model file (bad magic [50, 4b, 03, 04], expected [4c, 55, 4d, 52])"},
       "BadMagic { path: \"m.zip\", found: [50, 4b, 03, 04] }"},
      {"ModelTruncated",
       raise<M>([] { return M::truncated("m.lumra", 7, 8); }),
       "m.lumra is truncated: 7 bytes, need at least 8",
       {"m.lumra is truncated: 7 bytes, need at least 8"},
       "Truncated { path: \"m.lumra\", len: 7, need: 8 }"},
      {"ModelVersion",
       raise<M>([] { return M::version_mismatch("m.lumra", 1, 2); }),
       "m.lumra has format version 1, but this build reads version 2",
       {"m.lumra has format version 1, but this build reads version 2"},
       "VersionMismatch { path: \"m.lumra\", found: 1, expected: 2 }"},
      {"ModelDecode",
       raise<M>([] { return M::decode("m.lumra", "unexpected end of input"); }),
       "failed to decode m.lumra: unexpected end of input",
       {"failed to decode m.lumra: unexpected end of input", "unexpected end of input"},
       "Decode { path: \"m.lumra\", source: \"unexpected end of input\" }"},
      {"ModelEncode",
       raise<M>([] { return M::encode("sequence too long"); }),
       "failed to encode model: sequence too long",
       {"failed to encode model: sequence too long", "sequence too long"},
       "Encode { source: \"sequence too long\" }"},
      // Kaldi objects.
      {"KaldiEof",
       raise<K>([] { return K::eof(12, 3); }),
       "unexpected end of file at offset 12: need 3 more bytes",
       {"unexpected end of file at offset 12: need 3 more bytes"},
       "Eof { offset: 12, need: 3 }"},
      {"KaldiNotBinaryText",
       raise<K>([] {
         // The found bytes are printed as hex, so '<' and 'T' appear as 3c and 54.
         return K::not_binary({'<', 'T'});
       }),
       "not a Kaldi binary file: expected a \\0B header, found [3c, 54]",
       {"not a Kaldi binary file: expected a \\0B header, found [3c, 54]"},
       "NotBinary { found: [3c, 54] }"},
      {"KaldiBadToken",
       raise<K>([] { return K::bad_token(2, "<TransitionModel>", "<Topo\"lo\\gy>"); }),
       R"(at offset 2: expected token "<TransitionModel>", found "<Topo\"lo\\gy>")",
       {R"(at offset 2: expected token "<TransitionModel>", found "<Topo\"lo\\gy>")"},
       R"(BadToken { offset: 2, expected: "<TransitionModel>", found: "<Topo\"lo\\gy>" })"},
      {"KaldiBadTokenControls",
       raise<K>([] { return K::bad_token(0, "<A>", std::string("a\tb\r\n\0\x01\x7f", 8)); }),
       R"(at offset 0: expected token "<A>", found "a\tb\r\n\0\u{1}\u{7f}")",
       {R"(at offset 0: expected token "<A>", found "a\tb\r\n\0\u{1}\u{7f}")"},
       R"(BadToken { offset: 0, expected: "<A>", found: "a\tb\r\n\0\u{1}\u{7f}" })"},
      {"KaldiBadWidth",
       raise<K>([] { return K::bad_width(9, "integer", 4, 252); }),
       tree_msg,
       {tree_msg},
       "BadWidth { offset: 9, what: \"integer\", want: 4, got: 252 }"},
      {"KaldiMalformed",
       raise<K>([] { return K::malformed(40, "negative dimension -3"); }),
       "at offset 40: negative dimension -3",
       {"at offset 40: negative dimension -3"},
       "Malformed { offset: 40, msg: \"negative dimension -3\" }"},
      // MFA imports.
      {"MfaIo",
       raise<I>([] { return I::io("english_mfa.zip", kOs); }),
       "i/o error on english_mfa.zip: " + kOs,
       {"i/o error on english_mfa.zip: " + kOs, kOs},
       "Io { path: \"english_mfa.zip\", source: \"" + kOs + "\" }"},
      {"MfaZip",
       raise<I>([] { return I::zip("x.zip", "Not a zip archive"); }),
       "x.zip is not a readable zip archive: Not a zip archive",
       {"x.zip is not a readable zip archive: Not a zip archive", "Not a zip archive"},
       "Zip { path: \"x.zip\", source: \"Not a zip archive\" }"},
      {"MfaMissing",
       raise<I>([] { return I::missing("x.zip", "tree"); }),
       "x.zip does not look like an MFA model: no tree inside it",
       {"x.zip does not look like an MFA model: no tree inside it"},
       "Missing { path: \"x.zip\", missing: \"tree\" }"},
      {"MfaParse",
       raise<I>([] { return I::parse("tree", K::bad_width(9, "integer", 4, 252)); }),
       "failed to parse tree: " + tree_msg,
       {"failed to parse tree: " + tree_msg, tree_msg},
       "Parse { file: \"tree\", source: BadWidth { offset: 9, what: \"integer\", want: 4, got: 252 } }"},
      {"MfaBadContent",
       raise<I>([] { return I::bad_content("phones.txt", "line 3: id 7 is not dense"); }),
       "failed to parse phones.txt: line 3: id 7 is not dense",
       {"failed to parse phones.txt: line 3: id 7 is not dense"},
       "BadContent { file: \"phones.txt\", msg: \"line 3: id 7 is not dense\" }"},
      {"MfaInconsistent",
       raise<I>([] { return I::inconsistent("12 tuples, final.mdl has 13"); }),
       "the imported tree and topology do not agree with final.mdl: 12 tuples, final.mdl has 13",
       {"the imported tree and topology do not agree with final.mdl: 12 tuples, final.mdl has 13"},
       "Inconsistent(\"12 tuples, final.mdl has 13\")"},
  };
}

class TypedErrorText : public ::testing::TestWithParam<TypedErrorCase> {};

// Picks the links_of overload from the root's dynamic type; an unknown root gives an empty chain.
std::vector<std::string> root_links(const base::Error& e) {
  if (auto* m = e.root_as<ModelFileError>()) return links_of(*m);
  if (auto* k = e.root_as<KaldiReadError>()) return links_of(*k);
  if (auto* i = e.root_as<MfaImportError>()) return links_of(*i);
  return {};
}

TEST_P(TypedErrorText, MessageChainAndDebugForm) { expect_typed_error(GetParam(), debug_of, root_links); }

// Each case's name becomes its test name, so names must be unique and usable as gtest parameter
// names.
INSTANTIATE_TEST_SUITE_P(All, TypedErrorText, ::testing::ValuesIn(cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// Added context becomes a prefix joined by ": ", while root_as still reaches the original
// ModelFileError and returns null for an unrelated type.
TEST(TypedErrors, ContextAndRootSurviveWrapping) {
  base::Error e = base::Error::from_root(ModelFileError::io("m.lumra", kOs));
  e.add_context("loading the model");
  EXPECT_EQ(e.message(), "loading the model: i/o error on m.lumra: " + kOs);
  const ModelFileError* root = e.root_as<ModelFileError>();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->kind(), ModelFileError::Kind::Io);
  EXPECT_EQ(root->get_if<ModelFileError::Io>()->path, "m.lumra");
  EXPECT_EQ(e.root_as<KaldiReadError>(), nullptr);
}

// kind() names the variant the constructor built; the KaldiReadError nested in a Parse error keeps
// its own kind.
TEST(TypedErrors, KindFollowsVariantOrder) {
  EXPECT_EQ(ModelFileError::encode("x").kind(), ModelFileError::Kind::Encode);
  EXPECT_EQ(KaldiReadError::malformed(0, "x").kind(), KaldiReadError::Kind::Malformed);
  EXPECT_EQ(MfaImportError::inconsistent("x").kind(), MfaImportError::Kind::Inconsistent);
  const auto parse = MfaImportError::parse("final.mdl", KaldiReadError::eof(5, 4));
  EXPECT_EQ(parse.get_if<MfaImportError::Parse>()->source.kind(), KaldiReadError::Kind::Eof);
}

// The stray 0xff byte becomes the three-byte encoding of U+FFFD, in the stored path and in the
// message alike.
TEST(TypedErrors, PathsAndTokensStayValidOneLineText) {
  // A path that is not UTF-8 is stored with U+FFFD in place of the bad byte.
  const auto e = ModelFileError::truncated(std::string("a\xff.lumra"), 3, 8);
  EXPECT_EQ(e.get_if<ModelFileError::Truncated>()->path, "a\xEF\xBF\xBD.lumra");
  EXPECT_EQ(e.message(), "a\xEF\xBF\xBD.lumra is truncated: 3 bytes, need at least 8");

  // Tokens: non-ASCII printable text passes, line separators and C1 controls are escaped.
  EXPECT_EQ(base::quoted("é\u2028\u0085x\xfe"), "\"é\\u{2028}\\u{85}x\xEF\xBF\xBD\"");
  // A newline in a token must not reach what() as a raw newline, so the message stays on one line.
  const auto k = KaldiReadError::bad_token(0, "<A>", "line1\nline2");
  EXPECT_EQ(std::string(k.what()).find('\n'), std::string::npos);
}

}  // namespace
}  // namespace lumra::test
