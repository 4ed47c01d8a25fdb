/*
 * Tests FileIndex, which walks a root folder and lists recordings by id: the relative path without
 * its extension. Each id is paired with a TextGrid and its duration. The AppState built over the
 * index rescans on lookup at most every two seconds, reads only the TextGrids that changed since
 * the last scan, and keeps answering from the old index while a rescan reads files. Served files
 * are opened only when they resolve inside the served folders and are regular files. Tests move
 * scanned_at back by 3 s under the index mutex to make the next lookup or rescan stale.
 */
#include "serve/file_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "base/error.h"
#include "base/log.h"
#include "fixtures.h"
#include "support/temp_dir.h"

namespace lumra::test {
namespace {

using namespace lumra::serve;
namespace fs = std::filesystem;

// One byte is enough for indexing, which looks at names, not audio content.
void touch(const fs::path& p) { write_text(p, "x"); }

// The ids in their sorted order.
std::vector<std::string> ids_of(const FileIndex& index) { return index.ids; }

// Ids sort bytewise, so ".hidden" and "B" come before "a", and the inner dot of "x.words" is kept.
// Extensions are matched ignoring case, and .ogg, .m4a and .txt are not indexed. For one stem, wav
// wins over flac and flac over mp3. A bare ".wav", files in hidden folders and TextGrids without
// audio are left out, and an unparsable TextGrid is attached without a duration.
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

// With an audio folder, the ids come from the root's TextGrids, and audio is found by stem at any
// depth, stored as a full path. Audio next to the TextGrid in the root wins, so "k" keeps k.mp3,
// and two TextGrids with the same stem share one audio file.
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

  // The loop, the links that lead outside the root and the dangling link are all skipped, leaving
  // two ids.
  const FileIndex index = FileIndex::scan(root, std::nullopt);
  const auto has = [&](const std::string& id) { return index.entries.count(id) == 1; };
  // The folder reached under two names is walked once, under whichever the
  // listing meets first; nothing outside the root and no loop shows up.
  EXPECT_EQ(index.ids.size(), 2u);
  EXPECT_TRUE(has("inside"));
  EXPECT_TRUE(has("spk/a") != has("again/a"));
}

// The warning is logged exactly once, and the scan gives an empty index rather than throwing.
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
  // b exists on disk, but the scan made at creation is under two seconds old, so the lookup does
  // not rescan.
  EXPECT_FALSE(lookup(state, "b"));  // the last scan is fresh
  {
    std::lock_guard lock(state.index->mutex);
    state.index->index.scanned_at -= std::chrono::seconds(3);
  }
  // After scanned_at is moved back 3 s, the lookup is stale, rescans and finds b.
  const auto b = lookup(state, "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->audio, "b.wav");
  fs::remove_all(dir / "a.wav");
  // The rescan just made is fresh, so this call does nothing and a stays listed after its file is
  // removed.
  rescan(state);  // fresh again: nothing changes
  EXPECT_TRUE(lookup(state, "a"));
}

TEST(FileIndex, ServedFilesMustResolveInsideTheServedFolders) {
  TempDir dir;
  touch(dir / "root/a.wav");
  touch(dir / "outside.wav");
  // The root is canonical, since what is opened is resolved and compared against it.
  const AppState state = AppState::create(fs::canonical(dir / "root"), std::nullopt);
  EXPECT_EQ(open_served_file(state, dir / "root/a.wav").length(), 1u);
  // A link swapped in after the scan.
  fs::remove(dir / "root/a.wav");
  // The index still holds the path, but the link now resolves outside the root, so opening is
  // refused.
  fs::create_symlink(dir / "outside.wav", dir / "root/a.wav");
  EXPECT_THROW(open_served_file(state, dir / "root/a.wav"), base::Error);
  // A ".." that leads out of the root is refused as well.
  EXPECT_THROW(open_served_file(state, dir / "root/../outside.wav"), base::Error);
}

// Opens the FIFO's writing end and closes it again: a reader waiting in open()
// goes on (and reads an empty file).
void release_fifo_readers(const fs::path& fifo) {
  // A non-blocking write open of a FIFO fails when no reader is waiting, so this only releases a
  // reader that is blocked in open().
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) ::close(fd);
}

