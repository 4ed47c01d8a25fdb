/*
 * Walks the root, and an optional audio folder, into maps from id to audio and TextGrid paths,
 * then builds one FileEntry per audio id, taking TextGrid durations from a memo keyed by path and
 * FileStamp when unchanged. AppState::create runs the first scan; rescan and lookup refresh the
 * shared index later, with scan_mutex serialising scans and mutex held only to read or swap.
 * open_served_file reopens files at request time and checks where they resolve through
 * /proc/self/fd.
 */
#include "serve/file_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <system_error>

#include "base/error.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "io/textgrid.h"
#include "serve/peaks.h"

namespace lumra::serve {
namespace fs = std::filesystem;
namespace log = base::log;

namespace {

bool valid_utf8(std::string_view s) { return base::text::utf8_lossy(s) == s; }

std::string lossy(const fs::path& p) { return base::text::utf8_lossy(p.native()); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Rank of an audio extension (lower wins), or -1 for a TextGrid, or -2 for
// anything else.
int kind_of(std::string_view ext_lower) {
  if (ext_lower == "textgrid") return -1;
  if (ext_lower == "wav") return 0;
  if (ext_lower == "flac") return 1;
  if (ext_lower == "mp3") return 2;
  return -2;
}

// Re-derives the rank of a path already held in the audio map; for example "a.FLAC" gives "flac"
// and rank 1.
int rank_of(const fs::path& p) {
  const std::string name = p.filename().native();
  const auto dot = name.rfind('.');
  return kind_of(ascii_lower(name.substr(dot + 1)));
}

std::string replace_backslashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// The path relative to `root` when it begins with it (component-wise), else the
// whole path.
fs::path relative_to_root(const fs::path& p, const fs::path& root) {
  // Example: p /data/spk1/a.wav with root /data/ gives spk1/a.wav; with root /other, or a root
  // longer than p, p comes back whole; p equal to root gives an empty path.
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing separator of the root
    if (pi == p.end() || *pi != *ri) return p;
  }
  fs::path rel;
  for (; pi != p.end(); ++pi) rel /= *pi;
  return rel;
}

// Times become nanoseconds since the epoch: 10 s and 5 ns give 10000000005.
FileStamp stamp_of(const struct stat& st) {
  FileStamp s;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

// Opens a regular file for reading without waiting on anything else: a FIFO
// opened plainly would block until a writer came. The descriptor is made
// blocking again afterwards (a regular file ignores the flag, but readers of
// the descriptor should not have to think about it).
ServedFile open_regular(const fs::path& path) {
  // O_CLOEXEC keeps the descriptor from being inherited across exec, for example by the browser
  // launchers this program spawns.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw base::Error(base::text::os_error_text(errno));
  // Owned from here on, so each throw below closes the descriptor; release hands it to the
  // returned object together with the stamp.
  ServedFile file(fd, {});
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw base::Error(base::text::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) throw base::make_error("{} is not a regular file", base::display(path));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw base::Error(base::text::os_error_text(errno));
  return ServedFile(file.release(), stamp_of(st));
}

std::string read_all(const ServedFile& file) {
  // Sized from the length at open time; pread reads by offset, so the descriptor's position is
  // neither used nor moved, and short reads loop until the buffer is full.
  std::string out(static_cast<std::size_t>(file.length()), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(file.fd(), out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::Error(base::text::os_error_text(errno));
    }
    if (n == 0) break;  // shorter than at open: parse what is there
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

// The duration of the TextGrid at `path`: remembered from the last scan when
// its stamp is unchanged, else read (when not too large) and parsed.
std::optional<double> textgrid_duration(const fs::path& path, const TextGridMemo* last, TextGridMemo& next) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;  // gone since the walk
  const std::string& key = path.native();
  if (last) {
    if (const auto it = last->files.find(key); it != last->files.end() && it->second.stamp == stamp_of(st)) {
      // A hit is carried into the next memo, which starts empty, so files no longer found drop out
      // of it.
      next.files.emplace(key, it->second);
      return it->second.duration;
    }
  }
  if (next.before_read) next.before_read(path);
  ++next.reads;
  // Starts with the stat stamp so a file that fails to open is still remembered; the fstat stamp
  // of the opened file replaces it.
  TextGridMemo::Known known{stamp_of(st), std::nullopt};
  try {
    const ServedFile file = open_regular(path);
    known.stamp = file.stamp();
    // Too large: no duration, but the file is still memoized, so the warning repeats only after
    // its stamp changes.
    if (file.length() > kMaxServedTextGridBytes) {
      log::warn(kApiLogTarget,
                fmt::format("skipping TextGrid {}: {} bytes, more than the {} the viewer reads", base::display(path),
                            file.length(), kMaxServedTextGridBytes),
                {{"bytes", file.length()}, {"limit", kMaxServedTextGridBytes}});
    } else {
      known.duration = io::TextGrid::parse_file_bytes(read_all(file)).xmax;
    }
  } catch (const base::Error&) {
    // listed without a duration; asking for it answers 422
  } catch (const std::bad_alloc&) {
  }
  next.files.emplace(key, known);
  return known.duration;
}

std::optional<fs::path> real_path(const fs::path& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return fs::path(buf);
}

void walk(const fs::path& base, const fs::path& dir, const fs::path& rel_dir, MediaMap& audio, MediaMap& textgrids,
          WalkGuard& guard) {
  // The error_code forms report problems instead of throwing, so one unreadable folder is logged
  // and the rest of the walk goes on.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    log::warn(kApiLogTarget, fmt::format("cannot read {}", base::display(dir)),
              {{"error", base::text::os_error_text(ec.value())}});
    return;
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      log::warn(kApiLogTarget, fmt::format("cannot stat entry in {}", base::display(dir)),
                {{"error", base::text::os_error_text(ec.value())}});
      break;  // the iterator cannot go on after an error
    }
    const fs::path name = it->path().filename();
    const fs::path path = dir / name;
    struct stat st {};
    // stat follows links, so st describes the target: a link to a folder is walked as a folder.
    if (::stat(path.c_str(), &st) != 0) continue;  // dangling link, removed meanwhile
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      // A link may point anywhere: follow it only when it stays inside.
      const auto target = real_path(path);
      if (!target || !path_within(*target, guard.allowed)) {
        log::debug(kApiLogTarget,
                   fmt::format("skipping {}: it leads outside {}", base::display(path), base::display(guard.allowed)));
        continue;
      }
    }
    const std::string name_text = lossy(name);
    if (S_ISDIR(st.st_mode)) {
      if (name_text.starts_with(".")) continue;
      const std::pair<std::uint64_t, std::uint64_t> key{st.st_dev, st.st_ino};
      // Linear search over every folder seen so far; a folder reached again by any route, such as
      // a link back to an ancestor, is not walked twice.
      if (std::find(guard.visited.begin(), guard.visited.end(), key) != guard.visited.end()) continue;
      guard.visited.push_back(key);
      walk(base, path, rel_dir / name, audio, textgrids, guard);
      continue;
    }
    const std::string& raw = name.native();
    const auto dot = raw.rfind('.');
    // No extension, or a name like ".wav" whose only dot comes first, gives no id.
    if (dot == std::string::npos || dot == 0) continue;
    const std::string ext = raw.substr(dot + 1);
    const std::string stem = raw.substr(0, dot);
    if (!valid_utf8(ext) || !valid_utf8(stem)) continue;
    const int kind = kind_of(ascii_lower(ext));
    if (kind == -2) continue;
    // Example: rel_dir spk1/day2 and utt_003.WAV give id "spk1/day2/utt_003"; at the top level the
    // id is just the stem.
    const std::string id =
        rel_dir.empty() ? stem : replace_backslashes(base::text::utf8_lossy(rel_dir.native())) + "/" + stem;
    if (kind == -1) {
      textgrids[id] = path;
    } else {
      auto [held, inserted] = audio.try_emplace(id, path);
      // Lower rank wins: a held mp3 (2) is replaced by a wav (0) of the same id, while a held wav
      // is kept against a flac.
      if (!inserted && kind < rank_of(held->second)) held->second = path;
    }
  }
}

}  // namespace

