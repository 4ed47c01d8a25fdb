/*
 * Tests the model-file codec's Writer and Reader. It checks the exact bytes written for each
 * primitive, round trips of edge values, acceptance of padded varints, the exact message for each
 * malformed input, and the bound on reserve hints. Small helpers build byte strings from int
 * lists, capture a Writer's output through take(), and turn a thrown CodecError into its message.
 * Each check is a table of named cases, and the case name is streamed into any failure so the
 * failing input is identified.
 */
#include "model/model_file/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace lumra::test {

using namespace lumra::model;
using namespace lumra::model::codec;

namespace {

// Each int is narrowed to char, so 0x80 to 0xFF become the raw bytes they name and cases can spell
// encodings in hex.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// Runs f on a fresh Writer and returns the bytes take() hands back.
std::string encode(const std::function<void(Writer&)>& f) {
  Writer w;
  f(w);
  return w.take();
}

// Runs `f` on a reader of `data` and returns the codec message it fails with.
std::string decode_error(const std::string& data, const std::function<void(Reader&)>& f) {
  Reader r(data);
  try {
    f(r);
  } catch (const CodecError& e) {
    return e.what();
  }
  // Returned when f reads without throwing, so a case that expects an error fails as a readable
  // mismatch.
  return "(no error)";
}

// Varints are little-endian base-128. For 300, the low seven bits are 0x2C, plus the continuation
// bit gives 0xAC, and 300 >> 7 = 2 gives 0x02. Zigzag maps -1 to 1 and 1 to 2, and sends INT32_MIN
// to 0xFFFFFFFF, a five-byte varint. Floats are little-endian IEEE: 1.0f is 0x3F800000.
TEST(ModelFileCodec, GoldenEncodings) {
  struct Case {
    const char* name;
    std::function<void(Writer&)> write;
    std::string expected;
  };
  const Case cases[] = {
      {"count 300", [](Writer& w) { w.length(300); }, bytes({0xAC, 0x02})},
      {"varint 0", [](Writer& w) { w.varint_u64(0); }, bytes({0})},
      {"varint 127", [](Writer& w) { w.varint_u32(127); }, bytes({0x7F})},
      {"varint 128", [](Writer& w) { w.varint_u32(128); }, bytes({0x80, 0x01})},
      {"u32 max", [](Writer& w) { w.varint_u32(0xFFFFFFFFu); }, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
      {"u64 max", [](Writer& w) { w.varint_u64(~std::uint64_t{0}); },
       bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"present deltas 2/2",
       [](Writer& w) {
         // Tag 1 marks a present option; the two varints after it are its payload.
         w.option_tag(true);
         w.varint_u32(2);
         w.varint_u32(2);
       },
       bytes({1, 2, 2})},
      {"zigzag -1", [](Writer& w) { w.zigzag_i32(-1); }, bytes({1})},
      {"zigzag 1", [](Writer& w) { w.zigzag_i32(1); }, bytes({2})},
      {"zigzag 0", [](Writer& w) { w.zigzag_i32(0); }, bytes({0})},
      {"zigzag min", [](Writer& w) { w.zigzag_i32(std::numeric_limits<std::int32_t>::min()); },
       bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
      {"string sil", [](Writer& w) { w.string("sil"); }, bytes({3, 's', 'i', 'l'})},
      {"f32 1.0", [](Writer& w) { w.f32(1.0f); }, bytes({0x00, 0x00, 0x80, 0x3F})},
      {"f64 -2.0", [](Writer& w) { w.f64(-2.0); }, bytes({0, 0, 0, 0, 0, 0, 0, 0xC0})},
      {"bools", [](Writer& w) { w.boolean(false), w.boolean(true); }, bytes({0, 1})},
      {"matrix 1x2",
       [](Writer& w) {
         // Per the expected bytes, the matrix layout is a format byte 1, then rows, cols and
         // element count, then each float. The 0x3 case still writes cols 3 with count 0.
         w.matrix(base::MatrixF(1, 2, std::vector<float>{1.0f, -2.0f}));
       },
       bytes({1, 1, 2, 2, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0})},
      {"empty matrix 0x3", [](Writer& w) { w.matrix(base::MatrixF(0, 3)); }, bytes({1, 0, 3, 0})},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.write), c.expected) << c.name;
}

// The values straddle varint width boundaries (127/128, 16383/16384), the u32 limit and both i32
// extremes. One writer emits everything, so the reader must consume in the same order, and
// remaining() == 0 shows nothing was left over.
TEST(ModelFileCodec, RoundTripsValues) {
  const std::uint64_t u64s[] = {0, 1, 127, 128, 300, 16383, 16384, 0xFFFFFFFFull, 1ull << 35, ~std::uint64_t{0}};
  const std::int32_t i32s[] = {0,
                               1,
                               -1,
                               2,
                               -2,
                               63,
                               -64,
                               1 << 20,
                               std::numeric_limits<std::int32_t>::max(),
                               std::numeric_limits<std::int32_t>::min()};
  const float f32s[] = {
      0.0f, -0.0f, 1.5f, -3.25e-20f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min()};
  Writer w;
  for (auto v : u64s) w.varint_u64(v);
  for (auto v : i32s) w.zigzag_i32(v);
  for (auto v : f32s) w.f32(v);
  // NaN never compares equal, so it is written apart from f32s and checked with isnan.
  w.f32(std::numeric_limits<float>::quiet_NaN());
  w.string("");
  // Two-byte and four-byte UTF-8 sequences must pass the reader's UTF-8 check unchanged.
  w.string("h\xC3\xA9llo \xF0\x9F\x98\x80");
  w.f32_seq(std::vector<float>{1, 2, 3});
  // A 2x0 matrix holds no elements, but its row count must still come back as 2.
  w.matrix(base::MatrixF(2, 0));
  const std::string data = w.take();

  Reader r(data);
  for (auto v : u64s) EXPECT_EQ(r.varint_u64(), v);
  for (auto v : i32s) EXPECT_EQ(r.zigzag_i32(), v);
  for (auto v : f32s) {
    const float got = r.f32();
    // -0.0f == 0.0f, so only the separate signbit check catches a lost sign.
    EXPECT_EQ(std::signbit(got), std::signbit(v));
    EXPECT_EQ(got, v);
  }
  EXPECT_TRUE(std::isnan(r.f32()));
  EXPECT_EQ(r.string(), "");
  EXPECT_EQ(r.string(), "h\xC3\xA9llo \xF0\x9F\x98\x80");
  EXPECT_EQ(r.f32_seq(), (std::vector<float>{1, 2, 3}));
  const auto m = r.matrix();
  EXPECT_EQ(m.rows(), 2u);
  EXPECT_EQ(m.cols(), 0u);
  EXPECT_EQ(r.remaining(), 0u);
}

// These are padded encodings. 0x80 0x00 is zero in two bytes. The five-byte u32 ends in 0x0F,
// filling bits 28 to 31. The ten-byte u64 gets bit 0 from its first byte and bit 63 from its final
// 0x01. The reader accepts all three rather than demanding the shortest form.
TEST(ModelFileCodec, AcceptsNonMinimalVarints) {
  const std::string data =
      bytes({0x80, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01});
  Reader r(data);
  EXPECT_EQ(r.varint_u32(), 0u);
  EXPECT_EQ(r.varint_u32(), 0xFFFFFFFFu);
  EXPECT_EQ(r.varint_u64(), 1ull | (1ull << 63));
}

// A u32's fifth byte carries only bits 28 to 31, so 0x10, a continuation bit, or zigzag's 0x1F all
// overflow it. A u64's tenth byte carries only bit 63, so 2 is refused. Huge claimed lengths must
// fail as end of buffer instead of allocating. The overflow case's rows are eight 0xFF bytes then
// 0x7F, giving 2^63-1, and its cols end in 0x10 at bit 28, giving 2^32.
TEST(ModelFileCodec, DecodeFailures) {
  const std::string end(kEndOfBuffer);
  struct Case {
    const char* name;
    std::string data;
    std::function<void(Reader&)> read;
    std::string message;
  };
  const Case cases[] = {
      {"empty byte", "", [](Reader& r) { r.byte(); }, end},
      {"unterminated varint", bytes({0x80, 0x80}), [](Reader& r) { r.varint_u64(); }, end},
      {"u32 fifth byte 0x10", bytes({0x80, 0x80, 0x80, 0x80, 0x10}), [](Reader& r) { r.varint_u32(); },
       "varint did not terminate within the 5 bytes of a u32"},
      {"u32 six bytes", bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), [](Reader& r) { r.varint_u32(); },
       "varint did not terminate within the 5 bytes of a u32"},
      {"u64 tenth byte 2", bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}),
       [](Reader& r) { r.varint_u64(); }, "varint did not terminate within the 10 bytes of a u64"},
      {"zigzag too wide", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x1F}), [](Reader& r) { r.zigzag_i32(); },
       "varint did not terminate within the 5 bytes of a u32"},
      {"bool 2", bytes({2}), [](Reader& r) { r.boolean(); }, std::string(kBadBool)},
      {"option tag 2", bytes({2}), [](Reader& r) { r.option_tag(); }, std::string(kBadOptionTag)},
      {"short f32", bytes({0, 0, 0}), [](Reader& r) { r.f32(); }, end},
      {"short f64", bytes({0, 0, 0, 0, 0, 0, 0}), [](Reader& r) { r.f64(); }, end},
      {"string past end", bytes({4, 's', 'i', 'l'}), [](Reader& r) { r.string(); }, end},
      {"huge string length", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 'a'}),
       [](Reader& r) { r.string(); }, end},
      {"invalid utf-8", bytes({2, 0xC3, 0x28}), [](Reader& r) { r.string(); }, std::string(kBadUtf8)},
      {"overlong utf-8", bytes({2, 0xC0, 0xAF}), [](Reader& r) { r.string(); }, std::string(kBadUtf8)},
      {"surrogate", bytes({3, 0xED, 0xA0, 0x80}), [](Reader& r) { r.string(); }, std::string(kBadUtf8)},
      {"above U+10FFFF", bytes({4, 0xF4, 0x90, 0x80, 0x80}), [](Reader& r) { r.string(); }, std::string(kBadUtf8)},
      {"enum index", bytes({6}), [](Reader& r) { r.enum_index(6, "WindowType"); },
       "Deserialization failed: invalid WindowType variant index 6, expected below 6"},
      {"f32 sequence past end", bytes({3, 0, 0, 0, 0}), [](Reader& r) { r.f32_seq(); }, end},
      {"huge f32 sequence", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}),
       [](Reader& r) { r.f32_seq(); }, end},
      {"matrix format 2", bytes({2, 0, 0, 0}), [](Reader& r) { r.matrix(); },
       "Deserialization failed: invalid matrix format 2, expected 1"},
      {"matrix 2x3 with 5", bytes({1, 2, 3, 5, 0, 0, 0, 0}), [](Reader& r) { r.matrix(); },
       "Deserialization failed: matrix of 2 x 3 holds 5 elements"},
      {"matrix overflow",
       bytes({1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x80, 0x80, 0x80, 0x80, 0x10, 0}),
       [](Reader& r) { r.matrix(); },
       "Deserialization failed: matrix of 9223372036854775807 x 4294967296 elements overflows"},
      {"matrix data past end", bytes({1, 1, 2, 2, 0, 0, 0, 0}), [](Reader& r) { r.matrix(); }, end},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.data, c.read), c.message) << c.name;
}

// A count no larger than the remaining bytes comes back as is (50 and 100 of 100 bytes), while 101
// gives 0. With kMaxPreallocBytes of data and 32-byte elements, the hint is capped at
// kMaxPreallocBytes / 32, so a claimed count cannot reserve beyond what the input could hold.
TEST(ModelFileCodec, ReserveHintIsBoundedByRemainingBytes) {
  const std::string data(100, '\0');
  Reader r(data);
  EXPECT_EQ(r.reserve_hint(50, 8), 50u);
  EXPECT_EQ(r.reserve_hint(100, 8), 100u);
  EXPECT_EQ(r.reserve_hint(101, 8), 0u);  // more elements than bytes: reserve nothing
  const std::string big(kMaxPreallocBytes, '\0');
  Reader rb(big);
  EXPECT_EQ(rb.reserve_hint(kMaxPreallocBytes, 32), kMaxPreallocBytes / 32);
}

}  // namespace
}  // namespace lumra::test
