/*
 * Writes aligned phone and word intervals as CTM text. `write_ctm` walks each utterance's
 * intervals and turns each one into a line with `format_ctm_line`, which converts frames to
 * seconds through `append_seconds` and makes the id and label safe with `escape_ctm_field`. All
 * lines are collected in memory before the phone file is written, then the word file named by
 * `ctm_word_path`.
 */
#include "io/ctm.h"

#include <charconv>
#include <system_error>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "io/lexicon.h"

namespace lumra::io {
namespace {

// Seconds with exactly two decimals; std::to_chars rounds the exact binary value
// correctly, ties to even (0.125 -> "0.12").
void append_seconds(std::string& out, double seconds) {
  // Fixed notation of the largest finite double needs 309 integer digits plus the point and two
  // decimals, so 400 bytes hold any finite value and to_chars has room.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 2);
  out.append(buf, r.ptr);
}

// '%' is escaped too because every escape begins with it, so a literal "%20" comes out "%2520" and
// cannot be read as an escaped space.
bool needs_escape(char32_t cp) { return cp < 0x20 || cp == 0x7F || cp == '%' || base::text::is_white_space(cp); }

void append_escaped_bytes(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
}

}  // namespace

std::string escape_ctm_field(std::string_view field) {
  // An empty field would vanish between the separating spaces and shift the columns, so it becomes
  // "-"; a real "-" is then escaped so the two stay distinct.
  if (field.empty()) return "-";
  if (field == "-") return "%2D";
  // Invalid bytes are replaced first so next_code_point always walks whole code points; an escaped
  // character is written as all of its UTF-8 bytes, for example a tab as "%09".
  const std::string valid = base::text::utf8_lossy(field);
  std::string out;
  out.reserve(valid.size());
  std::size_t i = 0;
  while (i < valid.size()) {
    const std::size_t begin = i;
    const char32_t cp = base::text::next_code_point(valid, i);
    const std::string_view bytes(valid.data() + begin, i - begin);
    if (needs_escape(cp)) {
      append_escaped_bytes(out, bytes);
    } else {
      out.append(bytes);
    }
  }
  return out;
}

std::string format_ctm_line(std::string_view id, std::uint32_t start_frame, std::uint32_t end_frame, float frame_shift,
                            std::string_view label) {
  // Times come from whole frame counts in double: with frame_shift 0.01f, frames 150 to 180 give a
  // start just under 1.5 and a duration just under 0.3, written "1.50" and "0.30".
  const double shift = static_cast<double>(frame_shift);
  const double start = static_cast<double>(start_frame) * shift;
  const double duration = (static_cast<double>(end_frame) - static_cast<double>(start_frame)) * shift;
  std::string line = escape_ctm_field(id);
  line += " 1 ";
  append_seconds(line, start);
  line += ' ';
  append_seconds(line, duration);
  line += ' ';
  line += escape_ctm_field(label);
  line += '\n';
  return line;
}

std::filesystem::path ctm_word_path(const std::filesystem::path& phone_path) {
  namespace fs = std::filesystem;
  const fs::path name = phone_path.filename();
  std::string stem = "alignment";
  std::string ext = "ctm";
  // A name that is "." or ".." names a folder, not a file.
  if (!name.empty() && name != "." && name != "..") {
    const std::string n = name.native();
    const auto dot = n.rfind('.');
    // A leading dot, as in ".ctm", is not taken as an extension: the whole name is the stem and
    // the default "ctm" stays, giving ".ctm.words.ctm"; a trailing dot, as in "run.", gives
    // "run.words.ctm".
    if (dot == std::string::npos || dot == 0) {
      stem = n;
    } else {
      stem = n.substr(0, dot);
      if (dot + 1 < n.size()) ext = n.substr(dot + 1);
    }
  }
  const std::string file = base::text::utf8_lossy(stem) + ".words." + base::text::utf8_lossy(ext);
  const fs::path parent = phone_path.parent_path();
  // A bare file name stays bare: it names a file in the current folder.
  return parent.empty() ? fs::path(file) : parent / file;
}

void write_ctm(const std::filesystem::path& phone_path, std::span<const CtmUtterance> utterances,
               std::span<const std::string> phone_symbols) {
  const auto parent = phone_path.parent_path();
  if (!parent.empty()) {
    base::with_context(fmt::format("creating {}", base::display(parent)), [&] { base::create_dirs(parent); });
  }

  // Both files are built whole in memory, so each atomic write receives its full content in one
  // call.
  std::string phone_text;
  std::string word_text;
  for (const CtmUtterance& utt : utterances) {
    const io::UtteranceIntervals& iv = utt.intervals;
    for (const io::PhoneInterval& p : iv.phones) {
      const std::string& symbol = base::at(phone_symbols, p.phone);
      phone_text += format_ctm_line(iv.id, p.start, p.end, iv.frame_shift, strip_position_suffix(symbol));
    }
    for (const io::WordInterval& w : iv.words) {
      if (w.word >= utt.words.size()) continue;
      const std::string& word = utt.words[w.word];
      if (word.empty()) continue;
      word_text += format_ctm_line(iv.id, w.start, w.end, iv.frame_shift, word);
    }
  }

  base::with_context(fmt::format("writing {}", base::display(phone_path)),
                     [&] { base::write_file_atomic(phone_path, phone_text); });
  const auto word_path = ctm_word_path(phone_path);
  base::with_context(fmt::format("writing {}", base::display(word_path)),
                     [&] { base::write_file_atomic(word_path, word_text); });
}

}  // namespace lumra::io