// Components, not characters: /data/spk1 lies within /data, /database does not. Empty components,
// from a trailing separator of folder, are ignored.
bool path_within(const fs::path& path, const fs::path& folder) {
  auto pi = path.begin();
  for (auto fi = folder.begin(); fi != folder.end(); ++fi) {
    if (fi->empty()) continue;
    if (pi == path.end() || *pi != *fi) return false;
    ++pi;
  }
  return true;
}

void walk_media_dir(const fs::path& base, const fs::path& dir, MediaMap& audio, MediaMap& textgrids, WalkGuard& guard) {
  struct stat st {};
  // The starting folder is marked visited first, so a link back to it from inside is not walked
  // again.
  if (::stat(dir.c_str(), &st) == 0) guard.visited.emplace_back(st.st_dev, st.st_ino);
  walk(base, dir, relative_to_root(dir, base), audio, textgrids, guard);
}

FileIndex FileIndex::scan(const fs::path& root, const std::optional<fs::path>& audio_dir, TextGridMemo* memo) {
  MediaMap audio, textgrids;
  {
    WalkGuard guard{real_path(root).value_or(root), {}};
    walk_media_dir(root, root, audio, textgrids, guard);
  }
  if (audio_dir) {
    MediaMap audio2, unused;
    WalkGuard guard{real_path(*audio_dir).value_or(*audio_dir), {}};
    walk_media_dir(*audio_dir, *audio_dir, audio2, unused, guard);
    std::unordered_map<std::string, fs::path> by_stem;
    // Keyed by bare file stem across all subfolders; two audio files with one stem leave whichever
    // the map iteration reached last.
    for (const auto& [id, path] : audio2) by_stem[lossy(path.stem())] = path;
    for (const auto& [id, tg] : textgrids) {
      // An id that already has audio under the root keeps it; only TextGrids without audio are
      // paired, for example spk1/a.TextGrid with audio/x/a.wav.
      if (audio.count(id)) continue;
      const auto found = by_stem.find(lossy(tg.stem()));
      if (found != by_stem.end()) audio.emplace(id, found->second);
    }
  }
  FileIndex index;
  TextGridMemo next;
  // next starts empty apart from the hook, so after the scan the memo holds exactly the TextGrids
  // this scan met.
  if (memo) next.before_read = memo->before_read;
  for (const auto& [id, audio_path] : audio) {
    FileEntry e;
    e.id = id;
    e.audio = lossy(relative_to_root(audio_path, root));
    e.audio_path = audio_path;
    if (const auto tg = textgrids.find(id); tg != textgrids.end()) {
      e.textgrid_path = tg->second;
      e.textgrid = replace_backslashes(lossy(relative_to_root(tg->second, root)));
      // Durations are read only for ids that have audio; a TextGrid without audio is neither
      // indexed nor read.
      e.duration = textgrid_duration(tg->second, memo, next);
    }
    index.ids.push_back(id);
    index.entries.emplace(id, std::move(e));
  }
  std::sort(index.ids.begin(), index.ids.end());
  // The memo is replaced only when the scan completes; an exception leaves the old one in place.
  if (memo) *memo = std::move(next);
  return index;
}

