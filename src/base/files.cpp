#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>

#include "base/error.h"
#include "base/fd.h"
#include "base/text.h"

namespace lumra::base {
namespace {

[[noreturn]] void throw_os(int err) { throw Error(text::os_error_text(err)); }

}  // namespace

std::string read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) throw_os(errno);
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) throw_os(errno);
  if (S_ISDIR(st.st_mode)) throw_os(EISDIR);
  std::string out;
  if (S_ISREG(st.st_mode)) {
    if (static_cast<std::size_t>(st.st_size) > max_bytes) throw make_error("file is larger than {} bytes", max_bytes);
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os(errno);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes)
      throw make_error("file is larger than {} bytes", max_bytes);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it has no effect on
  // the reads of a regular file.
  const UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!f) throw_os(errno);
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) throw_os(errno);
  if (S_ISDIR(st.st_mode)) throw_os(EISDIR);
  if (!S_ISREG(st.st_mode)) throw Error("not a regular file");
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size > max_bytes) throw make_error("file is larger than {} bytes", max_bytes);
  std::string out(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(f.get(), out.data() + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os(errno);
    }
    if (n == 0) break;  // the file shrank meanwhile
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

void create_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw Error(text::os_error_text(ec.value()));
}

void create_dirs_named(const std::filesystem::path& dir) {
  with_context("cannot create " + display(dir), [&] { create_dirs(dir); });
}

void write_file_atomic(const std::filesystem::path& path, std::string_view bytes, Sync sync) {
  const auto parent = path.parent_path();
  create_dirs(parent);
  static std::atomic<unsigned> counter{0};
  // The temporary name must fit the file system's name limit (255 bytes) even
  // when the target's own name nearly fills it, so only a prefix of that name
  // is kept.
  const std::string name = path.filename().string();
  const std::string tmp_name = "." + name.substr(0, std::min<std::size_t>(name.size(), 200)) + ".tmp." +
                               std::to_string(::getpid()) + "." + std::to_string(counter++);
  const auto tmp = parent.empty() ? std::filesystem::path(tmp_name) : parent / tmp_name;
  {
    // 0666 before the umask, the mode any newly created file gets.
    UniqueFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!f) throw_os(errno);
    // A file that is replaced keeps its permissions.
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) (void)::fchmod(f.get(), old.st_mode & 07777);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(f.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::unlink(tmp.c_str());
        throw_os(err);
      }
      done += static_cast<std::size_t>(n);
    }
    if (sync == Sync::File && ::fsync(f.get()) != 0 && errno != EINVAL) {
      const int err = errno;
      ::unlink(tmp.c_str());
      throw_os(err);
    }
    // A write error that shows only at close must not rename a bad file into place.
    if (const int err = f.close(); err != 0) {
      ::unlink(tmp.c_str());
      throw_os(err);
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw_os(err);
  }
}

void sync_filesystem(const std::filesystem::path& path) {
  const UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) throw_os(errno);
  if (::syncfs(f.get()) != 0) throw_os(errno);
}

std::string display(const std::filesystem::path& path) { return text::utf8_lossy(path.native()); }

FolderSync::~FolderSync() {
  if (done_) return;
  try {
    sync_filesystem(dir_);
  } catch (...) {
  }
}

void FolderSync::finish() {
  done_ = true;
  with_context("failed to write " + display(dir_), [&] { sync_filesystem(dir_); });
}

}  // namespace lumra::base
