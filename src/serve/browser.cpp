/*
 * Opens a URL in the desktop browser by spawning launcher commands in turn with posix_spawnp, the
 * URL appended as the last argument and also exported as LUMRA_OPEN_URL. The WSL check reads the
 * kernel release string once per process, and launch_browser_detached runs the same loop on its
 * own thread, only logging failures.
 */
#include "serve/browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <exception>
#include <fstream>
#include <optional>
#include <thread>

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "serve/file_index.h"

extern char** environ;

namespace lumra::serve {
namespace log = base::log;

namespace {
bool under_wsl() {
  // A function-local static is initialised once, thread-safely, and later calls reuse it; an
  // unreadable file leaves the string empty and gives false.
  static const bool wsl = [] {
    std::ifstream in("/proc/sys/kernel/osrelease");
    std::string release;
    std::getline(in, release);
    for (char& c : release) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return release.find("microsoft") != std::string::npos;
  }();
  return wsl;
}
}  // namespace

std::vector<std::vector<std::string>> default_browser_launchers() {
  std::vector<std::vector<std::string>> out;
  if (under_wsl())
    out.push_back(
        {"powershell.exe", "-NoProfile", "-NonInteractive", "-Command", "Start-Process $env:LUMRA_OPEN_URL", "--"});
  out.push_back({"xdg-open"});
  out.push_back({"gio", "open"});
  out.push_back({"gnome-open"});
  out.push_back({"kde-open", "--"});
  return out;
}

void launch_browser(const std::string& url, const std::vector<std::vector<std::string>>& launchers) {
  std::optional<base::Error> last;
  for (const auto& launcher : launchers) {
    std::vector<std::string> argv_text = launcher;
    argv_text.push_back(url);
    std::vector<char*> argv;
    // argv points into the strings of argv_text, which must stay alive until the spawn returns.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The URL also goes through the environment for the Windows launcher, which
    // must not see it as command text.
    std::vector<std::string> env_text;
    for (char** e = environ; e && *e; ++e) env_text.emplace_back(*e);
    env_text.push_back("LUMRA_OPEN_URL=" + url);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 0 to 2 of the child are opened on /dev/null, so the launcher cannot read the
    // terminal or write into the server's output.
    for (int fd = 0; fd <= 2; ++fd)
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawnp returns the error number itself; errno is not consulted.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      last = base::Error(base::text::os_error_text(rc)).add_context(fmt::format("cannot start {}", launcher[0]));
      continue;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    // For example, a launcher killed by signal 15 reports status 143.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // A launcher that started but failed ends the loop; only launchers that could not start let
    // the next one be tried.
    throw base::make_error("{} exited with status {}", launcher[0], code);
  }
  if (last) throw *last;
  throw base::Error("no browser launcher configured");
}

void launch_browser_detached(const std::string& url) {
  // The URL is captured by copy, so the detached thread does not depend on the caller's string.
  std::thread([url] {
    try {
      launch_browser(url, default_browser_launchers());
    } catch (const std::exception& e) {
      log::warn(kServerLogTarget, fmt::format("could not open a browser; visit {}", url),
                {{"error", std::string(e.what())}});
    }
  }).detach();
}

}  // namespace lumra::serve
