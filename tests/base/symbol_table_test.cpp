/*
 * Checks SymbolTable's mapping between strings and dense ids. add gives each new string the next
 * id and returns the existing id for a repeat; find is an exact, case-sensitive lookup; symbol
 * maps an id back and raises Fatal when out of range; copies compare equal but change
 * independently.
 */
#include "base/symbol_table.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/error.h"

namespace lumra::test {

using namespace lumra::base;

namespace {

TEST(SymbolTable, AddFindAndSymbol) {
  SymbolTable t;
  EXPECT_EQ(t.add("<eps>"), 0u);
  EXPECT_EQ(t.add("sil"), 1u);
  EXPECT_EQ(t.add("spn"), 2u);
  EXPECT_EQ(t.add("sil"), 1u);  // present: old id, table unchanged
  EXPECT_EQ(t.size(), 3u);
  // Ids follow insertion order with no reserved strings, so the empty string simply takes the next
  // id, 3.
  EXPECT_EQ(t.add(""), 3u);  // the empty string is an ordinary symbol
  EXPECT_EQ(t.find(""), 3u);
  EXPECT_EQ(t.find("spn"), 2u);
  EXPECT_EQ(t.find("SIL"), std::nullopt);
  EXPECT_EQ(t.symbol(2), "spn");
  try {
    (void)t.symbol(4);
    ADD_FAILURE() << "no fatal error";
  } catch (const Fatal& f) {
    // The reported length is 4 because the empty string was added, so id 4 is the first out of
    // range.
    EXPECT_STREQ(f.what(), "index out of bounds: the len is 4 but the index is 4");
  }

  SymbolTable copy = t;
  EXPECT_EQ(copy, t);
  // Adding "a" to the copy leaves the original without it.
  EXPECT_EQ(copy.add("a"), 4u);
  EXPECT_EQ(t.find("a"), std::nullopt);
}

}  // namespace
}  // namespace lumra::test