AppState AppState::create(fs::path root, std::optional<fs::path> audio_dir, std::size_t peak_cache_bytes) {
  AppState s;
  s.root = std::move(root);
  s.audio_dir = std::move(audio_dir);
  s.index = std::make_shared<SharedIndex>();
  s.index->index = FileIndex::scan(s.root, s.audio_dir, &s.index->memo);
  s.index->index.scanned_at = std::chrono::steady_clock::now();
  s.peaks = std::make_shared<PeakCache>(peak_cache_bytes);
  s.served_roots.push_back(real_path(s.root).value_or(s.root));
  if (s.audio_dir) {
    if (auto a = real_path(*s.audio_dir)) s.served_roots.push_back(*a);
  }
  return s;
}

void rescan(const AppState& state) {
  SharedIndex& shared = *state.index;
  // Scans run one at a time and without the index mutex, so requests are
  // answered from the current index while the folders are walked and read.
  std::lock_guard scanning(shared.scan_mutex);
  {
    std::lock_guard lock(shared.mutex);
    // Example: a scan finished 1.5 s ago makes this return without walking; a caller that waited
    // on scan_mutex behind another scan lands here too.
    if (std::chrono::steady_clock::now() - shared.index.scanned_at < kRescanInterval) return;
  }
  std::optional<FileIndex> fresh;
  try {
    fresh = FileIndex::scan(state.root, state.audio_dir, &shared.memo);
  } catch (const base::Error& e) {
    log::warn(kApiLogTarget, fmt::format("re-scan of {} failed", base::display(state.root)), {{"error", e.message()}});
  }
  std::lock_guard lock(shared.mutex);
  if (fresh) {
    shared.index.ids = std::move(fresh->ids);
    shared.index.entries = std::move(fresh->entries);
  }
  // The time is advanced even after a failure, so a failing scan is retried at most every 2 s.
  shared.index.scanned_at = std::chrono::steady_clock::now();
}

std::optional<FileEntry> lookup(const AppState& state, std::string_view id) {
  // First try under the lock; on a miss one rescan, which returns early when the index is recent,
  // precedes the second try.
  const std::string key(id);
  {
    std::lock_guard lock(state.index->mutex);
    const auto& entries = state.index->index.entries;
    if (const auto it = entries.find(key); it != entries.end()) return it->second;
  }
  rescan(state);
  std::lock_guard lock(state.index->mutex);
  const auto& entries = state.index->index.entries;
  if (const auto it = entries.find(key); it != entries.end()) return it->second;
  return std::nullopt;
}

std::size_t index_len(const SharedIndex& index) {
  std::lock_guard lock(const_cast<std::mutex&>(index.mutex));
  return index.index.ids.size();
}

ServedFile& ServedFile::operator=(ServedFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    stamp_ = o.stamp_;
  }
  return *this;
}

ServedFile::~ServedFile() {
  if (fd_ >= 0) ::close(fd_);
}

ServedFile open_served_file(const AppState& state, const fs::path& path) {
  ServedFile file = open_regular(path);
  // Where the open file really is, whatever links led to it.
  char buf[PATH_MAX];
  // The /proc/self/fd link names the open file's location with all links resolved, so a link
  // swapped after opening cannot change what is checked.
  const std::string proc = "/proc/self/fd/" + std::to_string(file.fd());
  const ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf - 1);
  if (n <= 0) throw base::Error(base::text::os_error_text(errno));
  const fs::path real(std::string(buf, static_cast<std::size_t>(n)));
  const bool inside = std::any_of(state.served_roots.begin(), state.served_roots.end(),
                                  [&](const fs::path& r) { return path_within(real, r); });
  if (!inside) throw base::make_error("{} is outside the served folders", base::display(path));
  return file;
}

}  // namespace lumra::serve
