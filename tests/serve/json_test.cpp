/*
 * Checks the serving layer's JSON helpers against exact text: number formatting at double and
 * float width, string escaping, and the comma placement of the streaming writer. Each test appends
 * into a fresh string or writer and compares the whole result.
 */
#include "serve/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lumra::test {
namespace {

using namespace lumra::serve;

// Whole values keep a trailing ".0" and others get their shortest digits; 1e15 stays decimal while
// 1e16 takes exponent form, and 1e-5 stays decimal while 1.5e-6 and 1e-7 do not. NaN and infinity
// become null.
TEST(Json, NumbersAreShortestAtTheirOwnWidth) {
  const struct {
    double value;
    const char* text;
  } doubles[] = {
      {0.0, "0.0"},         {-0.0, "-0.0"},         {1.0, "1.0"},
      {2.5, "2.5"},         {0.1, "0.1"},           {1e-7, "1e-7"},
      {1e-5, "0.00001"},    {1.5e-6, "1.5e-6"},     {1e15, "1000000000000000.0"},
      {1e16, "1e16"},       {1.5e20, "1.5e20"},     {-3.25, "-3.25"},
      {123.456, "123.456"}, {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : doubles) {
    std::string out;
    json_append_number(out, c.value);
    // Streaming the input value makes a failure show which case broke.
    EXPECT_EQ(out, c.text) << c.value;
  }
  // A float written at float width: 0.1f is "0.1", not the digits of its double.
  const struct {
    float value;
    const char* text;
  } floats[] = {{0.1f, "0.1"},   {-0.5f, "-0.5"},
                {1.0f, "1.0"},   {3.0517578e-05f, "0.000030517578"},
                {1e-7f, "1e-7"}, {std::numeric_limits<float>::quiet_NaN(), "null"}};
  // The float overload picks the shortest digits that round-trip at float width, so 3.0517578e-05f
  // keeps its short decimal form.
  for (const auto& c : floats) {
    std::string out;
    json_append_number(out, c.value);
    EXPECT_EQ(out, c.text) << c.value;
  }
}

TEST(Json, StringsEscapeQuotesBackslashesAndControls) {
  std::string out;
  json_append_string(out, "a\"b\\c\b\t\n\f\r\x01\x1f\x7f \xc3\xa9");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f\x7f \xc3\xa9\"");
}

TEST(Json, WriterPlacesCommas) {
  JsonWriter w;
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.integer(1);
  w.null();
  w.string("x");
  w.end_array();
  w.key("b");
  w.number(2.0);
  w.end_object();
  // The writer inserts every comma itself, between array elements and between key-value pairs, and
  // number() keeps the ".0" of a whole double.
  EXPECT_EQ(w.text(), R"({"a":[1,null,"x"],"b":2.0})");
}

}  // namespace
}  // namespace lumra::test
