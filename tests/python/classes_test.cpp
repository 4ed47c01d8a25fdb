// Reprs of edge-case records that no model file holds, and the number texts.
#include "python/classes.h"

#include <Python.h>
#include <gtest/gtest.h>

#include <string>

#include "model/model_file/model_file_fixture.h"

namespace lumra::test {
namespace {

using namespace lumra::py;

// Returns "<error>" when repr raises or its result cannot be read as UTF-8, so a bad repr fails
// the comparison instead of crashing.
std::string repr(const Ref& o) {
  Ref s = Ref::steal(PyObject_Repr(o.get()));
  Py_ssize_t n = 0;
  const char* p = s ? PyUnicode_AsUTF8AndSize(s.get(), &n) : nullptr;
  return p ? std::string(p, static_cast<std::size_t>(n)) : "<error>";
}

TEST(PythonClasses, ModelWithoutPhonesOrPdfs) {
  model::ModelBundle bundle = lumra::test::make_sample_bundle();
  // The table keeps only "<eps>"; the expected phones=0 shows that symbol is not counted as a
  // phone.
  bundle.phones = base::SymbolTable();
  bundle.phones.add("<eps>");
  // An empty acoustic model gives feature_dim=0.
  bundle.am = kaldi::AmDiagGmm();
  Ref model = new_model(ModelRecord{std::make_shared<const model::ModelBundle>(std::move(bundle)), {}, {}});
  EXPECT_EQ(repr(model), "Model(phones=0, feature_dim=0, speaker_adapted=false)");
  Ref phones = Ref::steal(PyObject_GetAttrString(model.get(), "phones"));
  ASSERT_TRUE(phones);
  EXPECT_EQ(PyList_Size(phones.get()), 0);

  model::ModelBundle empty = lumra::test::make_sample_bundle();
  // Without even "<eps>" the count is still 0, while feature_dim 39 comes from the sample bundle's
  // untouched acoustic model.
  empty.phones = base::SymbolTable();
  Ref no_symbols = new_model(ModelRecord{std::make_shared<const model::ModelBundle>(std::move(empty)), {}, {}});
  EXPECT_EQ(repr(no_symbols), "Model(phones=0, feature_dim=39, speaker_adapted=false)");
}

TEST(PythonClasses, TimesPrintWithThreeDecimalsOfTheExactValue) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {1.5, "1.500"},    {0.0005, "0.001"},  // the double is a little above 0.0005
      {0.0625, "0.062"},                     // an exact tie goes to the even digit
      {0.1875, "0.188"}, {2.0004999, "2.000"}, {1234.5678, "1234.568"}, {0.0, "0.000"},
  };
  // fixed3 rounds the exact binary value. The double for 0.0005 lies just above it, giving 0.001.
  // 0.0625 and 0.1875 are exact ties that go to the even digit, 0.062 and 0.188. 2.0004999 rounds
  // down.
  for (const auto& c : cases) EXPECT_EQ(classes::fixed3(c.v), c.text) << c.v;
}

TEST(PythonClasses, RecordsOfResultObjectsAreCopies) {
  Ref word = new_word(WordRecord{"a", 0.0, 1.0, {PhoneRecord{"p", 0.0, 0.5}, PhoneRecord{"q", 0.5, 1.0}}});
  // The repr shows the phone count, not the phones themselves.
  EXPECT_EQ(repr(word), "Word(label=\"a\", start=0.000, end=1.000, phones=2)");
  Ref phones = Ref::steal(PyObject_GetAttrString(word.get(), "phones"));
  ASSERT_EQ(PyList_Size(phones.get()), 2);
  // PyList_GetItem returns a borrowed reference, so it is wrapped with Ref::borrow rather than
  // steal.
  EXPECT_EQ(repr(Ref::borrow(PyList_GetItem(phones.get(), 1))), "Phone(label=\"q\", start=0.500, end=1.000)");
  // A record with a label outside UTF-8 still prints.
  Ref odd = new_phone(PhoneRecord{"a\xff", 0.0, 0.0});
  // The invalid byte 0xff is replaced in the output instead of making repr fail.
  EXPECT_EQ(repr(odd), "Phone(label=\"a\xef\xbf\xbd\", start=0.000, end=0.000)");
}

}  // namespace
}  // namespace lumra::test
