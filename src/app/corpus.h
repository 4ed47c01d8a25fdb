// Corpora as the command and Python build them: the scan options, the scans
// with their errors, the one-file corpus of `lumra align`, and the durations
// reports and TextGrids take from the audio files.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/symbol_table.h"
#include "io/corpus.h"
#include "io/intervals.h"

namespace lumra::app {

// Scan options with the default OOV phone ("spn") and silence phone ("sil"):
// what Python uses, having no switches for them.
io::ScanOptions scan_options(io::SpeakerMode speakers, const std::optional<std::filesystem::path>& dict,
                             bool position_dependent);

// A training corpus: `Corpus::scan` (context "failed to scan corpus at {dir}"),
// refused when it holds no utterance ("no utterances found in {dir} (expected
// audio files with matching .txt or .lab transcripts)"). Throws base::Error.
io::Corpus scan_training_corpus(const std::filesystem::path& dir, const io::ScanOptions& options);

// A corpus directory to align with a model of phone table `model_phones`:
// `Corpus::scan` (context "failed to scan corpus at {dir}"), "no utterances
// found in {dir}" when empty, then `check_model_phones` (context "corpus
// phones do not match the model's phone set"). Throws base::Error.
io::Corpus scan_alignment_corpus(const std::filesystem::path& dir, const io::ScanOptions& options,
                                 const base::SymbolTable& model_phones);

// The input of `lumra align`: a directory (as `scan_alignment_corpus`) or one
// audio file. A file's transcript is `text` when given, else the sibling
// .txt, else the sibling .lab ("no transcript for {input}: pass --text
// "..." or add a sibling .txt/.lab file"; a sibling that cannot be read:
// "failed to read {sibling}"); its id is the file stem, its speaker by the
// speaker mode with the file's folder as root; building it and checking its
// phones fail with the context "failed to prepare {input}". Anything else:
// "{input} is neither a directory nor a file". Throws base::Error.
io::Corpus alignment_input_corpus(const std::filesystem::path& input, const std::optional<std::string>& text,
                                  const io::ScanOptions& options, const base::SymbolTable& model_phones);

// Seconds of audio in the file (samples / rate), or nullopt when it cannot be
// decoded or has a rate of 0.
std::optional<double> audio_seconds(const std::filesystem::path& path);

// The sum over the utterances' audio files, read in parallel and added in
// utterance order; files that fail add nothing. Checks for an interrupt before
// each file.
double total_audio_seconds(std::span<const io::Utterance> utterances);

// The duration a TextGrid of an aligned file gets: the file's (decoded again),
// or when it cannot be decoded the end of the last phone (frames times the
// frame shift, in single precision; 0 without phones).
double aligned_file_seconds(const std::filesystem::path& audio_path, const io::UtteranceIntervals& intervals);

}  // namespace lumra::app
