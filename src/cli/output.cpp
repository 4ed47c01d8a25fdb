/*
 * Routes command text either to file descriptors 1 and 2 or, while a CaptureOutput lives, into
 * that capture's in-memory store. A global shared_ptr guarded by g_mutex names the active store.
 * print copies that pointer under the lock and appends under the store's own mutex, so a capture
 * destroyed meanwhile still keeps its store alive until the append ends. The terminal checks
 * answer false during capture.
 */
#include "cli/output.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "console/style.h"

namespace lumra::cli {

struct CaptureOutput::Store {
  std::mutex mutex;
  std::string out, err;
};

namespace {

std::mutex g_mutex;
std::shared_ptr<CaptureOutput::Store> g_capture;  // guarded by g_mutex

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // A signal interrupting the write retries it; any other error drops the rest of the text
      // silently.
      if (errno == EINTR) continue;
      return;
    }
    // Partial writes advance the view, so the loop repeats until every byte is written.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void print(int fd, std::string_view text) {
  std::shared_ptr<CaptureOutput::Store> capture;
  {
    std::lock_guard lock(g_mutex);
    capture = g_capture;
  }
  if (capture) {
    std::lock_guard lock(capture->mutex);
    (fd == 1 ? capture->out : capture->err).append(text);
    return;
  }
  write_all(fd, text);
}

}  // namespace

void print_out(std::string_view text) { print(1, text); }
void print_err(std::string_view text) { print(2, text); }

bool stdout_is_terminal() {
  std::lock_guard lock(g_mutex);
  return !g_capture && console::is_terminal(1);
}

bool stderr_is_terminal() {
  std::lock_guard lock(g_mutex);
  return !g_capture && console::is_terminal(2);
}

CaptureOutput::CaptureOutput() : store_(std::make_shared<Store>()) {
  std::lock_guard lock(g_mutex);
  g_capture = store_;
}

CaptureOutput::~CaptureOutput() {
  std::lock_guard lock(g_mutex);
  // Clears the global only if it still points at this store, so an older capture's destructor
  // never drops a newer capture.
  if (g_capture == store_) g_capture.reset();
}

std::string CaptureOutput::out() const {
  std::lock_guard lock(store_->mutex);
  return store_->out;
}

std::string CaptureOutput::err() const {
  std::lock_guard lock(store_->mutex);
  return store_->err;
}

}  // namespace lumra::cli
