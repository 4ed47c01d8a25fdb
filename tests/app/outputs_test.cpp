// TextGrid paths: mirrored ids, collisions and ids that would leave the folder.
#include "app/outputs.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace lumra::test {
namespace {

using namespace lumra::cli;

TEST(OutputPaths, MirrorAndCollisions) {
  const std::vector<std::string> ids = {"spk1/u1", "take.alt", "take.new", "a.b", "a",  "a",
                                        "a",       "take",     ".hidden",  "c.x", "c.y"};
  const auto paths = assign_textgrid_paths("out", ids);
  ASSERT_EQ(paths.size(), ids.size());
  const std::vector<std::pair<std::string, std::optional<std::string>>> expected = {
      {"out/spk1/u1.TextGrid", std::nullopt},
      // "take" is named by take.TextGrid and holds it, though it comes later.
      {"out/take.alt.TextGrid", "take"},
      {"out/take.new.TextGrid", "take"},
      {"out/a.b.TextGrid", "a"},
      {"out/a.TextGrid", std::nullopt},
      {"out/a-2.TextGrid", "a"},  // "a.TextGrid" is a's own plain name
      {"out/a-3.TextGrid", "a"},
      {"out/take.TextGrid", std::nullopt},
      {"out/.hidden.TextGrid", std::nullopt},
      // Without an utterance of the stem's name the first in order holds it.
      {"out/c.TextGrid", std::nullopt},
      {"out/c.y.TextGrid", "c.x"},
  };
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(paths[i].path, std::filesystem::path(expected[i].first));
    EXPECT_EQ(paths[i].collided_with, expected[i].second);
  }
  // A renamed file never takes another utterance's plain name.
  const auto p2 = assign_textgrid_paths("o", std::vector<std::string>{"x.a", "x.b", "x.b.c"});
  EXPECT_EQ(p2[0].path, "o/x.TextGrid");
  EXPECT_EQ(p2[2].path, "o/x.b.TextGrid");
  EXPECT_EQ(p2[1].path, "o/x.b-2.TextGrid");
}

TEST(OutputPaths, IdsThatWouldLeaveTheFolderAreRefused) {
  for (const std::string id : {"../x", "a/../../x", "/etc/passwd", "", ".", "a//b", "a/./b", "a/", ".."}) {
    SCOPED_TRACE(id);
    try {
      assign_textgrid_paths("out", std::vector<std::string>{id});
      ADD_FAILURE() << "accepted";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), "utterance id " + id + " does not name a file inside out");
    }
  }
}

}  // namespace
}  // namespace lumra::test
