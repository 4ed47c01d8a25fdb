/*
 * Builds the corpora for training and alignment. A directory is scanned; a single audio file
 * becomes a one-utterance corpus whose transcript is either given as text or read from a sibling
 * .txt or .lab file. An alignment corpus must be non-empty and is checked against the model's
 * phone table, while a training corpus only has to be non-empty. The file also measures audio
 * durations: it sums them over utterances on the worker pool, and for an aligned file it falls
 * back on the last phone's end when the audio cannot be measured.
 */
#include "app/corpus.h"

#include <fmt/format.h>

#include "audio/audio.h"
#include "base/error.h"
#include "base/files.h"
#include "base/interrupt.h"
#include "base/parallel.h"
#include "base/text.h"
#include "io/dict.h"
#include "io/lexicon.h"
#include "io/transcript.h"

namespace lumra::app {
namespace {

// Wraps any scan error with the directory's name.
io::Corpus scan_named(const std::filesystem::path& dir, const io::ScanOptions& options) {
  return base::with_context(fmt::format("failed to scan corpus at {}", base::display(dir)),
                            [&] { return io::Corpus::scan(dir, options); });
}

// Refuses an empty corpus and one whose phones the model lacks; renumbers its
// phones to the model's table (`check_model_phones`).
void check_alignment_corpus(io::Corpus& corpus, const std::filesystem::path& input,
                            const base::SymbolTable& model_phones) {
  if (corpus.utterances.empty()) throw base::make_error("no utterances found in {}", base::display(input));
  base::with_context("corpus phones do not match the model's phone set",
                     [&] { io::check_model_phones(corpus, model_phones); });
}

std::string single_file_transcript(const std::filesystem::path& input, const std::optional<std::string>& text) {
  if (text) return *text;
  // The error_code overloads make a failed status check count as "not a file" instead of throwing.
  std::error_code ec;
  // .txt is tried before .lab, so when both a.txt and a.lab exist, a.txt is read.
  for (const char* ext : {"txt", "lab"}) {
    // Only the last extension is replaced: a.b.wav becomes a.b.txt.
    std::filesystem::path sibling = input;
    sibling.replace_extension(ext);
    if (!std::filesystem::is_regular_file(sibling, ec)) continue;
    // Decoded like the scan's transcripts (a byte-order mark selects UTF-16).
    return base::with_context(fmt::format("failed to read {}", base::display(sibling)),
                              [&] { return base::text::decode_bytes(base::read_regular_file(sibling)); });
  }
  throw base::make_error("no transcript for {}: pass --text \"...\" or add a sibling .txt/.lab file",
                         base::display(input));
}

io::Corpus single_file_corpus(const std::filesystem::path& input, const std::optional<std::string>& text,
                              const io::ScanOptions& options, const base::SymbolTable& model_phones) {
  const std::string transcript_text = single_file_transcript(input, text);
  return base::with_context(fmt::format("failed to prepare {}", base::display(input)), [&] {
    std::optional<io::Dictionary> dictionary;
    // The dictionary is read inside the context, so its errors also name the audio file.
    if (options.dict) dictionary = io::Dictionary::read(*options.dict);
    io::CorpusBuilder builder = io::Lexicon::build(options, dictionary ? &*dictionary : nullptr);
    const std::string transcript = io::transcript_text_or_file(transcript_text);
    const std::string id = io::file_utterance_id(input);
    std::filesystem::path root = input.parent_path();
    // For an input with no directory part, such as clip.wav, the parent path is empty, so "." is
    // used as the root for the speaker id.
    if (root.empty()) root = ".";
    const std::string speaker = io::speaker_id(root, input, options.speaker_mode);
    builder.add_utterance(id, speaker, input, transcript);
    io::Corpus corpus = std::move(builder).finish();
    io::check_model_phones(corpus, model_phones);
    return corpus;
  });
}

}  // namespace

io::ScanOptions scan_options(io::SpeakerMode speakers, const std::optional<std::filesystem::path>& dict,
                             bool position_dependent) {
  io::ScanOptions o;
  o.speaker_mode = speakers;
  o.dict = dict;
  o.position_dependent = position_dependent;
  return o;
}

io::Corpus scan_training_corpus(const std::filesystem::path& dir, const io::ScanOptions& options) {
  io::Corpus corpus = scan_named(dir, options);
  if (corpus.utterances.empty())
    throw base::make_error("no utterances found in {} (expected audio files with matching .txt or .lab transcripts)",
                           base::display(dir));
  return corpus;
}

io::Corpus scan_alignment_corpus(const std::filesystem::path& dir, const io::ScanOptions& options,
                                 const base::SymbolTable& model_phones) {
  io::Corpus corpus = scan_named(dir, options);
  check_alignment_corpus(corpus, dir, model_phones);
  return corpus;
}

io::Corpus alignment_input_corpus(const std::filesystem::path& input, const std::optional<std::string>& text,
                                  const io::ScanOptions& options, const base::SymbolTable& model_phones) {
  std::error_code ec;
  // A directory is checked first; any other input must be a regular file.
  if (std::filesystem::is_directory(input, ec)) return scan_alignment_corpus(input, options, model_phones);
  if (!std::filesystem::is_regular_file(input, ec))
    throw base::make_error("{} is neither a directory nor a file", base::display(input));
  io::Corpus corpus = single_file_corpus(input, text, options, model_phones);
  check_alignment_corpus(corpus, input, model_phones);
  return corpus;
}

std::optional<double> audio_seconds(const std::filesystem::path& path) {
  try {
    const audio::AudioLength length = audio::measure_audio(path);
    // A sample rate of 0 gives no duration rather than a division by zero.
    if (length.sample_rate == 0) return std::nullopt;
    return static_cast<double>(length.samples) / static_cast<double>(length.sample_rate);
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

double total_audio_seconds(std::span<const io::Utterance> utterances) {
  // Each file is decoded on a worker; the sum runs in utterance order, so it
  // is the same number at any thread count.
  std::vector<std::optional<double>> seconds(utterances.size());
  // Checking for an interrupt on each utterance lets a long measurement be stopped.
  base::parallel_for_each_index(utterances.size(), [&](std::size_t i) {
    base::check_interrupt();
    seconds[i] = audio_seconds(utterances[i].audio_path);
  });
  double total = 0;
  // Files that could not be measured add nothing to the total.
  for (const auto& s : seconds)
    if (s) total += *s;
  return total;
}

double aligned_file_seconds(const std::filesystem::path& audio_path, const io::UtteranceIntervals& intervals) {
  if (auto s = audio_seconds(audio_path)) return *s;
  if (intervals.phones.empty()) return 0.0;
  // The end is in frames, multiplied by the frame shift in seconds and computed in single
  // precision: an end of 250 with a shift of 0.01 gives about 2.5 s.
  return static_cast<double>(static_cast<float>(intervals.phones.back().end) * intervals.frame_shift);
}

}  // namespace lumra::app
