// Whole-file reading and atomic whole-file writing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lumra::base {

// Reads the whole file. Throws Error with the operating system's text
// ("No such file or directory (os error 2)"); callers add the path as context.
// `max_bytes` refuses larger files with "file is larger than {} bytes".
std::string read_file(const std::filesystem::path& path, std::size_t max_bytes = std::size_t(1) << 34);

// Reads the whole of a regular file, never more than the size it had when it was
// opened (a file that grows meanwhile is read up to that size). Anything else is
// refused without reading from it: a folder with the operating system's text, a
// device, pipe or socket with "not a regular file". Opening does not wait for a
// pipe's writer. Other failures as read_file.
std::string read_regular_file(const std::filesystem::path& path, std::size_t max_bytes = std::size_t(1) << 34);

// When a whole-file write reaches the disk: `File` syncs the file before the
// rename (one fsync per file); `Deferred` leaves that to a later
// `sync_filesystem` call made once after many files (a per-file fsync can cost
// milliseconds). Either way the rename makes the file appear whole or not at
// all to every reader and after any failure of the process.
enum class Sync { File, Deferred };

// Writes `bytes` to a temporary file in the same folder and renames it into
// place, so a failure never leaves a half-written file. Creates missing parent
// folders first. Throws Error with the operating system's text.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes, Sync sync = Sync::File);

// Flushes everything written to the file system holding `path` (syncfs).
// Throws Error with the operating system's text.
void sync_filesystem(const std::filesystem::path& path);

// Creates the folder and its parents; throws Error with the OS text.
void create_dirs(const std::filesystem::path& dir);
// The same, for callers that add no context of their own: the error reads
// "cannot create {dir}: {OS text}".
void create_dirs_named(const std::filesystem::path& dir);

// The one file-system sync after many `Sync::Deferred` writes into `dir`:
// `finish` syncs and reports a failure as "failed to write {dir}: ..."; when
// writing stops early the destructor syncs anyway and keeps quiet, so the
// failure that stopped it is the one reported.
class FolderSync {
 public:
  explicit FolderSync(std::filesystem::path dir) : dir_(std::move(dir)) {}
  FolderSync(const FolderSync&) = delete;
  FolderSync& operator=(const FolderSync&) = delete;
  ~FolderSync();
  void finish();

 private:
  std::filesystem::path dir_;
  bool done_ = false;
};

// The path as text for messages (lossy UTF-8).
std::string display(const std::filesystem::path& path);

}  // namespace lumra::base
