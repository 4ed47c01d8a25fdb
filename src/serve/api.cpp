/*
 * Turns viewer requests into HTTP responses: JSON for the file list, TextGrid documents and
 * waveform peaks, and raw bytes for audio with support for one byte range. Each handler that reads
 * a file opens it through open_served_file and then reads from that descriptor, not from the path.
 * Peaks are cached per id and column count as one shared JSON string. Audio bodies up to
 * kAudioInMemoryLimit are read whole; longer ones are streamed from the open descriptor.
 */
#include "serve/api.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <mutex>

#include "base/error.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "serve/json.h"

namespace lumra::serve {
namespace log = base::log;

// ------------------------------------------------------------ response forms

Response json_error(unsigned status, std::string_view message) {
  Response r;
  r.status = status;
  r.set_header("Content-Type", "application/json");
  JsonWriter w;
  w.begin_object();
  w.key("error");
  w.string(message);
  w.end_object();
  r.body = std::move(w.text());
  return r;
}

Response json_response(std::string json) {
  Response r;
  r.set_header("Content-Type", "application/json");
  r.body = std::move(json);
  return r;
}

// ------------------------------------------------------------ files and TextGrids

namespace {
// JSON has no NaN or infinity, so a missing or non-finite value is written as null; for example, a
// NaN duration gives "duration":null.
void write_optional_number(JsonWriter& w, const std::optional<double>& v) {
  if (v && std::isfinite(*v))
    w.number(*v);
  else
    w.null();
}
}  // namespace

// Entries are written in the order given, and a file without a TextGrid gets "textgrid":null.
std::string files_json(const std::vector<const FileEntry*>& entries) {
  JsonWriter w;
  w.begin_array();
  for (const FileEntry* e : entries) {
    w.begin_object();
    w.key("id");
    w.string(e->id);
    w.key("audio");
    w.string(e->audio);
    w.key("textgrid");
    if (e->textgrid)
      w.string(*e->textgrid);
    else
      w.null();
    w.key("duration");
    write_optional_number(w, e->duration);
    w.end_object();
  }
  w.end_array();
  return std::move(w.text());
}

std::string textgrid_json(const io::TextGrid& doc) {
  JsonWriter w;
  w.begin_object();
  w.key("xmin");
  w.number(doc.xmin);
  w.key("xmax");
  w.number(doc.xmax);
  w.key("tiers");
  w.begin_array();
  for (const io::Tier& tier : doc.tiers) {
    w.begin_object();
    w.key("name");
    w.string(tier.name);
    w.key("xmin");
    w.number(tier.xmin);
    w.key("xmax");
    w.number(tier.xmax);
    w.key("intervals");
    w.begin_array();
    for (const io::Interval& iv : tier.intervals) {
      w.begin_object();
      w.key("xmin");
      w.number(iv.xmin);
      w.key("xmax");
      w.number(iv.xmax);
      w.key("text");
      w.string(iv.text);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return std::move(w.text());
}

Response handle_files(const AppState& state) {
  // The index is refreshed first and then read under its mutex, so ids and entries come from one
  // state.
  rescan(state);
  std::lock_guard lock(state.index->mutex);
  const FileIndex& index = state.index->index;
  std::vector<const FileEntry*> list;
  list.reserve(index.ids.size());
  // An id with no matching entry is skipped. The list order follows index.ids.
  for (const std::string& id : index.ids)
    if (const auto it = index.entries.find(id); it != index.entries.end()) list.push_back(&it->second);
  // The list holds pointers into the index, so the JSON is built here while the lock_guard still
  // holds the mutex.
  return json_response(files_json(list));
}

namespace {
// The TextGrid, read through a descriptor that is checked to lie inside the
// served folders.
io::TextGrid read_served_textgrid(const AppState& state, const std::filesystem::path& path) {
  const std::string bytes = base::with_context(fmt::format("reading TextGrid {}", base::display(path)), [&] {
    const ServedFile file = open_served_file(state, path);
    // The size is checked against the open descriptor before anything is read, so an oversized
    // file is never loaded.
    if (file.length() > kMaxServedTextGridBytes)
      throw base::make_error("file is larger than {} bytes", kMaxServedTextGridBytes);
    return read_file_range(file.fd(), 0, file.length());
  });
  // The bytes decode as TextGrid::read decodes them (a byte-order mark, UTF-8,
  // else Latin-1).
  return base::with_context(fmt::format("parsing TextGrid {}", base::display(path)),
                            [&] { return io::TextGrid::parse_file_bytes(bytes); });
}
}  // namespace

Response handle_textgrid(const AppState& state, std::string_view id) {
  // An unknown id gives 404 before any file is touched.
  const auto entry = lookup(state, id);
  if (!entry) return json_error(404, "no such file");
  if (!entry->textgrid_path) return json_error(404, "no TextGrid for this file");
  try {
    return json_response(textgrid_json(read_served_textgrid(state, *entry->textgrid_path)));
  } catch (const base::Error& e) {
    log::error(kApiLogTarget, fmt::format("failed to parse {}", base::display(*entry->textgrid_path)),
               {{"error", e.message()}});
    return json_error(422, "cannot parse TextGrid");
  }
}

// ------------------------------------------------------------ peaks

Response handle_peaks(const AppState& state, std::string_view id_view, const PeaksQuery& query) {
  // The cache key is the pair (id, px), so the same file at another column count is computed
  // separately.
  const std::uint32_t px = effective_columns(query);
  const std::string id(id_view);
  // A cache hit skips both the lookup and the file. The body points at the cached string instead
  // of copying it.
  if (auto hit = state.peaks->get(id, px)) {
    Response r = json_response({});
    r.shared_body = hit->json;
    return r;
  }
  const auto entry = lookup(state, id);
  if (!entry) return json_error(404, "no such file");
  PeakCache::Value value;
  try {
    // Requests for the same id and px that arrive while it runs share this
    // computation and its outcome.
    value = state.peaks->get_or_compute(id, px, [&] {
      // Decoded from the descriptor that passed the checks (a regular file
      // inside the served folders), never from the name again.
      const ServedFile file = open_served_file(state, entry->audio_path);
      PeakCache::Value v{std::make_shared<const Peaks>(compute_peaks(file.fd(), entry->audio_path, px)), nullptr};
      // The JSON is built once inside the computation, so every request that shares the result
      // reuses the same string.
      v.json = std::make_shared<const std::string>(peaks_json(*v.peaks));
      return v;
    });
  } catch (const base::Error& e) {
    log::error(kApiLogTarget, "cannot decode audio for peaks", {{"error", e.message()}, {"id", id}});
    return json_error(422, "cannot decode audio");
  } catch (const std::exception& e) {
    log::error(kApiLogTarget, "peak worker panicked", {{"error", std::string(e.what())}});
    return json_error(500, "peak computation failed");
  }
  Response r = json_response({});
  r.shared_body = value.json;
  return r;
}

// ------------------------------------------------------------ audio

namespace {

// Only spaces and tabs are stripped.
std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts an optional leading '+' followed by decimal digits only. The check before each step
// rejects overflow: with "18446744073709551615", at the last digit v is 1844674407370955161 and
// (max - 5) / 10 equals v, so the number is accepted; a final digit of 6 makes the bound
// 1844674407370955160 and the number is rejected.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool valid_header_text(std::string_view v) {
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    // Only tab and bytes from 0x20 to 0x7e are accepted, so a Range header with control or
    // non-ASCII bytes is ignored and the whole file is sent.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

}  // namespace

RangeOutcome parse_range(std::string_view value, std::uint64_t length) {
  value = trim_ws(value);
  // Other units, and "bytes=" in a different case, are not ranges: the whole file is sent.
  if (!value.starts_with("bytes=")) return NoRange{};
  const std::string_view spec = trim_ws(value.substr(6));
  // Several ranges are not supported, so a comma makes the response the whole file instead of a
  // 416.
  if (spec.find(',') != std::string_view::npos) return NoRange{};
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return NoRange{};
  const std::string_view first = trim_ws(spec.substr(0, dash));
  const std::string_view last = trim_ws(spec.substr(dash + 1));
  // This check comes after the syntax checks, so on an empty file a malformed header still gives
  // NoRange while a well-formed one gives 416.
  if (length == 0) return Unsatisfiable{};
  if (!first.empty()) {
    const auto start = parse_u64(first);
    if (!start) return NoRange{};
    if (*start >= length) return Unsatisfiable{};
    std::uint64_t end = length - 1;
    if (!last.empty()) {
      const auto e = parse_u64(last);
      if (!e) return NoRange{};
      // The end is clamped to the last byte: with length 100, "bytes=90-200" gives {90, 99}.
      end = std::min(*e, length - 1);
    }
    // A reversed range such as "bytes=50-10" is unsatisfiable.
    if (end < *start) return Unsatisfiable{};
    return ByteRange{*start, end};
  }
  // "bytes=-" with neither number is treated as malformed.
  if (last.empty()) return NoRange{};
  const auto n = parse_u64(last);
  if (!n) return NoRange{};
  if (*n == 0) return Unsatisfiable{};
  // A suffix range counts from the end: with length 100, "bytes=-30" gives {70, 99}, and
  // "bytes=-500" gives the whole file {0, 99}.
  return ByteRange{*n > length ? 0 : length - *n, length - 1};
}

std::string read_file_range(int fd, std::uint64_t offset, std::uint64_t length) {
  std::string buf;
  if (length == 0) return buf;
  buf.resize(length);
  std::uint64_t done = 0;
  while (done < length) {
    // pread reads at an explicit offset, so the descriptor's own position is never moved. Short
    // reads simply continue the loop, and EINTR is retried.
    const ssize_t n = ::pread(fd, buf.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::Error(base::text::os_error_text(errno));
    }
    // A read of 0 bytes means the file ended before `length` bytes were read.
    if (n == 0) throw base::Error("failed to fill whole buffer");
    done += static_cast<std::uint64_t>(n);
  }
  return buf;
}

Response handle_audio(const AppState& state, std::string_view id, const Request& request) {
  const auto entry = lookup(state, id);
  if (!entry) return json_error(404, "no such file");
  const std::string shown = base::display(entry->audio_path);
  // The Content-Type comes from the file name, not from the file's contents.
  const std::string type = content_type_for(entry->audio_path.native());
  // One open descriptor serves the whole request: the length and every byte come
  // from the same file even if the name is replaced meanwhile.
  std::shared_ptr<ServedFile> file;
  try {
    // The file is held in a shared_ptr so a FileStream can keep the descriptor open after this
    // handler returns.
    file = std::make_shared<ServedFile>(open_served_file(state, entry->audio_path));
  } catch (const base::Error& e) {
    log::error(kApiLogTarget, fmt::format("cannot stat {}", shown), {{"error", e.message()}});
    return json_error(404, "audio file unreadable");
  }
  const std::uint64_t length = file->length();
  RangeOutcome outcome = NoRange{};
  // A missing Range header or one with invalid characters leaves NoRange, so the whole file is
  // sent with status 200.
  if (const auto range = request.header("range"); range && valid_header_text(*range))
    outcome = parse_range(*range, length);

  if (std::holds_alternative<Unsatisfiable>(outcome)) {
    Response r = json_error(416, "range not satisfiable");
    r.set_header("Content-Range", fmt::format("bytes */{}", length));
    return r;
  }
  const bool partial = std::holds_alternative<ByteRange>(outcome);
  // Without a range, the response covers 0 to length-1. An empty file gets {0, 0}, and the next
  // line gives it a count of 0.
  const ByteRange range = partial ? std::get<ByteRange>(outcome) : ByteRange{0, length == 0 ? 0 : length - 1};
  const std::uint64_t count = (partial || length > 0) ? range.end - range.start + 1 : 0;

  Response r;
  r.status = partial ? 206 : 200;
  r.set_header("Content-Type", type);
  if (partial) r.set_header("Content-Range", fmt::format("bytes {}-{}/{}", range.start, range.end, length));
  r.set_header("Content-Length", std::to_string(count));
  r.set_header("Accept-Ranges", "bytes");
  // Bodies up to 1 MiB are read now, so a read failure can still become a 500 before any header is
  // sent.
  if (count <= kAudioInMemoryLimit) {
    try {
      r.body = read_file_range(file->fd(), range.start, count);
    } catch (const base::Error& e) {
      log::error(kApiLogTarget,
                 partial ? fmt::format("cannot read range of {}", shown) : fmt::format("cannot read {}", shown),
                 {{"error", e.message()}});
      return json_error(500, "read failed");
    }
  } else {
    // The stream starts at range.start and carries `count` bytes from the descriptor already
    // opened and measured.
    r.stream = FileStream{std::move(file), range.start, count};
  }
  return r;
}

}  // namespace lumra::serve