// The result of `task`, run on its own thread; a task still waiting after 20 s
// fails the test (after its FIFOs are opened from the other end, so that the
// thread can end).
template <class F>
auto without_waiting_on(const std::vector<fs::path>& fifos, F task) -> std::optional<decltype(task())> {
  // The future from std::async blocks in its destructor until the task ends, so a stuck task has
  // to be released before returning.
  auto run = std::async(std::launch::async, task);
  if (run.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Keeps opening and closing the FIFOs every 50 ms until the task ends, which covers a task
    // that reaches another FIFO later.
    while (run.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
      for (const auto& f : fifos) release_fifo_readers(f);
    ADD_FAILURE() << "waited on a FIFO";
    return std::nullopt;
  }
  return run.get();
}

TEST(FileIndex, FifosUnderMediaNamesAreNeverWaitedOn) {
  TempDir dir;
  touch(dir / "x.wav");
  // FIFOs with the names of a TextGrid and of a recording, so that scanning or opening them could
  // block.
  const fs::path tg_fifo = dir / "x.TextGrid", wav_fifo = dir / "p.wav";
  ASSERT_EQ(::mkfifo(tg_fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(wav_fifo.c_str(), 0600), 0);
  const auto state =
      without_waiting_on({tg_fifo, wav_fifo}, [&] { return AppState::create(dir.path(), std::nullopt); });
  ASSERT_TRUE(state);
  const auto x = lookup(*state, "x");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->textgrid, "x.TextGrid");
  // The TextGrid FIFO is paired with x by name but never read, so there is no duration.
  EXPECT_FALSE(x->duration);
  // What the handlers open is refused at once, not waited on.
  for (const fs::path& fifo : {tg_fifo, wav_fifo}) {
    const auto error = without_waiting_on({fifo}, [&]() -> std::string {
      try {
        open_served_file(*state, fifo);
      } catch (const base::Error& e) {
        return e.message();
      }
      return "opened";
    });
    // Opening a FIFO is refused with this message instead of blocking.
    EXPECT_EQ(error, fifo.string() + " is not a regular file");
  }
}

TEST(FileIndex, TextGridsAboveTheLimitAreListedUnreadWithOneWarning) {
  base::log::CaptureLog log;
  TempDir dir;
  touch(dir / "x.wav");
  write_text(dir / "x.TextGrid", "");
  // resize_file extends the empty file with zeros, so the test writes nothing to disk yet goes one
  // byte over the limit.
  fs::resize_file(dir / "x.TextGrid", kMaxServedTextGridBytes + 1);  // zeros, sparse
  touch(dir / "y.wav");
  write_text(dir / "y.TextGrid", io::write_textgrid_text(two_tier_textgrid(2)));
  const AppState state = AppState::create(dir.path(), std::nullopt);
  const auto x = lookup(state, "x");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->textgrid, "x.TextGrid");
  EXPECT_FALSE(x->duration);
  EXPECT_EQ(lookup(state, "y")->duration, 2.0);
  const std::string warning =
      fmt::format("skipping TextGrid {}: {} bytes, more than the {} the viewer reads", (dir / "x.TextGrid").string(),
                  kMaxServedTextGridBytes + 1, kMaxServedTextGridBytes);
  EXPECT_EQ(log.find(warning, base::log::Level::Warn).size(), 1u);
  // Unchanged, it is not looked at again, nor warned about.
  {
    std::lock_guard lock(state.index->mutex);
    state.index->index.scanned_at -= std::chrono::seconds(3);
  }
  rescan(state);
  // reads counts the TextGrids read by the last scan: the oversized file, unchanged, is not read
  // again.
  EXPECT_EQ(state.index->memo.reads, 0u);
  EXPECT_EQ(log.find(warning, base::log::Level::Warn).size(), 1u);
}

TEST(FileIndex, RescanReadsOnlyTheTextGridsThatChanged) {
  TempDir dir;
  for (const char* id : {"a", "b", "c"}) {
    touch(dir / (std::string(id) + ".wav"));
    two_tier_textgrid(1).write(dir / (std::string(id) + ".TextGrid"));
  }
  const AppState state = AppState::create(dir.path(), std::nullopt);
  // Creating the state reads all three TextGrids.
  EXPECT_EQ(state.index->memo.reads, 3u);
  // Makes the index stale, rescans, and returns how many TextGrids that scan read.
  const auto stale_rescan = [&] {
    {
      std::lock_guard lock(state.index->mutex);
      state.index->index.scanned_at -= std::chrono::seconds(3);
    }
    rescan(state);
    return state.index->memo.reads;
  };
  EXPECT_EQ(stale_rescan(), 0u);
  // Rewriting b gives new content, so exactly that one file is read again.
  two_tier_textgrid(2.5).write(dir / "b.TextGrid");  // new content (and a new file by rename)
  EXPECT_EQ(stale_rescan(), 1u);
  EXPECT_EQ(lookup(state, "b")->duration, 2.5);
  // Same bytes, later time stamp: read again.
  fs::last_write_time(dir / "c.TextGrid", fs::last_write_time(dir / "c.TextGrid") + std::chrono::seconds(5));
  EXPECT_EQ(stale_rescan(), 1u);
  fs::remove(dir / "a.TextGrid");
  EXPECT_EQ(stale_rescan(), 0u);
  // With its TextGrid removed, a stays indexed without a pairing, and the memo keeps only b and c.
  EXPECT_FALSE(lookup(state, "a")->textgrid);
  EXPECT_EQ(state.index->memo.files.size(), 2u);
}

TEST(FileIndex, IndexAnswersWhileARescanReadsFiles) {
  TempDir dir;
  touch(dir / "a.wav");
  two_tier_textgrid(1).write(dir / "a.TextGrid");
  const AppState state = AppState::create(dir.path(), std::nullopt);
  std::promise<void> reading, go_on;
  std::shared_future<void> go = go_on.get_future().share();
  bool first = true;
  // The hook runs before each TextGrid read, and std::exchange makes only the first call block,
  // holding the rescan inside that read.
  state.index->memo.before_read = [&](const fs::path&) {
    if (std::exchange(first, false)) {
      reading.set_value();
      go.wait();
    }
  };
  two_tier_textgrid(2).write(dir / "a.TextGrid");
  {
    std::lock_guard lock(state.index->mutex);
    state.index->index.scanned_at -= std::chrono::seconds(3);
  }
  std::thread scanner([&] { rescan(state); });
  // Wait until the scanner is inside the read before querying.
  reading.get_future().wait();
  // The scan is inside a TextGrid read: the index still answers.
  auto answer = std::async(std::launch::async, [&] { return lookup(state, "a"); });
  // The 20 s bound turns a lookup that waits for the rescan into a failure rather than a hang.
  const bool answered = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Releasing the read before the assertion lets the scanner thread end, so join returns either
  // way.
  go_on.set_value();
  scanner.join();
  ASSERT_TRUE(answered) << "a lookup waited for the re-scan";
  // The answer given during the read is the old duration of 1.0, and the next lookup sees the new
  // 2.0.
  EXPECT_EQ(answer.get()->duration, 1.0);  // the index before the scan
  EXPECT_EQ(lookup(state, "a")->duration, 2.0);
}

}  // namespace
}  // namespace lumra::test
