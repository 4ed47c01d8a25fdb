/*
 * Builds the starting phone table of a corpus. `Lexicon::build` adds "<eps>", the silence phone
 * and the OOV phone first and records the last two as the silence phones. It then adds each
 * distinct dictionary phone in sorted order, expanded to its four position variants when the
 * options ask for them. `strip_position_suffix` reduces written phones to the base names used for
 * that expansion.
 */
#include "io/lexicon.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace lumra::io {

std::string_view strip_position_suffix(std::string_view phone) {
  // Only one suffix is removed: "AH_B" gives "AH", "AH_B_E" gives "AH_B", "AH_X" is unchanged.
  if (phone.size() < 2 || phone[phone.size() - 2] != '_') return phone;
  const char c = phone.back();
  if (c == 'B' || c == 'E' || c == 'I' || c == 'S') phone.remove_suffix(2);
  return phone;
}

CorpusBuilder Lexicon::build(const CorpusOptions& options, const Dictionary* dictionary) {
  CorpusBuilder b(options, dictionary);
  b.phones_.add("<eps>");
  const std::uint32_t sil = b.phones_.add(options.silence_phone);
  const std::uint32_t oov = b.phones_.add(options.oov_phone);
  b.silence_phones_ = {sil, oov};
  if (dictionary) {
    // Distinct names in byte order (string_view compares as unsigned char),
    // whatever the order of the dictionary's map.
    std::unordered_set<std::string_view> distinct;
    for (const auto& [word, prons] : dictionary->entries())
      for (const Pronunciation& p : prons) distinct.insert(p.phones.begin(), p.phones.end());
    std::vector<std::string_view> names(distinct.begin(), distinct.end());
    std::sort(names.begin(), names.end());
    for (const std::string_view name : names) {
      const std::string_view base = strip_position_suffix(name);
      // Silence and OOV never get variants, so a dictionary that writes "sil" or "sil_B" adds only
      // the base name.
      if (!options.position_dependent || base == options.silence_phone || base == options.oov_phone) {
        b.phones_.add(base);
        continue;
      }
      std::string variant(base);
      for (const char* suffix : {"_B", "_E", "_I", "_S"}) {
        // The buffer is cut back to the base before each suffix, giving for example AH_B, AH_E,
        // AH_I and AH_S in that order.
        variant.resize(base.size());
        variant += suffix;
        b.phones_.add(variant);
      }
    }
  }
  return b;
}

}  // namespace lumra::io
