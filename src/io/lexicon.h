// The phone lexicon of a corpus and the corpus under construction.
//
// The phone table holds "<eps>" (0), the silence phone (1), the OOV phone (2,
// or 1 when it equals the silence phone), then every dictionary phone in byte
// order, as its four word-position variants "_B", "_E", "_I", "_S" when phones
// are position-dependent (the silence and OOV phones never get variants).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/symbol_table.h"
#include "io/corpus.h"
#include "io/dict.h"

namespace lumra::io {

// Removes one trailing "_B", "_E", "_I" or "_S" (only the last two bytes are
// looked at): "AH_B" -> "AH", "AH_BE" unchanged, "_S" -> "".
std::string_view strip_position_suffix(std::string_view phone);

class CorpusBuilder;

struct Lexicon {
  base::SymbolTable phones;
  // [silence phone id, OOV phone id].
  std::vector<std::uint32_t> silence_phones;

  // The lexicon of the options and dictionary, wrapped in an empty corpus
  // builder. `options` and `dictionary` must outlive the builder. Never fails.
  static CorpusBuilder build(const CorpusOptions& options, const Dictionary* dictionary);
};

// A corpus under construction: utterances are added one by one, then `finish`
// moves the collections into a `Corpus`. Owned by one thread.
class CorpusBuilder {
 public:
  // Turns a transcript into words and pronunciations and adds the utterance.
  // Skips it with a warning ("empty transcript for {}", "transcript for {} had
  // no usable words"); then its speaker is not recorded either. Never fails.
  // `transcript_path` is the file `text` was read from (empty: given as text).
  void add_utterance(std::string id, std::string speaker, std::filesystem::path audio_path, std::string_view text,
                     std::filesystem::path transcript_path = {});

  // Moves the collections into a corpus; no check is made.
  Corpus finish() &&;

  const base::SymbolTable& phones() const { return phones_; }
  const std::vector<std::uint32_t>& silence_phones() const { return silence_phones_; }
  const std::vector<std::string>& speakers() const { return speakers_; }
  const std::vector<Utterance>& utterances() const { return utterances_; }
  const std::map<std::string, std::uint64_t>& oov_counts() const { return oov_counts_; }

 private:
  friend struct Lexicon;
  CorpusBuilder(const CorpusOptions& options, const Dictionary* dictionary)
      : options_(&options), dictionary_(dictionary) {}

  // The id of phone k of n of a word, adding the name to the table if new.
  std::uint32_t phone_id(std::string_view phone, std::size_t k, std::size_t n);

  base::SymbolTable phones_;
  std::vector<std::uint32_t> silence_phones_;
  std::vector<std::string> speakers_;
  std::unordered_set<std::string> known_speakers_;  // the names of `speakers_`, for lookups
  std::vector<Utterance> utterances_;
  const CorpusOptions* options_;
  const Dictionary* dictionary_;
  std::map<std::string, std::uint64_t> oov_counts_;
};

}  // namespace lumra::io
