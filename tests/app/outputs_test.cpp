// TextGrid paths (mirrored ids, collisions, ids that would leave the folder)
// and the writer of an alignment's files.
#include "app/outputs.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "model/model_file/model_file_fixture.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumra::test {
namespace {

using namespace lumra::app;
namespace fs = std::filesystem;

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

// Utterances of one word without audio (durations then come from the frames),
// each aligned to one phone of 20 frames unless its id is in `failing`.
struct Written {
  io::Corpus corpus;
  std::vector<std::optional<io::UtteranceIntervals>> results;
};
Written aligned(const std::vector<std::string>& ids, const std::vector<std::string>& failing = {}) {
  Written w;
  for (const std::string& id : ids) {
    io::Utterance u;
    u.id = id;
    u.speaker = "s";
    u.audio_path = "/nonexistent/" + id + ".wav";
    u.words = {"w"};
    w.corpus.utterances.push_back(u);
    if (std::find(failing.begin(), failing.end(), id) != failing.end()) {
      w.results.emplace_back();
      continue;
    }
    io::UtteranceIntervals iv;
    iv.id = id;
    iv.frame_shift = 0.01f;
    iv.phones.push_back({1, 0, 20});
    iv.words.push_back({0, 0, 0, 20});
    w.results.emplace_back(std::move(iv));
  }
  return w;
}

TEST(WriteAlignmentOutputs, WritesEachUtteranceOnceAndReportsRenaming) {
  TempDir dir;
  const model::ModelBundle bundle = make_sample_bundle();
  const Written w = aligned({"s/a.b", "s/a", "s/gone"}, {"s/gone"});
  std::vector<std::pair<std::string, OutputPath>> renamed;
  const WrittenAlignments out =
      write_alignment_outputs(dir.path() / "out", w.corpus, bundle, w.results, true, {},
                              [&](const std::string& id, const OutputPath& p) { renamed.emplace_back(id, p); });
  EXPECT_EQ(out.written, 2u);
  EXPECT_EQ(out.failed, std::vector<std::string>{"s/gone"});
  EXPECT_EQ(out.ctm, dir.path() / "out" / "alignment.ctm");
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0].first, "s/a.b");
  EXPECT_EQ(renamed[0].second.path, dir.path() / "out/s/a.b.TextGrid");
  EXPECT_EQ(renamed[0].second.collided_with, "s/a");
  EXPECT_NE(read_bytes(dir.path() / "out/s/a.TextGrid").find("xmax = 0.2"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "out/s/a.b.TextGrid"));
  EXPECT_FALSE(fs::exists(dir.path() / "out/s/gone.TextGrid"));
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "out/alignment.words.ctm"));
}

// Files are written in parallel, the longest first; every file is tried, and
// when several fail the error names the first of them in corpus order.
TEST(WriteAlignmentOutputs, TheFirstFailureInCorpusOrderIsReported) {
  TempDir dir;
  const model::ModelBundle bundle = make_sample_bundle();
  Written w = aligned({"s/a", "s/b", "s/c"});
  // s/c has the most phones, so it is written first.
  auto& c = *w.results[2];
  c.phones = {{1, 0, 20}, {1, 20, 40}, {1, 40, 60}};
  c.words = {{0, 0, 0, 60}};
  // A folder in a TextGrid's place: the finished file cannot be renamed there.
  const fs::path out = dir.path() / "out";
  for (const char* name : {"s/a.TextGrid/x", "s/c.TextGrid/x"}) fs::create_directories(out / name);
  try {
    write_alignment_outputs(out, w.corpus, bundle, w.results, false, {}, nullptr);
    ADD_FAILURE() << "written";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message().rfind("failed to write " + (out / "s/a.TextGrid").string(), 0), 0u) << e.message();
  }
}

TEST(WriteAlignmentOutputs, RefusalsComeBeforeAnyFile) {
  TempDir dir;
  const model::ModelBundle bundle = make_sample_bundle();
  const fs::path out = dir.path() / "out";
  struct Case {
    std::vector<std::string> ids;
    std::size_t results;  // entries handed over
    std::string message;
  };
  const std::vector<Case> cases = {
      // "ok" comes first and would be written first.
      {{"ok", "../x"}, 2, "utterance id ../x does not name a file inside " + out.string()},
      {{"ok", "sub/../../x"}, 2, "utterance id sub/../../x does not name a file inside " + out.string()},
      {{"ok", "b"}, 1, "aligner returned 1 results for 2 utterances"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Written w = aligned(c.ids);
    w.results.resize(c.results);
    try {
      write_alignment_outputs(out, w.corpus, bundle, w.results, true, {}, nullptr);
      ADD_FAILURE() << "written";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(dir.path() / "x.TextGrid"));
  }
}

}  // namespace
}  // namespace lumra::test
