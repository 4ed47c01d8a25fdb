/*
 * Builds a Corpus either by scanning a folder tree for audio files that have transcripts beside
 * them, or from items listed directly. A scan checks that the root is a directory, reads the
 * optional dictionary and gets a CorpusBuilder from Lexicon::build. Walker then collects the audio
 * files with their path components below the root, and sorting by those components fixes the order
 * of ids. Each file gets a transcript, an id and a speaker and is added unless its id is already
 * taken. from_items gives ids from file names and checks the phones against a model's. Failures
 * throw base::make_error, while skipped files are logged as warnings.
 */
#include "io/corpus.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "base/error.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "io/dict.h"
#include "io/lexicon.h"
#include "io/names.h"
#include "io/transcript.h"

namespace lumra::io {
namespace {

namespace fs = std::filesystem;
namespace text = base::text;
constexpr std::string_view kTarget = "lumra_io::corpus";

// stat follows symbolic links, so a link is judged by what it points to; on failure errno holds
// the reason.
std::optional<struct stat> stat_following(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

struct AudioFile {
  fs::path path;
  std::vector<std::string> rel;  // components below the root
};

// A depth-first walk below the root that follows symbolic links, visits each
// folder's entries in byte order and refuses a link back to an ancestor. A folder
// reached a second time through another link is skipped with a warning: links
// that repeat folders without looping would otherwise multiply the paths walked
// (a few dozen nested double links make the walk effectively endless) and give
// the same recordings twice under different ids.
class Walker {
 public:
  // Keeps a reference, so the caller's vector must outlive the walk.
  explicit Walker(std::vector<AudioFile>& out) : out_(out) {}

  void walk(const fs::path& root) {
    const auto st = stat_following(root);
    // fail throws, so *st below is never reached empty.
    if (!st) fail(root, errno);
    std::vector<std::string> rel;
    walked_.emplace(st->st_dev, st->st_ino);
    walk_dir(root, *st, rel);
  }

 private:
  struct Ancestor {
    dev_t dev;
    ino_t ino;
    fs::path path;
  };

  [[noreturn]] static void fail(const fs::path& p, int err) {
    throw base::make_error("{}: {}", base::display(p), text::os_error_text(err));
  }

  static std::vector<std::string> list(const fs::path& dir) {
    // The unique_ptr's deleter closes the folder on every exit, including exceptions.
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) fail(dir, errno);
    std::vector<std::string> entries;
    for (;;) {
      // readdir returns null both at the end and on error, so errno is cleared first to tell the
      // two apart.
      errno = 0;
      const dirent* e = ::readdir(d.get());
      if (!e) {
        if (errno != 0) fail(dir, errno);
        break;
      }
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") entries.emplace_back(name);
    }
    // Byte order makes the walk the same on every run, whatever order the file system lists in.
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  void walk_dir(const fs::path& dir, const struct stat& st, std::vector<std::string>& rel) {
    ancestors_.push_back({st.st_dev, st.st_ino, dir});
    for (const std::string& name : list(dir)) {
      const fs::path child = dir / name;
      const auto cst = stat_following(child);
      // An entry that cannot be stat'ed, such as a dangling link, aborts the whole scan.
      if (!cst) fail(child, errno);
      rel.push_back(name);
      if (S_ISDIR(cst->st_mode)) {
        // The ancestor check comes before the walked_ check, so a true loop is an error rather
        // than a skip.
        for (const Ancestor& a : ancestors_)
          if (a.dev == cst->st_dev && a.ino == cst->st_ino)
            throw base::make_error("file system loop found: {} points to an ancestor {}", base::display(child),
                                   base::display(a.path));
        // Folders are identified by device and inode, so the same folder is recognised under any
        // path.
        if (!walked_.emplace(cst->st_dev, cst->st_ino).second) {
          base::log::warn("lumra_io::corpus", [&] {
            return fmt::format("skipping {}: the folder was already scanned through another path",
                               base::display(child));
          });
        } else {
          walk_dir(child, *cst, rel);
        }
      } else if (S_ISREG(cst->st_mode) && has_extension(child, kAudioExtensions)) {
        out_.push_back({child, rel});
      }
      // Push and pop keep rel equal to the components from the root down to the current entry.
      rel.pop_back();
    }
    ancestors_.pop_back();
  }

  std::vector<AudioFile>& out_;
  std::vector<Ancestor> ancestors_;
  std::set<std::pair<dev_t, ino_t>> walked_;
};

// The transcript beside an audio file: x.lab, x.LAB, x.txt, x.TXT, x.textgrid,
// x.TEXTGRID, x.TextGrid, x.Textgrid, the first that is a regular file.
std::optional<fs::path> find_transcript(const fs::path& audio) {
  const std::string name = audio.filename().native();
  const std::string stem(names::stem(name));
  for (std::string_view ext : kTranscriptExtensions) {
    std::vector<std::string> variants{std::string(ext)};
    std::string upper(ext);
    // Builds the upper-case spelling of the extension.
    for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
    variants.push_back(upper);
    if (ext == "textgrid") {
      variants.emplace_back("TextGrid");
      variants.emplace_back("Textgrid");
    }
    for (const std::string& v : variants) {
      // All spellings of one extension are tried before the next extension, and the first regular
      // file found wins.
      fs::path candidate = audio.parent_path() / (stem + "." + v);
      const auto st = stat_following(candidate);
      if (st && S_ISREG(st->st_mode)) return candidate;
    }
  }
  return std::nullopt;
}

// The last component of an id: the file stem, or the whole file name when the
// stem would be "." or "..", so that no id component can name a parent folder.
std::string id_component(std::string_view file_name) {
  const std::string_view stem = names::stem(file_name);
  return text::utf8_lossy(stem == "." || stem == ".." ? file_name : stem);
}

// Folders are joined with '/' and the last component loses its extension, so {"spk1", "a.wav"}
// gives "spk1/a". An empty list gives "utt".
std::string scan_id(const std::vector<std::string>& rel) {
  std::string id;
  for (std::size_t i = 0; i < rel.size(); ++i) {
    if (i) id += '/';
    id += i + 1 == rel.size() ? id_component(rel[i]) : text::utf8_lossy(rel[i]);
  }
  return id.empty() ? "utt" : id;
}

// Quotes each item, e.g. {"a", "b"} gives ["a", "b"].
std::string list_text(std::span<const std::string_view> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("\"{}\"", items[i]);
  }
  return out + "]";
}

}  // namespace

std::string_view speaker_mode_name(SpeakerMode::Kind kind) {
  switch (kind) {
    case SpeakerMode::Kind::ParentDir:
      return "parent-dir";
    case SpeakerMode::Kind::Prefix:
      return "prefix";
    case SpeakerMode::Kind::Single:
      return "single";
  }
  // Only reached for a value outside the enumerators.
  return "parent-dir";
}

std::optional<SpeakerMode::Kind> parse_speaker_mode(std::string_view name) {
  if (name == "parent-dir") return SpeakerMode::Kind::ParentDir;
  if (name == "prefix") return SpeakerMode::Kind::Prefix;
  if (name == "single") return SpeakerMode::Kind::Single;
  return std::nullopt;
}

// The extension is lowered before the lookup, so matching ignores case only when the list itself
// is lower case. A missing or non-UTF-8 extension never matches.
bool has_extension(const fs::path& path, std::span<const std::string_view> extensions) {
  const auto name = names::file_name(path);
  if (!name) return false;
  const auto ext = names::extension(*name);
  if (!ext || !text::is_valid_utf8(*ext)) return false;
  const std::string lower = text::to_lower(*ext);
  return std::find(extensions.begin(), extensions.end(), lower) != extensions.end();
}

std::string speaker_id(const fs::path& root, const fs::path& path, const SpeakerMode& mode) {
  switch (mode.kind) {
    case SpeakerMode::Kind::ParentDir: {
      std::vector<std::string> comps = names::components(path);
      if (comps.empty() || comps.back() == "/") return "speaker";
      comps.pop_back();
      // A file directly in the root, or a path with no folder, gets the default "speaker".
      if (comps.empty() || comps == names::components(root)) return "speaker";
      const std::string& last = comps.back();
      if (last == "." || last == ".." || last == "/") return "speaker";
      return text::utf8_lossy(last);
    }
    case SpeakerMode::Kind::Prefix: {
      const auto name = names::file_name(path);
      const std::string stem = name ? text::utf8_lossy(names::stem(*name)) : std::string();
      std::size_t end = 0, chars = 0;
      // Counts code points, so a multi-byte character is never split: a length of 3 on "abc123"
      // gives "abc", and a shorter stem is kept whole.
      while (end < stem.size() && chars < mode.speaker_prefix_len) {
        text::next_code_point(stem, end);
        ++chars;
      }
      // A length of 0 means the whole stem.
      return mode.speaker_prefix_len == 0 ? stem : stem.substr(0, end);
    }
    case SpeakerMode::Kind::Single:
      break;
  }
  return "speaker";
}

Corpus Corpus::scan(const fs::path& root, const CorpusOptions& options) {
  const auto root_stat = stat_following(root);
  // The root must be a directory after following links.
  if (!root_stat || !S_ISDIR(root_stat->st_mode))
    throw base::make_error("corpus path {} is not a directory", base::display(root));
  std::optional<Dictionary> dictionary;
  // The dictionary is read before the walk, so a bad dictionary fails before any folder is listed.
  if (options.dict) dictionary = Dictionary::read(*options.dict);
  CorpusBuilder builder = Lexicon::build(options, dictionary ? &*dictionary : nullptr);

  std::vector<AudioFile> audio;
  base::with_context(fmt::format("walking {}", base::display(root)), [&] { Walker(audio).walk(root); });
  // Ids are handed out in this order, so the first file in component order keeps a duplicate id.
  std::stable_sort(audio.begin(), audio.end(), [](const AudioFile& a, const AudioFile& b) { return a.rel < b.rel; });

  // Two audio files can map to one id (x.wav beside x.flac, or names that differ
  // only in bytes that are not UTF-8); the first in path order keeps it.
  std::map<std::string, fs::path> taken;
  for (AudioFile& file : audio) {
    const auto transcript = find_transcript(file.path);
    // An audio file without a transcript is skipped with a warning.
    if (!transcript) {
      base::log::warn(kTarget, [&] { return fmt::format("no transcript found for {}", base::display(file.path)); });
      continue;
    }
    std::string id = scan_id(file.rel);
    if (const auto it = taken.find(id); it != taken.end()) {
      base::log::warn(kTarget, [&] {
        return fmt::format("skipping {}: utterance id {} is already taken by {}", base::display(file.path), id,
                           base::display(it->second));
      });
      continue;
    }
    const std::string content = read_transcript(*transcript);
    std::string speaker = speaker_id(root, file.path, options.speaker_mode);
    const std::size_t before = builder.utterances().size();
    builder.add_utterance(id, std::move(speaker), file.path, content, *transcript);
    // add_utterance may decline an item, leaving the count unchanged; the id is then not marked
    // taken and a later file can still use it.
    if (builder.utterances().size() > before) taken.emplace(std::move(id), file.path);
  }
  // An empty result is an error listing the audio and transcript extensions that were looked for.
  if (builder.utterances().empty())
    throw base::make_error("no audio/transcript pairs found under {} (looked for {} with {})", base::display(root),
                           list_text(kAudioExtensions), list_text(kTranscriptExtensions));
  return std::move(builder).finish();
}

std::string transcript_text_or_file(const std::string& transcript) {
  // A NUL would cut the path short when it reaches the system, naming another file.
  if (transcript.empty() || transcript.find('\n') != std::string::npos || transcript.find('\0') != std::string::npos)
    return transcript;
  const auto st = stat_following(transcript);
  // A one-line string that names an existing regular file is read from that file; anything else is
  // taken as the transcript text.
  return st && S_ISREG(st->st_mode) ? read_transcript(transcript) : transcript;
}

std::string file_utterance_id(const fs::path& audio_path) {
  const auto name = names::file_name(audio_path);
  // Only the file name is used, and a path with no file name gives "utt".
  return name ? id_component(*name) : "utt";
}

Corpus Corpus::from_items(const std::vector<CorpusItem>& items, const CorpusOptions& options,
                          const base::SymbolTable& model_phones) {
  std::optional<Dictionary> dictionary;
  if (options.dict) dictionary = Dictionary::read(*options.dict);
  CorpusBuilder builder = Lexicon::build(options, dictionary ? &*dictionary : nullptr);
  for (const CorpusItem& item : items) {
    const std::string content = transcript_text_or_file(item.transcript);
    const fs::path audio(item.audio_path);
    builder.add_utterance(file_utterance_id(audio), item.speaker, audio, content);
  }
  Corpus corpus = std::move(builder).finish();
  // The phone check runs on the finished corpus, so a mismatch throws after all items have been
  // added.
  check_model_phones(corpus, model_phones);
  return corpus;
}

}  // namespace lumra::io
