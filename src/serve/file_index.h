// The viewer's index of recordings and the state every request handler shares.
//
// One entry per audio file ("wav" beats "flac" beats "mp3" for one id), with the
// TextGrid of the same id attached. Ids are paths relative to the walked folder
// without the extension ("spk1/day2/utt_003"). When an audio folder is given,
// TextGrids of the root without audio beside them are paired with its audio files
// by file stem.
//
// Safety: the walk follows symbolic links, but never into a folder it has seen
// before (by device and inode, so a link back to an ancestor cannot loop) and
// never to a file or folder outside the folder being walked (a link pointing out
// is skipped). Files are opened again at request time through `open_served_file`,
// which refuses anything that resolves outside the served folders by then.
//
// Files are opened only when they are regular files, and never in a way that
// waits (a FIFO under a TextGrid or audio name is refused, not waited on).
//
// Threads: the index sits behind one mutex, held only to read or swap it.
// Re-scans (at most once per 2 s, monotonic clock) run one at a time outside
// that mutex and read only the TextGrids whose size, time stamps or identity
// changed since the last scan. Handlers get copies of entries.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lumra::serve {

inline constexpr const char* kApiLogTarget = "lumra_serve::api";
inline constexpr const char* kServerLogTarget = "lumra_serve::server";

// Minimum time between two scans of the folders.
inline constexpr std::chrono::seconds kRescanInterval{2};

// Largest TextGrid the viewer reads (64 MiB: hours of phone-level alignment
// take a few MiB). A larger one is listed without a duration (WARN at the scan
// that meets it) and asking for it answers 422; reading and parsing it would
// cost several times its size in memory.
inline constexpr std::uint64_t kMaxServedTextGridBytes = std::uint64_t(64) << 20;

// What identifies a file's content for the re-scan: it is read again when any
// of these differ.
struct FileStamp {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

struct FileEntry {
  std::string id;
  std::string audio;                    // relative to the root when inside it (lossy UTF-8)
  std::optional<std::string> textgrid;  // likewise, "/" as separator
  std::optional<double> duration;       // the TextGrid's xmax, seconds
  std::filesystem::path audio_path;     // where the audio is read from
  std::optional<std::filesystem::path> textgrid_path;

  bool operator==(const FileEntry&) const = default;
};

// Id -> file path, filled by `walk_media_dir`.
using MediaMap = std::unordered_map<std::string, std::filesystem::path>;

// The TextGrids one scan read, for the next scan: an unchanged file keeps its
// duration without being read again.
struct TextGridMemo {
  struct Known {
    FileStamp stamp;
    std::optional<double> duration;
  };
  std::unordered_map<std::string, Known> files;  // by path
  std::size_t reads = 0;                         // files the last scan read
  // Runs before each TextGrid is read (tests hold a scan in progress with it).
  std::function<void(const std::filesystem::path&)> before_read;
};

struct FileIndex {
  std::vector<std::string> ids;  // sorted byte-wise
  std::unordered_map<std::string, FileEntry> entries;
  std::chrono::steady_clock::time_point scanned_at{};

  // Builds an index from the file system. Problems with single folders and
  // files are logged (WARN, target lumra_serve::api) and skipped. With a memo,
  // TextGrids whose stamp it holds are not read again, and it is updated.
  static FileIndex scan(const std::filesystem::path& root, const std::optional<std::filesystem::path>& audio_dir,
                        TextGridMemo* memo = nullptr);
};

struct SharedIndex {
  std::mutex mutex;  // guards `index`
  FileIndex index;
  std::mutex scan_mutex;  // one scan at a time; guards `memo`
  TextGridMemo memo;
};

class PeakCache;

// Bytes the peak cache may hold by default.
inline constexpr std::size_t kDefaultPeakCacheBytes = std::size_t(64) << 20;

struct AppState {
  std::filesystem::path root;                      // canonical
  std::optional<std::filesystem::path> audio_dir;  // as given
  std::shared_ptr<SharedIndex> index;
  std::shared_ptr<PeakCache> peaks;
  // Canonical folders files may be served from: the root and, when it exists,
  // the audio folder.
  std::vector<std::filesystem::path> served_roots;

  // Scans once and creates an empty peak cache bounded by `peak_cache_bytes`.
  static AppState create(std::filesystem::path root, std::optional<std::filesystem::path> audio_dir,
                         std::size_t peak_cache_bytes = kDefaultPeakCacheBytes);
};

// Re-scans when the last scan is at least 2 s old; a failed scan keeps the old
// index (WARN "re-scan of {} failed"). The index stays readable meanwhile; a
// caller that arrives during a scan waits for it and then finds it fresh.
void rescan(const AppState& state);
// A copy of the entry of `id`; a miss may re-scan once.
std::optional<FileEntry> lookup(const AppState& state, std::string_view id);
// Number of indexed recordings.
std::size_t index_len(const SharedIndex& index);

// Walks `dir` (below `base`) into the two maps. `allowed` is the canonical folder
// that nothing found may leave; `visited` holds the (device, inode) pairs of the
// folders walked so far.
struct WalkGuard {
  std::filesystem::path allowed;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> visited;
};
void walk_media_dir(const std::filesystem::path& base, const std::filesystem::path& dir, MediaMap& audio,
                    MediaMap& textgrids, WalkGuard& guard);

// True when `path` is `folder` or lies below it, comparing whole components.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// An open, read-only file whose resolved location lies inside one of the state's
// served folders, with its length at open time.
class ServedFile {
 public:
  ServedFile() = default;
  explicit ServedFile(int fd, FileStamp stamp) : fd_(fd), stamp_(stamp) {}
  ServedFile(ServedFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), stamp_(o.stamp_) {}
  ServedFile& operator=(ServedFile&& o) noexcept;
  ~ServedFile();
  int fd() const { return fd_; }
  std::uint64_t length() const { return stamp_.size; }
  const FileStamp& stamp() const { return stamp_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  FileStamp stamp_;
};

// Opens `path` for reading without ever waiting (a FIFO's open would wait for a
// writer); the descriptor is then blocking again. Throws base::Error with the
// OS text when it cannot be opened or examined, "{path} is not a regular file",
// and "{path} is outside the served folders" when it resolves elsewhere (a link
// swapped since the scan).
ServedFile open_served_file(const AppState& state, const std::filesystem::path& path);

}  // namespace lumra::serve
