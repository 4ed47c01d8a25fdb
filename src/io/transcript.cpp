/*
 * Turns transcripts into corpus utterances. read_transcript yields the text, and
 * CorpusBuilder::add_utterance splits it into word groups. With a dictionary each white-space
 * token is one word looked up there; otherwise the groups come from phone_groups. Each group
 * becomes pronunciation alternatives whose phone ids come from phone_id, and the result is
 * appended as an Utterance. finish moves the accumulated utterances, speakers, phones, silence
 * phones and OOV counts into a Corpus. check_model_phones can then renumber every phone id to a
 * model's table.
 */
#include "io/transcript.h"

#include <fmt/format.h>

#include <set>

#include "base/error.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "io/dict.h"
#include "io/lexicon.h"
#include "io/names.h"
#include "io/textgrid.h"

namespace lumra::io {
namespace {

namespace text = base::text;
constexpr std::string_view kTarget = "lumra_io::corpus";

// Splits at runs of Unicode white space, dropping empty pieces.
std::vector<std::string_view> split_white(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    // `here` keeps the byte offset before next_code_point advances i, so a piece ends at the start
    // of the white-space code point that ends it.
    const std::size_t here = i;
    if (text::is_white_space(text::next_code_point(s, i))) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, here - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  // A piece running to the end of the string has no white space after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Splits at every occurrence of `sep` (empty pieces kept).
std::vector<std::string_view> split_on(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t hit = s.find(sep, start);
    if (hit == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, hit - start));
    // Example: split_on("a  b  ", "  ") gives "a", "b" and a trailing empty piece, which
    // phone_groups drops after trimming.
    start = hit + sep.size();
  }
}

using Group = std::vector<std::string_view>;

// Words of a phone transcription: groups of phone tokens, separated by line
// breaks, double spaces, tabs and "|" tokens. A single line of single-spaced
// phones without "|" is a sequence of one-phone words.
std::vector<Group> phone_groups(std::string_view content) {
  std::vector<std::string_view> pieces;
  for (std::string_view line : text::split_lines(content)) {
    // Example: the line "a b  c\td" yields the pieces "a b", "c" and "d"; single spaces inside a
    // piece separate phones of one word.
    for (std::string_view part : split_on(line, "  "))
      for (std::string_view piece : split_on(part, "\t")) {
        piece = text::trim(piece);
        if (!piece.empty()) pieces.push_back(piece);
      }
  }
  std::vector<Group> groups;
  // Set by any "|" in any piece, it turns off the one-phone-per-word reading below.
  bool bar = false;
  for (std::string_view piece : pieces) {
    Group current;
    for (std::string_view token : split_white(piece)) {
      if (token == "|") {
        bar = true;
        if (!current.empty()) groups.push_back(std::move(current));
        current.clear();
      } else {
        current.push_back(token);
      }
    }
    if (!current.empty()) groups.push_back(std::move(current));
  }
  // Example: "a b c" is one piece without "|", so [[a, b, c]] becomes [[a], [b], [c]], while "a b
  // | c" stays [[a, b], [c]].
  if (pieces.size() == 1 && !bar) {
    std::vector<Group> singles;
    for (const Group& g : groups)
      for (std::string_view token : g) singles.push_back({token});
    return singles;
  }
  return groups;
}

std::string join(const Group& tokens) {
  std::string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i) out += ' ';
    out += tokens[i];
  }
  return out;
}

}  // namespace

std::string read_transcript(const std::filesystem::path& path) {
  const auto name = names::file_name(path);
  const auto ext = name ? names::extension(*name) : std::nullopt;
  // The extension is compared in lower case after a lossy UTF-8 conversion, so "x.TextGrid" and
  // "x.TEXTGRID" both take this branch.
  if (ext && text::to_lower(text::utf8_lossy(*ext)) == "textgrid") {
    const TextGrid doc = TextGrid::read(path);
    if (doc.tiers.empty()) throw base::make_error("TextGrid {} has no tiers", base::display(path));
    std::string out;
    for (const Interval& iv : doc.tiers.front().intervals) {
      const std::string_view t = text::trim(iv.text);
      if (t.empty()) continue;
      if (!out.empty()) out += ' ';
      out += t;
    }
    return out;
  }
  return read_text_file(path);
}

std::uint32_t CorpusBuilder::phone_id(std::string_view phone, std::size_t k, std::size_t n) {
  // Stripping first means the suffix added below depends only on k and n, not on any suffix in the
  // input.
  const std::string_view base = strip_position_suffix(phone);
  if (!options_->position_dependent || base == options_->silence_phone || base == options_->oov_phone)
    return phones_.add(base);
  std::string name(base);
  // Example: for n = 3, k = 0, 1 and 2 get "_B", "_I" and "_E"; a one-phone word gets "_S".
  // Silence and OOV phones never get a suffix.
  name += n == 1 ? "_S" : k == 0 ? "_B" : k + 1 == n ? "_E" : "_I";
  return phones_.add(name);
}

