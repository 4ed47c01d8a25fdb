/*
 * Keeps one process-wide progress log file in a lazily built static slot guarded by a mutex.
 * set_progress_log opens the new descriptor before taking the lock and then swaps it in, so a
 * failed open leaves the earlier file installed; close_progress_log empties the slot.
 * write_progress_line first reads the atomic flag without the lock, skipping all work when nothing
 * is installed, then writes under the lock and reports a failure only after releasing it.
 */
#include "console/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "console/render.h"
#include "console/terminal.h"

namespace lumra::console {
namespace {

constexpr std::string_view kTarget = "lumra_train::pipeline::progress";

// Owns the descriptor of the installed file.
class LogFd {
 public:
  LogFd() = default;
  explicit LogFd(int fd) : fd_(fd) {}
  // Moves leave the source at -1, so its destructor closes nothing.
  LogFd(LogFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LogFd& operator=(LogFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~LogFd() { reset(); }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

struct Slot {
  std::atomic<bool> installed{false};  // lets callers skip the work when no file is open
  std::mutex mutex;
  LogFd file;
  std::string path;
  bool write_failed = false;  // warned once for this file
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

void set_progress_log(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    throw base::Error(base::text::os_error_text(err))
        .add_context(fmt::format("cannot open progress log {}", base::display(path)));
  }
  LogFd opened(fd);
  LogFd previous;  // closed outside the lock
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  // The old descriptor moves into previous, which was declared before the lock, so it is destroyed
  // and closed after the lock is released.
  previous = std::move(s.file);
  s.file = std::move(opened);
  s.path = base::display(path);
  // A newly installed file gets its own one-time warning.
  s.write_failed = false;
  s.installed.store(true, std::memory_order_relaxed);
}

void close_progress_log() {
  LogFd previous;
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  previous = std::move(s.file);
  s.path.clear();
  s.installed.store(false, std::memory_order_relaxed);
}

bool progress_log_installed() { return slot().installed.load(std::memory_order_relaxed); }

void write_progress_line(std::string_view text) {
  if (!progress_log_installed()) return;
  std::string line = strip_escapes(text);
  line.push_back('\n');
  std::string failed_path;
  int failed_errno = 0;
  {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    // Checked again under the lock: the file may have been closed after the flag was read.
    if (s.file.get() < 0) return;
    // Cleared so that a failed write that leaves errno unset is reported as EIO.
    errno = 0;
    if (!write_all(s.file.get(), line) && !s.write_failed) {
      s.write_failed = true;
      failed_path = s.path;
      failed_errno = errno != 0 ? errno : EIO;
    }
  }
  // Reported outside the lock: the log sink may draw on the terminal.
  if (!failed_path.empty())
    base::log::warn(kTarget, "cannot write the progress log; later lines may be lost",
                    {{"path", failed_path}, {"error", base::text::os_error_text(failed_errno)}});
}

}  // namespace lumra::console
