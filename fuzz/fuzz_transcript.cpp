// Transcripts: the first byte picks a plain-text or a TextGrid transcript, the
// rest is the file. What reads is turned into words and pronunciations, with a
// small dictionary and as a phone transcription; nothing may crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "fuzz_support.h"
#include "io/dict.h"
#include "io/lexicon.h"
#include "io/transcript.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumra;
  fuzz::quiet_logs();
  if (size == 0) return 0;
  const bool textgrid = data[0] & 1;
  const auto path = fuzz::scratch_file(textgrid ? "input.TextGrid" : "input.lab", data + 1, size - 1);
  std::string text;
  try {
    text = io::read_transcript(path);
  } catch (const base::Error& e) {
    if (std::string_view(e.what()).find(path.string()) == std::string_view::npos) std::abort();
    return 0;
  }
  static const io::Dictionary dict =
      io::Dictionary::parse("hello 0.9 0.2 1.1 0.8 HH AH L OW\nworld W ER L D\nthe DH AH\nthe(2) DH IY\n", "fuzz");
  static const io::CorpusOptions with_dict{};
  static const io::CorpusOptions phones{.speaker_mode = {}, .position_dependent = false};
  using Setup = std::pair<const io::CorpusOptions*, const io::Dictionary*>;
  for (const auto& [options, dictionary] : {Setup{&with_dict, &dict}, Setup{&phones, nullptr}}) {
    io::CorpusBuilder builder = io::Lexicon::build(*options, dictionary);
    builder.add_utterance("u", "s", "u.wav", text);
    const io::Corpus corpus = std::move(builder).finish();
    for (const auto& u : corpus.utterances) {
      if (u.words.size() != u.prons.size()) std::abort();
      for (const auto& alternatives : u.prons)
        for (const auto& pron : alternatives)
          for (std::uint32_t p : pron.phones)
            if (p >= corpus.phones.size()) std::abort();
    }
  }
  return 0;
}