void CorpusBuilder::add_utterance(std::string id, std::string speaker, std::filesystem::path audio_path,
                                  std::string_view content, std::filesystem::path transcript_path) {
  std::vector<Group> groups;
  if (dictionary_) {
    for (std::string_view token : split_white(content)) groups.push_back({token});
  } else {
    groups = phone_groups(content);
  }
  if (groups.empty()) {
    base::log::warn(kTarget, [&] { return fmt::format("empty transcript for {}", base::display(audio_path)); });
    return;
  }

  std::vector<std::string> words;
  std::vector<std::vector<WordPronunciation>> prons;
  for (const Group& group : groups) {
    std::vector<WordPronunciation> alternatives;
    // Probabilities are copied only from a dictionary entry; phone-mode and OOV pronunciations
    // keep WordPronunciation's defaults.
    const auto add_pron = [&](const std::vector<std::string_view>& phone_names, const Pronunciation* from) {
      WordPronunciation wp;
      wp.phones.reserve(phone_names.size());
      for (std::size_t k = 0; k < phone_names.size(); ++k)
        wp.phones.push_back(phone_id(phone_names[k], k, phone_names.size()));
      if (from) {
        wp.pron_prob = from->pron_prob;
        wp.silence_after_prob = from->silence_after_prob;
        wp.silence_before_correction = from->silence_before_correction;
        wp.non_silence_before_correction = from->non_silence_before_correction;
      }
      alternatives.push_back(std::move(wp));
    };
    if (dictionary_) {
      const std::string key = normalize_word(group.front());
      // A token that normalizes to nothing adds no word, so every token may be skipped; the check
      // on `words` below catches that case.
      if (key.empty()) continue;
      if (const auto* entry = dictionary_->find(key)) {
        for (const Pronunciation& p : *entry) add_pron({p.phones.begin(), p.phones.end()}, &p);
      } else {
        // Every occurrence counts, keyed by the normalized form, and the word gets the single OOV
        // phone as its only pronunciation.
        ++oov_counts_[key];
        add_pron({std::string_view(options_->oov_phone)}, nullptr);
      }
    } else {
      std::vector<std::string_view> stripped;
      for (std::string_view token : group) stripped.push_back(strip_position_suffix(token));
      add_pron(stripped, nullptr);
    }
    // The stored word keeps the tokens as written, suffixes included, joined by single spaces.
    words.push_back(join(group));
    prons.push_back(std::move(alternatives));
  }
  if (words.empty()) {
    base::log::warn(kTarget,
                    [&] { return fmt::format("transcript for {} had no usable words", base::display(audio_path)); });
    return;
  }
  // speakers_ lists each speaker once, in the order first seen.
  if (known_speakers_.insert(speaker).second) speakers_.push_back(speaker);
  Utterance u;
  u.id = std::move(id);
  u.speaker = std::move(speaker);
  u.audio_path = std::move(audio_path);
  u.words = std::move(words);
  u.prons = std::move(prons);
  // The text is the whole trimmed content, including tokens skipped above.
  u.text = std::string(text::trim(content));
  u.transcript_path = std::move(transcript_path);
  utterances_.push_back(std::move(u));
}

// Rvalue-qualified: the builder's containers are moved out, so the builder is left moved-from.
Corpus CorpusBuilder::finish() && {
  Corpus c;
  c.utterances = std::move(utterances_);
  c.speakers = std::move(speakers_);
  c.phones = std::move(phones_);
  c.silence_phones = std::move(silence_phones_);
  c.oov_counts = std::move(oov_counts_);
  return c;
}

void check_model_phones(Corpus& corpus, const base::SymbolTable& model) {
  // The whole map is built before anything is written, so a missing phone throws with the corpus
  // still unchanged.
  std::vector<std::uint32_t> map(corpus.phones.size());
  std::set<std::string> missing;
  for (std::uint32_t id = 0; id < corpus.phones.size(); ++id) {
    const std::string& name = corpus.phones.symbol(id);
    if (const auto m = model.find(name))
      map[id] = *m;
    else
      missing.insert(name);
  }
  if (!missing.empty())
    throw base::make_error("phones missing from the model's symbol table: {}", text::capped_list(missing));
  for (Utterance& u : corpus.utterances)
    for (auto& alternatives : u.prons)
      for (WordPronunciation& wp : alternatives)
        for (std::uint32_t& p : wp.phones) p = base::at(map, p);
  for (std::uint32_t& p : corpus.silence_phones) p = base::at(map, p);
  // The table is replaced only after every id has been renumbered, so ids and table agree with the
  // model's.
  corpus.phones = model;
}

}  // namespace lumra::io
