// Start-up, serving and shutdown of the viewer.
//
// Start-up, in order (the first failure ends it with the error named):
//   canonicalize dir            "cannot open directory {dir}: <os text>"
//   check it is a folder        "{canonical} is not a directory"
//   first scan                  "failed to scan {canonical}: ..."
//   bind (reuse address, 128)   "cannot bind {addr} (is another lumra serve running?): <os text>"
//   read the local address      "cannot read local address: <os text>"
//   banner on standard output
// Then serving starts, and only after that is a browser launched (when asked) on
// a detached thread: a launcher that hangs never holds up the server.
//
// Threads: a few socket threads run the connections (HTTP/1.1, keep-alive); a
// blocking-task pool runs every handler that touches files or decodes audio and
// reads streamed bodies, so the socket threads never block on the disk.
//
// Idle connections: a connection is closed when a whole request has not arrived
// within the idle timeout of the server starting to wait for it (a client that
// connects and sends nothing, half a request, or nothing after a keep-alive
// answer), or when, while a response is sent, the client acknowledges no byte
// of it for that long (checked when the timer runs out, so a connection that
// stops reading goes after one to two timeouts).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "serve/file_index.h"

namespace lumra::serve {

// How long a connection may keep the server waiting: for a whole request, or
// for any progress while a response is sent.
inline constexpr std::chrono::seconds kIdleTimeout{30};

// What `lumra serve` is given.
struct ServeArgs {
  std::filesystem::path dir;
  std::uint16_t port = 7878;
  std::string host = "127.0.0.1";  // an IP address literal, v4 or v6
  bool open = false;
  std::optional<std::filesystem::path> audio = std::nullopt;
};

// Knobs that the command line does not expose (tests and benchmarks set them).
struct ViewerOptions {
  bool print_banner = true;
  // Styles (bold, dim, colour) in the banner; unset: `stdout_wants_styles()`.
  std::optional<bool> banner_styles = std::nullopt;
  unsigned io_threads = 0;        // 0: min(CPUs, 4)
  unsigned blocking_threads = 0;  // 0: CPUs clamped to 2..8
  std::size_t peak_cache_bytes = kDefaultPeakCacheBytes;
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
};

// A one-shot signal: `send` once (more calls do nothing), wait from elsewhere.
class Shutdown {
 public:
  void send();
  bool sent() const;
  void wait() const;
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool sent_ = false;
};

class Server;

// A started viewer: bound, banner printed, not yet serving.
class Viewer {
 public:
  // Runs the start-up; throws base::Error as described above.
  static std::unique_ptr<Viewer> start(const ServeArgs& args, const ViewerOptions& options = {});
  ~Viewer();
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  const std::string& url() const { return url_; }
  std::uint16_t port() const { return port_; }
  const AppState& state() const;
  // Connections open right now.
  std::size_t connections() const;

  // Serves until `shutdown` is sent, then closes the listener, drops open
  // connections and waits for running handlers (peak computations) to finish.
  void run(const Shutdown& shutdown);

 private:
  Viewer() = default;
  std::unique_ptr<Server> server_;
  std::string url_;
  std::uint16_t port_ = 0;
  bool open_ = false;
};

// `lumra serve`: start-up and serving on the calling thread until the process
// ends. Returns only by throwing (a start-up error).
[[noreturn]] void serve_command(const ServeArgs& args);

// The Python form: 127.0.0.1, serves until `shutdown` is sent. Throws start-up
// errors.
void serve_task(const std::filesystem::path& dir, const std::optional<std::filesystem::path>& audio, std::uint16_t port,
                bool open, const Shutdown& shutdown);

// The six banner lines, with their ANSI styles when `styled`.
std::string format_banner(const std::string& url, const std::filesystem::path& root, std::size_t count,
                          bool styled = true);
void print_banner(const std::string& url, const std::filesystem::path& root, std::size_t count, bool styled);

// Whether text for standard output may carry styles: it is a terminal and
// NO_COLOR does not ask for plain text (console::styles_wanted, the command
// line's rule for its reports).
bool stdout_wants_styles();

// Launchers tried in order by `launch_browser`, each given the URL last.
std::vector<std::vector<std::string>> default_browser_launchers();
// Tries the launchers in order and waits for the first that starts; throws
// base::Error when none starts ("cannot start {cmd}: <os text>" of the last) or
// when it exits with a failure ("{cmd} exited with status {n}").
void launch_browser(const std::string& url, const std::vector<std::vector<std::string>>& launchers);
// `launch_browser` with the default launchers on a detached thread; a failure is
// logged (WARN "could not open a browser; visit {url}").
void launch_browser_detached(const std::string& url);

}  // namespace lumra::serve
