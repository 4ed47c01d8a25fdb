#include "serve/file_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/error.h"
#include "base/log.h"
#include "fixtures.h"
#include "support/temp_dir.h"

namespace lumra::test {
namespace {

using namespace lumra::serve;
namespace fs = std::filesystem;

void touch(const fs::path& p) { write_text(p, "x"); }

std::vector<std::string> ids_of(const FileIndex& index) { return index.ids; }

TEST(FileIndex, PairsRanksAndNamesRecordings) {
  TempDir dir;
  const fs::path root = dir.path();
  touch(root / "a.WAV");
  two_tier_textgrid(1.5).write(root / "a.TextGrid");
  touch(root / "b.Flac");
  touch(root / "c.MP3");
  touch(root / "d.TEXTGRID");  // no audio: not indexed
  touch(root / "e.ogg");
  touch(root / "f.m4a");
  touch(root / "notes.txt");
  touch(root / "r.mp3");
  touch(root / "r.flac");
  touch(root / "s.mp3");
  touch(root / "s.flac");
  touch(root / "s.wav");
  touch(root / "s1/x.wav");
  write_text(root / "s1/x.TextGrid", "not a textgrid");
  touch(root / "x.words.wav");
  touch(root / ".wav");
  touch(root / ".hidden.wav");
  touch(root / ".cache/z.wav");
  touch(root / "B.wav");
  touch(root / "ab.wav");
  touch(root / "a/b.wav");

  const FileIndex index = FileIndex::scan(root, std::nullopt);
  EXPECT_EQ(ids_of(index),
            (std::vector<std::string>{".hidden", "B", "a", "a/b", "ab", "b", "c", "r", "s", "s1/x", "x.words"}));
  const FileEntry& a = index.entries.at("a");
  EXPECT_EQ(a.audio, "a.WAV");
  EXPECT_EQ(a.textgrid, "a.TextGrid");
  EXPECT_EQ(a.duration, 1.5);
  EXPECT_EQ(a.audio_path, root / "a.WAV");
  EXPECT_EQ(index.entries.at("r").audio, "r.flac");
  EXPECT_EQ(index.entries.at("s").audio, "s.wav");
  const FileEntry& x = index.entries.at("s1/x");
  EXPECT_EQ(x.textgrid, "s1/x.TextGrid");
  EXPECT_FALSE(x.duration);  // unparsable: attached without a duration
  EXPECT_FALSE(index.entries.at("b").textgrid);
}

TEST(FileIndex, AudioFolderPairsTextGridsByStem) {
  TempDir dir;
  const fs::path root = dir / "root";
  const fs::path audio = dir / "audio";
  two_tier_textgrid(1).write(root / "s2/x.TextGrid");
  two_tier_textgrid(1).write(root / "s1/y.TextGrid");
  two_tier_textgrid(1).write(root / "s2/y.TextGrid");
  two_tier_textgrid(1).write(root / "k.TextGrid");
  touch(root / "k.mp3");
  touch(audio / "deep/sub/x.wav");
  touch(audio / "y.wav");
  touch(audio / "k.wav");
  const FileIndex index = FileIndex::scan(root, audio);
  EXPECT_EQ(index.ids, (std::vector<std::string>{"k", "s1/y", "s2/x", "s2/y"}));
  EXPECT_EQ(index.entries.at("s2/x").audio, (audio / "deep/sub/x.wav").string());
  EXPECT_EQ(index.entries.at("k").audio, "k.mp3");
  EXPECT_EQ(index.entries.at("s1/y").audio_path, index.entries.at("s2/y").audio_path);
}

TEST(FileIndex, LinksLoopingBackOrPointingOutAreSkipped) {
  TempDir dir;
  const fs::path root = dir / "root";
  const fs::path outside = dir / "outside";
  touch(root / "spk/a.wav");
  touch(outside / "secret.wav");
  touch(outside / "dir/other.wav");
  fs::create_directory_symlink(root, root / "spk/loop");       // back to an ancestor
  fs::create_directory_symlink(root / "spk", root / "again");  // a folder reached twice
  fs::create_symlink(outside / "secret.wav", root / "leak.wav");
  fs::create_directory_symlink(outside / "dir", root / "outdir");
  fs::create_symlink(root / "spk/a.wav", root / "inside.wav");  // inside: followed
  fs::create_symlink(root / "missing.wav", root / "dangling.wav");

  const FileIndex index = FileIndex::scan(root, std::nullopt);
  const auto has = [&](const std::string& id) { return index.entries.count(id) == 1; };
  // The folder reached under two names is walked once, under whichever the
  // listing meets first; nothing outside the root and no loop shows up.
  EXPECT_EQ(index.ids.size(), 2u);
  EXPECT_TRUE(has("inside"));
  EXPECT_TRUE(has("spk/a") != has("again/a"));
}

TEST(FileIndex, MissingRootIsEmptyWithAWarning) {
  base::log::CaptureLog log;
  TempDir dir;
  const FileIndex index = FileIndex::scan(dir / "nope", std::nullopt);
  EXPECT_TRUE(index.ids.empty());
  ASSERT_EQ(log.find("cannot read " + (dir / "nope").string(), base::log::Level::Warn).size(), 1u);
}

TEST(FileIndex, LookupRescansAtMostEveryTwoSeconds) {
  TempDir dir;
  touch(dir / "a.wav");
  const AppState state = AppState::create(dir.path(), std::nullopt);
  EXPECT_EQ(index_len(*state.index), 1u);
  touch(dir / "b.wav");
  EXPECT_FALSE(lookup(state, "b"));  // the last scan is fresh
  {
    std::lock_guard lock(state.index->mutex);
    state.index->index.scanned_at -= std::chrono::seconds(3);
  }
  const auto b = lookup(state, "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->audio, "b.wav");
  fs::remove_all(dir / "a.wav");
  rescan(state);  // fresh again: nothing changes
  EXPECT_TRUE(lookup(state, "a"));
}

TEST(FileIndex, ServedFilesMustResolveInsideTheServedFolders) {
  TempDir dir;
  touch(dir / "root/a.wav");
  touch(dir / "outside.wav");
  const AppState state = AppState::create(fs::canonical(dir / "root"), std::nullopt);
  EXPECT_EQ(open_served_file(state, dir / "root/a.wav").length(), 1u);
  // A link swapped in after the scan.
  fs::remove(dir / "root/a.wav");
  fs::create_symlink(dir / "outside.wav", dir / "root/a.wav");
  EXPECT_THROW(open_served_file(state, dir / "root/a.wav"), base::Error);
  EXPECT_THROW(open_served_file(state, dir / "root/../outside.wav"), base::Error);
}

}  // namespace
}  // namespace lumra::test
