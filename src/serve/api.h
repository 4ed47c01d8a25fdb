// The viewer's JSON API: the response forms shared by every endpoint and the
// handlers of the file list, TextGrids, audio and waveform peaks.
//
// Handlers block (they read files and decode audio): the server runs them on
// its blocking-task pool, never on the threads that serve sockets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "io/textgrid.h"
#include "serve/file_index.h"
#include "serve/http.h"
#include "serve/peaks.h"

namespace lumra::serve {

// {"error":message} with the status and Content-Type application/json.
Response json_error(unsigned status, std::string_view message);
// 200 with Content-Type application/json and the given JSON text.
Response json_response(std::string json);

// JSON of the file list and of one TextGrid document.
std::string files_json(const std::vector<const FileEntry*>& entries);
std::string textgrid_json(const io::TextGrid& doc);

Response handle_files(const AppState& state);
Response handle_textgrid(const AppState& state, std::string_view id);
Response handle_peaks(const AppState& state, std::string_view id, const PeaksQuery& query);

// One inclusive byte range of a file.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const ByteRange&) const = default;
};
struct NoRange {
  bool operator==(const NoRange&) const = default;
};
struct Unsatisfiable {
  bool operator==(const Unsatisfiable&) const = default;
};
using RangeOutcome = std::variant<NoRange, Unsatisfiable, ByteRange>;

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range against a file of `length`
// bytes; several ranges or anything malformed give NoRange (the whole file).
RangeOutcome parse_range(std::string_view value, std::uint64_t length);

// Exactly `length` bytes from `offset` of the open file; throws base::Error
// "failed to fill whole buffer" when the file ends first, or the OS error.
std::string read_file_range(int fd, std::uint64_t offset, std::uint64_t length);

// Bodies up to this size are read before the headers go out (a file that
// shrank meanwhile gives 500); longer ones are streamed from the open file.
inline constexpr std::uint64_t kAudioInMemoryLimit = std::uint64_t(1) << 20;

Response handle_audio(const AppState& state, std::string_view id, const Request& request);

}  // namespace lumra::serve
