/*
 * Checks the Kaldi binary primitive readers against hand-built bytes that follow a "\0B" header.
 * Each case is rendered as text: the value and the cursor after it, or the KaldiReadError debug
 * form, so one string comparison checks the value, the bytes consumed and the error details
 * together. Little-endian fields come from the test-only KaldiWriter, and raw bytes come from b.
 * Each reader is wrapped in a lambda whose text names the kind of value it read. Separate tests
 * cover the header check, cutting of long tokens, raw byte takes with float block decoding, and
 * capped reservations.
 */
#include "model/kaldi_io/read.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "model/kaldi_io/kaldi_writer.h"

namespace lumra::test {
namespace {

using namespace lumra::kaldi;
using namespace lumra::model;

// The uint32 overload writes four bytes; a negative int32 is passed cast to uint32 so that its
// two's-complement bytes are written.
std::string le32(std::uint32_t v) { return KaldiWriter().le(v).take(); }
// Taking a double makes this write eight bytes, as in the DM and DV payloads and in the double
// passed to read_float.
std::string le64(double v) { return KaldiWriter().le(v).take(); }
// Each int is narrowed to one char, so values such as 252 or 255 give the byte of that unsigned
// value.
std::string b(std::initializer_list<int> bytes) {
  std::string s;
  for (int x : bytes) s.push_back(static_cast<char>(x));
  return s;
}

// The outcome of one read as text: the value and the cursor after it, or the
// error's debug form.
std::string outcome(const std::function<std::string(KaldiReader&)>& read, const std::string& body) {
  // The header is prepended so that the expected offsets count from the start of the whole data.
  // For example, an int32 with its size byte ends at 2 + 1 + 4 = 7.
  const std::string data = std::string("\0B", 2) + body;
  try {
    KaldiReader r = check_binary_header(data);
    std::string v = read(r);
    return v + " @" + std::to_string(r.pos);
  } catch (const base::Error& e) {
    // Only errors whose root is a KaldiReadError get the debug form. Any other error is labelled
    // and given with its message, so a wrong error type still fails visibly.
    const auto* k = e.root_as<KaldiReadError>();
    return k ? k->debug() : std::string("other error: ") + e.what();
  }
}

std::string floats(const std::vector<float>& v) {
  std::string s = "[";
  // Values are joined with single spaces, with none before the first or after the last, so an
  // empty vector renders as "[]".
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + base::text::shortest(v[i]);
  return s + "]";
}

// Each rendering starts with the kind of read, so a right value from the wrong reader still
// mismatches.
const auto kInt = [](KaldiReader& r) { return "int " + std::to_string(read_int32(r)); };
const auto kUint = [](KaldiReader& r) { return "uint " + std::to_string(read_uint32(r)); };
const auto kFloat = [](KaldiReader& r) { return "float " + base::text::shortest(read_float(r)); };
const auto kToken = [](KaldiReader& r) { return "token " + base::quoted(read_token(r)); };
const auto kExpectTopology = [](KaldiReader& r) {
  expect_token(r, "<Topology>");
  return std::string("ok");
};
const auto kMatrix = [](KaldiReader& r) {
  const KaldiMatrix m = read_matrix(r);
  return "matrix " + std::to_string(m.rows) + "x" + std::to_string(m.cols) + " " + floats(m.data);
};
const auto kVector = [](KaldiReader& r) { return "vector " + floats(read_vector(r)); };
const auto kIntVector = [](KaldiReader& r) {
  std::string s = "ints [";
  for (auto v : read_int_vector(r)) s += " " + std::to_string(v);
  return s + " ]";
};

// One table row: a reader, the bytes after the header and the exact text outcome expects.
struct Case {
  const char* name;
  std::function<std::string(KaldiReader&)> read;
  std::string body;  // after the "\0B" header
  std::string expect;
};

TEST(KaldiPrimitives, ByteFixtures) {
  const double tie = 1.0 + std::ldexp(1.0, -24);  // halfway between 1 and the next single
  // Offsets in the expectations include the two header bytes. In "int32 cut short" the size byte
  // sits at 2, so the value starts at 3. The four bytes it needs meet only two present, hence need
  // 2. In "integer vector claiming 2^31-1 elements" the payload starts at 2 + 1 + 4 = 7 and needs
  // (2^31 - 1) * 4 = 8589934588 bytes. In "matrix too large for any file" the product (2^31 - 1)^2
  // * 8 exceeds 64 bits, and the expected need is the largest 64-bit value.
  const std::vector<Case> cases = {
      // integers
      {"int32", kInt, b({4}) + le32(static_cast<std::uint32_t>(-7)), "int -7 @7"},
      {"int32 at the end of the data", kInt, "", "Eof { offset: 2, need: 1 }"},
      {"int32 with an unsigned size byte", kInt, b({252}) + le32(1),
       "BadWidth { offset: 2, what: \"integer\", want: 4, got: 252 }"},
      {"int32 cut short", kInt, b({4, 1, 2}), "Eof { offset: 3, need: 2 }"},
      {"uint32", kUint, b({252}) + le32(0xFFFFFFFFu), "uint 4294967295 @7"},
      {"uint32 with a signed size byte", kUint, b({4}) + le32(1),
       "BadWidth { offset: 2, what: \"unsigned integer\", want: 4, got: 4 }"},
      // floats
      {"single", kFloat, b({4}) + KaldiWriter().le(1.5f).take(), "float 1.5 @7"},
      {"double narrowed", kFloat, b({8}) + le64(0.1), "float 0.1 @11"},
      {"double narrowed, tie to even", kFloat, b({8}) + le64(tie), "float 1 @11"},
      {"float with size byte 2", kFloat, b({2, 0, 0}), "BadWidth { offset: 2, what: \"float\", want: 4, got: 2 }"},
      {"double cut short", kFloat, b({8}) + le32(0), "Eof { offset: 3, need: 4 }"},
      // tokens
      {"token after white space, space consumed", kToken, "\t\n ToPdf X", "token \"ToPdf\" @11"},
      {"token before a line feed", kToken, "ToPdf\nX", "token \"ToPdf\" @7"},
      {"token at the end of the data", kToken, "ToPdf", "token \"ToPdf\" @7"},
      {"white space only", kToken, " \r\f\t", "Eof { offset: 6, need: 1 }"},
      {"vertical tab is not white space", kToken, "\vA ", "token \"\\u{b}A\" @5"},
      {"invalid UTF-8 in a token", kToken, "A\xff ", "token \"A\xEF\xBF\xBD\" @5"},
      {"expected token", kExpectTopology, "<Topology> ", "ok @13"},
      {"other token", kExpectTopology, "  <Topo> ",
       "BadToken { offset: 2, expected: \"<Topology>\", found: \"<Topo>\" }"},
      {"token with quote and backslash", kExpectTopology, "a\"b\\ ",
       "BadToken { offset: 2, expected: \"<Topology>\", found: \"a\\\"b\\\\\" }"},
      // matrices
      {"empty matrix, no rows", kMatrix, "FM " + b({4}) + le32(0) + b({4}) + le32(9), "matrix 0x9 [] @15"},
      {"empty matrix, no columns", kMatrix, "FM " + b({4}) + le32(5) + b({4}) + le32(0), "matrix 5x0 [] @15"},
      {"double matrix 2x3", kMatrix,
       "DM " + b({4}) + le32(2) + b({4}) + le32(3) + le64(1) + le64(2) + le64(3) + le64(4) + le64(5) + le64(-0.5),
       "matrix 2x3 [1 2 3 4 5 -0.5] @63"},
      {"single matrix 1x2", kMatrix,
       "FM " + b({4}) + le32(1) + b({4}) + le32(2) + KaldiWriter().le(0.25f).le(-3.0f).take(),
       "matrix 1x2 [0.25 -3] @23"},
      {"negative matrix rows", kMatrix, " FM " + b({4}) + le32(static_cast<std::uint32_t>(-1)) + b({4}) + le32(3),
       "Malformed { offset: 2, msg: \"negative matrix dims -1x3\" }"},
      {"matrix type token", kMatrix, "XM ", "BadToken { offset: 2, expected: \"FM or DM\", found: \"XM\" }"},
      {"matrix elements missing", kMatrix, "FM " + b({4}) + le32(2) + b({4}) + le32(2) + le32(0) + le32(0),
       "Eof { offset: 15, need: 8 }"},
      {"matrix too large for any file", kMatrix, "DM " + b({4}) + le32(0x7FFFFFFF) + b({4}) + le32(0x7FFFFFFF),
       "Eof { offset: 15, need: 18446744073709551615 }"},
      {"matrix row count cut short", kMatrix, "FM " + b({4, 1}), "Eof { offset: 6, need: 3 }"},
      // vectors
      {"single vector", kVector, "FV " + b({4}) + le32(2) + KaldiWriter().le(1.0f).le(2.5f).take(),
       "vector [1 2.5] @18"},
      {"double vector", kVector, "DV " + b({4}) + le32(1) + le64(-2), "vector [-2] @18"},
      {"negative vector length", kVector, "FV " + b({4}) + le32(static_cast<std::uint32_t>(-2)),
       "Malformed { offset: 2, msg: \"negative vector dim -2\" }"},
      {"vector type token", kVector, "FM ", "BadToken { offset: 2, expected: \"FV or DV\", found: \"FM\" }"},
      {"vector elements missing", kVector, "FV " + b({4}) + le32(3) + le32(0), "Eof { offset: 10, need: 8 }"},
      // integer vectors
      {"integer vector", kIntVector, b({4}) + le32(2) + le32(5) + le32(static_cast<std::uint32_t>(-1)),
       "ints [ 5 -1 ] @15"},
      {"empty integer vector", kIntVector, b({4}) + le32(0), "ints [ ] @7"},
      {"integer vector element width 8", kIntVector, b({8}) + le32(0),
       "BadWidth { offset: 2, what: \"integer-vector element\", want: 4, got: 8 }"},
      {"integer vector without size byte", kIntVector, "", "Eof { offset: 2, need: 1 }"},
      {"integer vector count cut short", kIntVector, b({4, 1}), "Eof { offset: 3, need: 3 }"},
      {"negative integer vector length", kIntVector, b({4}) + le32(static_cast<std::uint32_t>(-1)),
       "Malformed { offset: 2, msg: \"negative integer-vector length -1\" }"},
      {"integer vector elements missing", kIntVector, b({4}) + le32(3) + le32(1), "Eof { offset: 7, need: 8 }"},
      {"integer vector claiming 2^31-1 elements", kIntVector, b({4}) + le32(0x7FFFFFFF),
       "Eof { offset: 7, need: 8589934588 }"},
  };
  // The case name is streamed into the failure message, so a mismatch names its row.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.read, c.body), c.expect) << c.name;
}

TEST(KaldiPrimitives, Header) {
  // Header errors are assumed to have a KaldiReadError root here; the lambda dereferences the cast
  // without a check.
  auto header = [](std::string data) {
    try {
      return "pos " + std::to_string(check_binary_header(data).pos);
    } catch (const base::Error& e) {
      return e.root_as<KaldiReadError>()->debug();
    }
  };
  EXPECT_EQ(header(std::string("\0B", 2)), "pos 2");
  // NotBinary reports the first two bytes in hex, here '<' and 'T' from a text-form model.
  EXPECT_EQ(header("<TransitionModel> <Topology>"), "NotBinary { found: [3c, 54] }");
  EXPECT_EQ(header(std::string("\0b", 2)), "NotBinary { found: [00, 62] }");
  // A single byte reports the missing second byte at offset 1, while empty data reports both at
  // offset 0.
  EXPECT_EQ(header(std::string("\0", 1)), "Eof { offset: 1, need: 1 }");
  EXPECT_EQ(header(""), "Eof { offset: 0, need: 2 }");
  // The user-facing message is checked separately from the debug form, including its escaped \0B.
  try {
    check_binary_header("<T");
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "not a Kaldi binary file: expected a \\0B header, found [3c, 54]");
  }
}

TEST(KaldiPrimitives, LongTokensAreShownCut) {
  // The trailing space ends the token, so the cursor must pass all 100000 bytes and the space.
  const std::string body = std::string(100000, 'x') + " ";
  const std::string data = std::string("\0B", 2) + body;
  KaldiReader r = check_binary_header(data);
  const std::string t = read_token(r);
  EXPECT_EQ(r.pos, data.size());
  // The token is read to its end but returned cut to kMaxTokenBytes followed by an ellipsis.
  EXPECT_EQ(t, std::string(kMaxTokenBytes, 'x') + "\u2026");
}

TEST(KaldiPrimitives, TakeBytesAndFloatBlocks) {
  const std::string data = std::string("\0B", 2) + "abcdef";
  KaldiReader r = check_binary_header(data);
  EXPECT_EQ(take_bytes(r, 4), "abcd");
  EXPECT_EQ(r.pos, 6u);
  try {
    // Five bytes are asked with two left at offset 6, so the error reports need 3.
    take_bytes(r, 5);
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.root_as<KaldiReadError>()->debug(), "Eof { offset: 6, need: 3 }");
  }
  // With width 8 each double is narrowed to a float, and with width 4 floats are read directly;
  // empty input gives an empty vector.
  EXPECT_EQ(decode_float_block(KaldiWriter().le(1.0).le(-2.0).take(), 8), (std::vector<float>{1.0f, -2.0f}));
  EXPECT_EQ(decode_float_block(KaldiWriter().le(0.5f).take(), 4), (std::vector<float>{0.5f}));
  EXPECT_TRUE(decode_float_block("", 4).empty());
}

TEST(KaldiPrimitives, ReservationsAreCappedByTheData) {
  const std::string data = std::string("\0B", 2) + std::string(100, ' ');
  KaldiReader r = check_binary_header(data);
  // With 100 bytes after the header, a request for 2^30 is cut to 10. The next line shows that a
  // smaller request of 3 is kept.
  EXPECT_EQ(capped_reserve(r, 1u << 30, 10, 8), 10u);
  EXPECT_EQ(capped_reserve(r, 3, 10, 8), 3u);
  const std::string big(std::size_t(8) << 20, ' ');
  // The reader is built directly at position 0 with no header, over 8 MiB of data.
  KaldiReader r2{big, 0};
  // On this data a request for 2^30 elements of width 64 drops to 2^20 / 64 = 16384.
  EXPECT_EQ(capped_reserve(r2, 1u << 30, 1, 64), (std::size_t(1) << 20) / 64);
}

}  // namespace
}  // namespace lumra::test
