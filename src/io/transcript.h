// Transcripts: plain text files, or the first tier of a TextGrid.
#pragma once

#include <filesystem>
#include <string>

#include "base/symbol_table.h"
#include "io/corpus.h"

namespace lumra::io {

// The transcript text of a file. A name whose extension is "textgrid" in any
// letter case is read as a TextGrid: the trimmed, non-empty texts of its first
// tier joined by single spaces ("TextGrid {path} has no tiers" without one).
// Any other file is read whole by `read_text_file`.
std::string read_transcript(const std::filesystem::path& path);

// Renumbers the corpus's phone ids to the model's table. When some phone of the
// corpus table is missing from the model, throws Error "phones missing from the
// model's symbol table: {names in byte order, comma separated}" and leaves the
// corpus unchanged.
void check_model_phones(Corpus& corpus, const base::SymbolTable& model_phones);

}  // namespace lumra::io
