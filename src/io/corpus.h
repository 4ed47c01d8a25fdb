// The corpus: utterances (audio file, speaker, transcript words with their
// pronunciations as phone ids), the speaker list, the phone table and the counts
// of words the dictionary lacks. Built by `Corpus::scan` from a directory tree or
// by `Corpus::from_items` from explicit (audio, speaker, transcript) items.
//
// A corpus holds no samples: audio is decoded later, per utterance, from
// `Utterance::audio_path`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/symbol_table.h"

namespace lumra::io {

// How the corpus scan derives a speaker name from an audio file's path.
struct SpeakerMode {
  enum class Kind : std::uint8_t {
    ParentDir = 0,  // "parent-dir": the name of the file's folder ("speaker" in the root)
    Prefix = 1,     // "prefix": the first `speaker_prefix_len` characters of the file stem
    Single = 2,     // "single": every file belongs to "speaker"
  };
  Kind kind = Kind::ParentDir;
  // Characters of the stem taken by `Prefix` (0 = the whole stem).
  std::size_t speaker_prefix_len = 3;

  static SpeakerMode parent_dir() { return {Kind::ParentDir, 3}; }
  static SpeakerMode prefix(std::size_t len) { return {Kind::Prefix, len}; }
  static SpeakerMode single() { return {Kind::Single, 3}; }

  bool operator==(const SpeakerMode&) const = default;
};

// "parent-dir", "prefix", "single".
std::string_view speaker_mode_name(SpeakerMode::Kind kind);
// The kind named by its command-line value, or nothing.
std::optional<SpeakerMode::Kind> parse_speaker_mode(std::string_view name);

// Settings of every corpus constructor.
struct CorpusOptions {
  SpeakerMode speaker_mode{};
  std::string oov_phone = "spn";
  std::string silence_phone = "sil";
  // Pronunciation dictionary; without one transcripts are phone transcriptions.
  std::optional<std::filesystem::path> dict;
  // Phones carry the word-position variants "_B", "_E", "_I", "_S".
  bool position_dependent = true;
};

// The command line and the Python module call these the scan options.
using ScanOptions = CorpusOptions;

// One alternative pronunciation of a transcript word: phone ids of the corpus's
// phone table plus the dictionary's optional probabilities (absent for words
// missing from the dictionary and for phone transcriptions).
struct WordPronunciation {
  std::vector<std::uint32_t> phones;
  std::optional<float> pron_prob;
  std::optional<float> silence_after_prob;
  std::optional<float> silence_before_correction;
  std::optional<float> non_silence_before_correction;

  bool operator==(const WordPronunciation&) const = default;
};

struct Utterance {
  // Names the utterance in outputs: the relative path without extension in a
  // scan, the file stem for explicit items. A scanned id never contains a "."
  // or ".." component, so outputs named after it stay inside their folder.
  std::string id;
  std::string speaker;  // also an entry of `Corpus::speakers`
  std::filesystem::path audio_path;
  // The kept words as written (not normalised); in a phone transcription the
  // word's phone tokens joined by single spaces.
  std::vector<std::string> words;
  // Per word, its alternative pronunciations (same length as `words`).
  std::vector<std::vector<WordPronunciation>> prons;
  // The whole transcript, white space trimmed at both ends.
  std::string text;
  // The file the transcript was read from; empty when it was given as text.
  std::filesystem::path transcript_path;

  bool operator==(const Utterance&) const = default;
};

// An explicit item of `Corpus::from_items`: the transcript is the path of a
// transcript file or the transcript text itself.
struct CorpusItem {
  std::string audio_path;
  std::string speaker;
  std::string transcript;
};

struct Corpus {
  std::vector<Utterance> utterances;  // in the order they were added
  std::vector<std::string> speakers;  // distinct, in order of first appearance
  base::SymbolTable phones;
  // [silence phone id, OOV phone id].
  std::vector<std::uint32_t> silence_phones;
  // Normalised words missing from the dictionary and their occurrence counts.
  std::map<std::string, std::uint64_t> oov_counts;

  bool operator==(const Corpus&) const = default;

  // Scans a corpus directory: every audio file below `root` paired with the
  // transcript of the same stem in its folder. Throws base::Error.
  static Corpus scan(const std::filesystem::path& root, const CorpusOptions& options);

  // Builds a corpus from explicit items and renumbers its phones to the
  // model's table (`check_model_phones`). Utterances keep the items' order;
  // items whose transcript gives no usable word are left out with a warning.
  static Corpus from_items(const std::vector<CorpusItem>& items, const CorpusOptions& options,
                           const base::SymbolTable& model_phones);
};

// Audio file extensions of a corpus, and transcript extensions in order of
// preference (each also tried in upper case, "textgrid" also as "TextGrid" and
// "Textgrid").
inline constexpr std::string_view kAudioExtensions[] = {"wav", "flac", "mp3", "ogg", "opus", "m4a", "aiff", "aif"};
inline constexpr std::string_view kTranscriptExtensions[] = {"lab", "txt", "textgrid"};

// True when the path's file name has an extension that is valid UTF-8 and whose
// lower-case form is one of `extensions`.
bool has_extension(const std::filesystem::path& path, std::span<const std::string_view> extensions);

// The speaker of an audio file below `root` by the speaker mode.
std::string speaker_id(const std::filesystem::path& root, const std::filesystem::path& path, const SpeakerMode& mode);

// The transcript of an explicit item (also of a single audio file given on the
// command line): the text itself, unless it holds no line feed and no NUL and
// names an existing regular file (links followed), which is then read with
// `read_transcript` (its errors pass unchanged).
std::string transcript_text_or_file(const std::string& transcript);

// The utterance id of an audio file outside a scan: the stem of its file name
// (invalid UTF-8 replaced), "utt" without a file name. A stem of "." or ".."
// keeps its whole file name, so the id never names a parent folder.
std::string file_utterance_id(const std::filesystem::path& audio_path);

}  // namespace lumra::io
