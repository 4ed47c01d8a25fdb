/*
 * Tests Corpus::scan. It walks a corpus folder and pairs each audio file with a transcript of the
 * same stem. It takes utterance ids from the path relative to the root and speakers from a
 * SpeakerMode. Skipped files get warnings, and unreadable input ends the scan with an error. The
 * fixture tree checks id order, transcript precedence, hidden files, links and id collisions.
 * Further tests cover speaker modes, folders reached through several links, audio extension
 * matching and each error message.
 */
#include "io/corpus.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/log.h"
#include "io/textgrid.h"
#include "test_util.h"

namespace lumra::test {

using namespace lumra::io;

namespace {

using base::log::CaptureLog;
using base::log::Level;
namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// The extensions appear in the order the "no pairs" error prints them.
const std::string kLooked =
    "(looked for [\"wav\", \"flac\", \"mp3\", \"ogg\", \"opus\", \"m4a\", \"aiff\", \"aif\"] with [\"lab\", \"txt\", "
    "\"textgrid\"])";

// A corpus tree with nested speakers, upper-case extensions, competing
// transcripts, hidden files, links, and names that are awkward as ids.
void make_tree(const fs::path& root, const fs::path& outside) {
  // Audio bodies are placeholders; later tests pair empty audio files too, so the scan does not
  // read the audio here.
  const auto pair = [&](const std::string& audio, const std::string& transcript, const std::string& text) {
    write_bytes(root / audio, "RIFF");
    write_bytes(root / transcript, text);
  };
  pair("a.wav", "a.lab", "a");
  pair("B.WAV", "B.txt", "b");
  pair("spk1/x.wav", "spk1/x.txt", "txt");
  write_bytes(root / "spk1/x.lab", "lab");    // preferred over x.txt
  write_bytes(root / "spk1/x.flac", "fLaC");  // same id as x.wav
  pair("spk1/y.Flac", "spk1/y.TXT", "upper");
  TextGrid{0, 1, {Tier{"w", 0, 1, {{0, 1, "grid"}}}}}.write(root / "spk1/y.TextGrid");
  // The transcript z.Lab is not matched, so z.wav gets a "no transcript" warning and no utterance.
  pair("spk1/z.wav", "spk1/z.Lab", "only lab and LAB are tried");
  pair("spk1/day2/w.wav", "spk1/day2/w.lab", "w");
  pair("spk1/k.tar.wav", "spk1/k.tar.lab", "k");
  pair("spk2/.hidden.wav", "spk2/.hidden.lab", "h");
  pair(".hiddendir/h.wav", ".hiddendir/h.lab", "h");
  write_bytes(root / "spk2/q.wav", "RIFF");
  // q.lab is a folder, so q pairs with q.txt instead.
  fs::create_directories(root / "spk2/q.lab");  // a folder is passed over
  write_bytes(root / "spk2/q.txt", "q");
  // A folder named like audio gives no utterance and no warning.
  fs::create_directories(root / "spk2/dir.wav");  // not an audio file
  // A bare ".wav" and the extensionless "noext" are not audio, so neither appears.
  pair("spk2/.wav", "spk2/.lab", "no extension");
  pair("spk2/noext", "spk2/noext.lab", "no extension");
  pair("..\\..\\x.wav", "..\\..\\x.lab", "backslash");
  pair("...wav", "...lab", "dots");
  // 0xE8 and 0xE9 alone are not UTF-8, so both names become "caf" plus U+FFFD. The first in scan
  // order keeps the id and the second is skipped with a warning.
  pair("caf\xE8.wav", "caf\xE8.lab", "latin1 e grave");
  pair("caf\xE9.wav", "caf\xE9.lab", "latin1 e acute");  // the same id after lossy conversion
  // A transcript of only white space counts as empty, so it is skipped with a warning.
  pair("empty.wav", "empty.lab", " \n");
  write_bytes(outside / "o.wav", "RIFF");
  write_bytes(outside / "o.lab", "o");
  // A link leaving the root is followed, and its files take ids and a speaker under the link's
  // name.
  fs::create_directory_symlink(outside, root / "linked");
  fs::create_symlink(root / "a.lab", root / "spk2/al.lab");  // links to files count too
  write_bytes(root / "spk2/al.wav", "RIFF");
}

struct Summary {
  // The four lists share one index per utterance, in scan order.
  Names ids, speakers, texts, audio;
};

Summary summarise(const Corpus& c, const fs::path& root) {
  Summary s;
  for (const Utterance& u : c.utterances) {
    s.ids.push_back(u.id);
    s.speakers.push_back(u.speaker);
    s.texts.push_back(u.text);
    // The path relative to the root shows which file won a shared id.
    s.audio.push_back(u.audio_path.lexically_relative(root).string());
  }
  return s;
}

TEST(CorpusScan, FixtureTree) {
  TempDir dir;
  const fs::path root = dir / "corpus", outside = dir / "outside";
  make_tree(root, outside);

  CaptureLog log;
  const Corpus c = Corpus::scan(root, CorpusOptions{});
  const Summary s = summarise(c, root);
  // Ids sort bytewise: '.' (0x2E) before '\\' (0x5C), and upper-case 'B' before lower-case 'a'.
  // Hidden files and folders are included, and dots and backslashes stay in the id.
  EXPECT_EQ(s.ids, (Names{"...wav", "..\\..\\x", ".hiddendir/h", "B", "a", "caf\uFFFD", "linked/o", "spk1/day2/w",
                          "spk1/k.tar", "spk1/x", "spk1/y", "spk2/.hidden", "spk2/al", "spk2/q"}));
  // x gets "lab", so .lab beats .txt, and y gets "upper", so its .TXT beats its TextGrid.
  EXPECT_EQ(s.texts, (Names{"dots", "backslash", "h", "b", "a", "latin1 e grave", "o", "w", "k", "lab", "upper", "h",
                            "a", "q"}));
  // Files directly under the root get "speaker"; others take their immediate folder, so
  // spk1/day2/w belongs to day2, not spk1.
  EXPECT_EQ(s.speakers, (Names{"speaker", "speaker", ".hiddendir", "speaker", "speaker", "speaker", "linked", "day2",
                               "spk1", "spk1", "spk1", "spk2", "spk2", "spk2"}));
  // Each speaker is listed once, in order of first appearance among the sorted utterances.
  EXPECT_EQ(c.speakers, (Names{"speaker", ".hiddendir", "linked", "day2", "spk1", "spk2"}));
  // Index 9 is spk1/x, which uses x.flac, so the flac wins over x.wav for the shared id.
  EXPECT_EQ(s.audio[9], "spk1/x.flac");
  EXPECT_EQ(s.audio[6], "linked/o.wav");

  // No id leaves the corpus folder when used as a relative output path.
  for (const std::string& id : s.ids) {
    // lexically_normal folds ".." parts, and backslashes are not separators on POSIX, so even
    // "..\\..\\x" stays under "out".
    const fs::path out = (fs::path("out") / (id + ".TextGrid")).lexically_normal();
    EXPECT_EQ(*out.begin(), "out") << id;
  }

  const auto warned = [&](const std::string& message) { return log.contains(message, Level::Warn); };
  EXPECT_TRUE(warned("no transcript found for " + (root / "spk1/z.wav").string()));
  EXPECT_TRUE(warned("empty transcript for " + (root / "empty.wav").string()));
  EXPECT_TRUE(warned("skipping " + (root / "spk1/x.wav").string() + ": utterance id spk1/x is already taken by " +
                     (root / "spk1/x.flac").string()));
  EXPECT_TRUE(warned("skipping " + base::display(root / "caf\xE9.wav") +
                     ": utterance id caf\uFFFD is already taken by " + base::display(root / "caf\xE8.wav")));
  // Exactly four warnings: z, the empty transcript and the two id collisions. Hidden files and
  // folders named like files are passed over silently.
  EXPECT_EQ(log.events().size(), 4u);
  for (const auto& e : log.events()) EXPECT_EQ(e.target, "lumra_io::corpus");

  // A trailing separator on the root, or a link to the root, changes nothing.
  EXPECT_EQ(summarise(Corpus::scan(root.string() + "/", CorpusOptions{}), root).speakers, s.speakers);
  fs::create_directory_symlink(root, dir / "root_link");
  // Ids stay relative to the path given, so scanning through the link yields the same ids.
  const Corpus via_link = Corpus::scan(dir / "root_link", CorpusOptions{});
  EXPECT_EQ(summarise(via_link, dir / "root_link").ids, s.ids);
  EXPECT_EQ(via_link.speakers, c.speakers);
}

TEST(CorpusScan, SpeakerModes) {
  TempDir dir;
  const fs::path root = dir / "corpus";
  write_bytes(root / "spk1/abcdef.wav", "");
  write_bytes(root / "spk1/abcdef.lab", "a");
  write_bytes(root / "spk1/ab.wav", "");
  write_bytes(root / "spk1/ab.lab", "a");
  write_bytes(root / "ééé.wav", "");
  write_bytes(root / "ééé.lab", "a");
  CorpusOptions options;
  // A prefix takes whole characters of the file name and ignores the folder. With 3, "abcdef"
  // gives "abc", "ab" stays whole and "ééé" keeps all six bytes. With 2, "ab" and "abcdef" merge,
  // and 0 keeps the full stem.
  options.speaker_mode = SpeakerMode::prefix(3);
  EXPECT_EQ(Corpus::scan(root, options).speakers, (Names{"ab", "abc", "ééé"}));
  options.speaker_mode = SpeakerMode::prefix(2);
  EXPECT_EQ(Corpus::scan(root, options).speakers, (Names{"ab", "éé"}));  // whole characters, never half of one
  options.speaker_mode = SpeakerMode::prefix(0);
  EXPECT_EQ(Corpus::scan(root, options).speakers, (Names{"ab", "abcdef", "ééé"}));
  options.speaker_mode = SpeakerMode::single();
  EXPECT_EQ(Corpus::scan(root, options).speakers, (Names{"speaker"}));

  const SpeakerMode parent = SpeakerMode::parent_dir();
  // Root and file are compared lexically. "corpus/" matches "corpus", but "./corpus" does not, so
  // that file's folder "corpus" becomes its speaker. A file outside the root, with ".." in its
  // path, or absolute, gets "speaker".
  EXPECT_EQ(speaker_id("corpus", "corpus/a.wav", parent), "speaker");
  EXPECT_EQ(speaker_id("corpus/", "corpus/a.wav", parent), "speaker");
  EXPECT_EQ(speaker_id("./corpus", "corpus/a.wav", parent), "corpus");
  EXPECT_EQ(speaker_id("corpus", "corpus/spk1/day2/a.wav", parent), "day2");
  EXPECT_EQ(speaker_id("corpus", "a.wav", parent), "speaker");
  EXPECT_EQ(speaker_id("corpus", "x/../a.wav", parent), "speaker");
  EXPECT_EQ(speaker_id("corpus", "/a.wav", parent), "speaker");
  // An invalid byte in a folder name becomes U+FFFD.
  EXPECT_EQ(speaker_id("corpus", "corpus/sp\xFFk/a.wav", parent), "sp\uFFFDk");
  EXPECT_EQ(speaker_id("corpus", "corpus/x/", SpeakerMode::prefix(3)), "x");
  // With a prefix mode, a trailing slash leaves the last component "x", while ".." yields an empty
  // speaker.
  EXPECT_EQ(speaker_id("corpus", "corpus/..", SpeakerMode::prefix(3)), "");
  EXPECT_EQ(speaker_mode_name(SpeakerMode::Kind::Prefix), "prefix");
  EXPECT_EQ(parse_speaker_mode("parent-dir"), SpeakerMode::Kind::ParentDir);
  // Mode names are lower case with hyphens, and parsing is case-sensitive.
  EXPECT_EQ(parse_speaker_mode("Single"), std::nullopt);
}

// Links that repeat folders without looping: each level holds two links to the
// next, so a walk that followed every path would visit 2^30 folders. Each folder
// is scanned once and the repeats are skipped with a warning.
TEST(CorpusScan, FoldersReachedTwiceAreScannedOnce) {
  TempDir dir;
  const fs::path root = dir / "corpus";
  // Thirty levels, each holding links x and y to the next; only s30 holds an audio/transcript
  // pair.
  const int levels = 30;
  for (int i = 0; i < levels; ++i) {
    const fs::path level = dir / ("store/s" + std::to_string(i));
    fs::create_directories(level);
    const fs::path next = dir / ("store/s" + std::to_string(i + 1));
    fs::create_directory_symlink(next, level / "x");
    fs::create_directory_symlink(next, level / "y");
  }
  write_bytes(dir / ("store/s" + std::to_string(levels) + "/u.wav"), "");
  write_bytes(dir / ("store/s" + std::to_string(levels) + "/u.lab"), "a");
  fs::create_directories(root);
  fs::create_directory_symlink(dir / "store/s0", root / "top");
  CaptureLog log;
  const Corpus corpus = Corpus::scan(root, {});
  ASSERT_EQ(corpus.utterances.size(), 1u);
  std::string id = "top";
  for (int i = 0; i < levels; ++i) id += "/x";
  // The first path in name order (x at every level) is the one kept, so the id repeats "/x" thirty
  // times.
  EXPECT_EQ(corpus.utterances[0].id, id + "/u");
  std::size_t skipped = 0;
  for (const auto& e : log.events())
    if (e.level == Level::Warn && e.message.find("already scanned through another path") != std::string::npos)
      ++skipped;
  // Each level's y link reaches a folder already scanned through x, giving one warning per level,
  // thirty in all.
  EXPECT_EQ(skipped, static_cast<std::size_t>(levels));
}

TEST(CorpusScan, AudioExtensions) {
  const auto audio = [](const char* p) { return has_extension(p, kAudioExtensions); };
  for (const char* yes : {"x.WAV", "x.Flac", "x.tar.wav", "d/x.aif", "x.AIFF", "x.opus", "x.m4a"})
    EXPECT_TRUE(audio(yes)) << yes;
  // Matching ignores case and looks only at the last extension. A name that is only an extension,
  // a trailing dot or a non-ASCII byte does not match.
  for (const char* no : {".wav", "x", "x.wav.txt", "x.w\xE1v", "..", "x.", "wav"}) EXPECT_FALSE(audio(no)) << no;
}

TEST(CorpusScan, Errors) {
  TempDir dir;
  const fs::path root = dir / "corpus";
  fs::create_directories(root);
  write_bytes(dir / "file", "x");
  // A file and a missing path give the same message.
  EXPECT_EQ(error_of([&] { Corpus::scan(dir / "file", {}); }),
            "corpus path " + (dir / "file").string() + " is not a directory");
  EXPECT_EQ(error_of([&] { Corpus::scan(dir / "missing", {}); }),
            "corpus path " + (dir / "missing").string() + " is not a directory");

  // Nothing to pair: one warning, then the error.
  write_bytes(root / "a.wav", "");
  {
    CaptureLog log;
    // a.wav has no transcript: one warning, then the error, since nothing paired.
    EXPECT_EQ(error_of([&] { Corpus::scan(root, {}); }),
              "no audio/transcript pairs found under " + root.string() + " " + kLooked);
    EXPECT_EQ(log.events().size(), 1u);
  }
  // Only empty transcripts: a warning each, then the error.
  write_bytes(root / "a.lab", "");
  write_bytes(root / "b.wav", "");
  write_bytes(root / "b.txt", "\n\t");
  {
    CaptureLog log;
    EXPECT_EQ(error_of([&] { Corpus::scan(root, {}); }),
              "no audio/transcript pairs found under " + root.string() + " " + kLooked);
    EXPECT_TRUE(log.contains("empty transcript for " + (root / "a.wav").string()));
    EXPECT_TRUE(log.contains("empty transcript for " + (root / "b.wav").string()));
  }

  // The dictionary is read before anything is walked.
  CorpusOptions with_dict;
  // The scan reads the dictionary before walking, so its error appears even though the root has
  // audio.
  with_dict.dict = dir / "none.dict";
  EXPECT_EQ(error_of([&] { Corpus::scan(root, with_dict); }), "reading dictionary " + (dir / "none.dict").string() +
                                                                  ": reading " + (dir / "none.dict").string() +
                                                                  ": No such file or directory (os error 2)");

  // A transcript that cannot be read ends the scan.
  write_bytes(root / "c.wav", "");
  TextGrid{0, 1, {}}.write(root / "c.TextGrid");
  // An unreadable TextGrid ends the scan rather than being skipped.
  EXPECT_EQ(error_of([&] { Corpus::scan(root, {}); }), "TextGrid " + (root / "c.TextGrid").string() + " has no tiers");
  fs::remove(root / "c.TextGrid");

  // A link back to an ancestor, and a broken link, end the walk.
  fs::create_directories(root / "spk/deeper");
  // "../.." from spk/deeper points at the root, so the walk reports a loop naming the link and the
  // ancestor.
  fs::create_directory_symlink("../..", root / "spk/deeper/loop");
  const std::string loop = error_of([&] { Corpus::scan(root, {}); });
  EXPECT_EQ(loop, "walking " + root.string() + ": file system loop found: " + (root / "spk/deeper/loop").string() +
                      " points to an ancestor " + root.string());
  fs::remove(root / "spk/deeper/loop");
  // A broken link named like audio ends the walk with error 2.
  fs::create_symlink(dir / "nowhere.wav", root / "spk/broken.wav");
  EXPECT_EQ(error_of([&] { Corpus::scan(root, {}); }), "walking " + root.string() + ": " +
                                                           (root / "spk/broken.wav").string() +
                                                           ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace lumra::test
