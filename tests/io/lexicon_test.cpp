#include "io/lexicon.h"

#include <gtest/gtest.h>

namespace lumra::test {

using namespace lumra::io;

namespace {

using Names = std::vector<std::string>;

Names table_of(const CorpusOptions& options, const char* dict_text) {
  std::optional<Dictionary> dict;
  if (dict_text) dict = Dictionary::parse(dict_text, "d");
  const CorpusBuilder b = Lexicon::build(options, dict ? &*dict : nullptr);
  return b.phones().symbols();
}

TEST(Lexicon, PhoneTableOrderAndIds) {
  const CorpusOptions pd;  // silence sil, OOV spn, position-dependent
  CorpusOptions flat;
  flat.position_dependent = false;

  const char* aa_b_sil = "x AA B\ny sil AA\n";
  EXPECT_EQ(table_of(pd, aa_b_sil),
            (Names{"<eps>", "sil", "spn", "AA_B", "AA_E", "AA_I", "AA_S", "B_B", "B_E", "B_I", "B_S"}));
  EXPECT_EQ(table_of(flat, aa_b_sil), (Names{"<eps>", "sil", "spn", "AA", "B"}));

  // AA1 sorts before AA_B (digit before underscore); AA_B stands for AA.
  EXPECT_EQ(table_of(pd, "x AA_B AB\ny AA1\n"),
            (Names{"<eps>", "sil", "spn", "AA1_B", "AA1_E", "AA1_I", "AA1_S", "AA_B", "AA_E", "AA_I", "AA_S", "AB_B",
                   "AB_E", "AB_I", "AB_S"}));
  // Silence and OOV phones never get variants.
  EXPECT_EQ(table_of(pd, "x sil_S spn_B\n"), (Names{"<eps>", "sil", "spn"}));
  // A base reached twice takes its ids once; upper case sorts before lower case.
  EXPECT_EQ(table_of(flat, "x b AA_E\ny AA B\n"), (Names{"<eps>", "sil", "spn", "AA", "B", "b"}));
  EXPECT_EQ(table_of(flat, "x Z\n"), (Names{"<eps>", "sil", "spn", "Z"}));

  CorpusOptions same = pd;
  same.oov_phone = "sil";
  const CorpusBuilder b = Lexicon::build(same, nullptr);
  EXPECT_EQ(b.phones().symbols(), (Names{"<eps>", "sil"}));
  EXPECT_EQ(b.silence_phones(), (std::vector<std::uint32_t>{1, 1}));

  // Without a dictionary only the three fixed names, whatever the options.
  EXPECT_EQ(table_of(pd, nullptr), (Names{"<eps>", "sil", "spn"}));
  EXPECT_EQ(Lexicon::build(pd, nullptr).silence_phones(), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(Lexicon::build(pd, nullptr).utterances().empty());
}

TEST(Lexicon, StripPositionSuffix) {
  const std::pair<const char*, const char*> table[] = {
      {"AH_B", "AH"}, {"AH_E", "AH"}, {"AH_I", "AH"},     {"AH_S", "AH"}, {"AH_BE", "AH_BE"}, {"AH_X", "AH_X"},
      {"_S", ""},     {"S", "S"},     {"AH_B_E", "AH_B"}, {"", ""},       {"sil", "sil"},
  };
  for (const auto& [name, base] : table) EXPECT_EQ(strip_position_suffix(name), base) << name;
}

}  // namespace
}  // namespace lumra::test
