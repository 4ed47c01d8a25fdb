// Start-up errors, the banner, addresses shown, and the browser launch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "client.h"
#include "fixtures.h"
#include "serve/router.h"
#include "serve/server.h"
#include "support/temp_dir.h"

namespace lumra::test {
namespace {

using namespace lumra::serve;
namespace fs = std::filesystem;

std::string startup_error(const ServeArgs& args) {
  try {
    Viewer::start(args, {.print_banner = false});
  } catch (const base::Error& e) {
    return e.message();
  }
  return "";
}

TEST(ViewerStartup, ErrorsNameWhatFailed) {
  TempDir dir;
  write_text(dir / "file.txt", "x");
  EXPECT_EQ(startup_error({.dir = "missing-dir", .port = 0}),
            "cannot open directory missing-dir: No such file or directory (os error 2)");
  EXPECT_EQ(startup_error({.dir = dir / "file.txt", .port = 0}),
            fs::canonical(dir / "file.txt").string() + " is not a directory");

  ServeArgs args{.dir = dir.path(), .port = 0};
  auto first = Viewer::start(args, {.print_banner = false});
  args.port = first->port();
  EXPECT_EQ(startup_error(args), "cannot bind 127.0.0.1:" + std::to_string(args.port) +
                                     " (is another lumra serve running?): Address already in use (os error 98)");
}

TEST(ViewerStartup, UrlShowsTheRealPortAndALoopbackForUnspecifiedHosts) {
  TempDir dir;
  const struct {
    const char* host;
    const char* prefix;
  } cases[] = {{"127.0.0.1", "http://127.0.0.1:"},
               {"0.0.0.0", "http://127.0.0.1:"},
               {"::1", "http://[::1]:"},
               {"::", "http://127.0.0.1:"}};
  for (const auto& c : cases) {
    std::unique_ptr<Viewer> v;
    try {
      v = Viewer::start({.dir = dir.path(), .port = 0, .host = c.host}, {.print_banner = false});
    } catch (const base::Error& e) {
      // A machine without IPv6 cannot bind it.
      if (std::string(c.host).find(':') != std::string::npos) continue;
      throw;
    }
    EXPECT_NE(v->port(), 0);
    EXPECT_EQ(v->url(), c.prefix + std::to_string(v->port())) << c.host;
  }
}

// Bound to all interfaces, the viewer still refuses foreign Host names on
// requests that arrive on a loopback address (a DNS-rebinding page in a local
// browser); requests arriving on other addresses are answered whatever their Host.
TEST(ViewerStartup, AllInterfacesBindChecksHostOnLoopbackArrivals) {
  TempDir dir;
  const struct {
    const char* bind;
    const char* connect;
  } cases[] = {{"0.0.0.0", "127.0.0.1"}, {"::", "::1"}, {"::", "127.0.0.1"}};
  for (const auto& c : cases) {
    std::unique_ptr<RunningViewer> v;
    try {
      v = std::make_unique<RunningViewer>(ServeArgs{.dir = dir.path(), .host = c.bind});
    } catch (const base::Error&) {
      continue;  // a machine without IPv6
    }
    for (const auto& [host, status] : {std::pair{"evil.com", 403u},
                                       {"evil.com:80", 403u},
                                       {"localhost", 200u},
                                       {"127.0.0.1", 200u},
                                       {"[::1]:7878", 200u}}) {
      std::unique_ptr<Connection> conn;
      try {
        conn = std::make_unique<Connection>(c.connect, v->port());
      } catch (const std::exception&) {
        break;  // no IPv6 loopback, or a v6-only socket
      }
      EXPECT_EQ(conn->request("GET", "/api/files", {}, host).status, status)
          << c.bind << " " << c.connect << " " << host;
    }
  }
  const Router router = build_router(AppState::create(dir.path(), std::nullopt));
  Request outside{.method = "GET", .target = "/api/files", .headers = {{"Host", "viewer.example"}}};
  EXPECT_EQ(router.handle(outside).status, 200u);
  Request local = outside;
  local.on_loopback = true;
  EXPECT_EQ(router.handle(local).status, 403u);
}

TEST(ViewerStartup, BannerLines) {
  EXPECT_EQ(format_banner("http://127.0.0.1:7878", "/data/out", 0),
            "\n"
            "  \x1b[1mlumra\x1b[0m \x1b[2mviewer\x1b[0m\n"
            "  \x1b[2m/data/out\x1b[0m  0 file(s)\n"
            "  \x1b[1m\x1b[36mhttp://127.0.0.1:7878\x1b[0m\n"
            "  \x1b[2mCtrl-C to stop\x1b[0m\n"
            "\n");
}

// What Viewer::start prints on standard output when that is `fd`, with
// NO_COLOR as given (null: unset). `read_fd` reads it back.
std::string banner_printed_to(int fd, int read_fd, const char* no_color, const fs::path& dir) {
  const char* saved = std::getenv("NO_COLOR");
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  if (no_color)
    ::setenv("NO_COLOR", no_color, 1);
  else
    ::unsetenv("NO_COLOR");
  std::fflush(stdout);
  const int kept = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  { auto viewer = Viewer::start({.dir = dir, .port = 0}); }
  std::fflush(stdout);
  ::dup2(kept, STDOUT_FILENO);
  ::close(kept);
  if (old)
    ::setenv("NO_COLOR", old->c_str(), 1);
  else
    ::unsetenv("NO_COLOR");
  // A terminal hands the bytes over a little later: wait for the last line.
  std::string text;
  char buf[4096];
  for (;;) {
    pollfd p{read_fd, POLLIN, 0};
    const bool complete = text.find("Ctrl-C to stop") != std::string::npos;
    if (::poll(&p, 1, complete ? 50 : 5000) <= 0) break;
    const ssize_t n = ::read(read_fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// The banner carries styles only on a terminal and without NO_COLOR, as the
// command line's reports do; a pipe or a file gets plain text.
TEST(ViewerStartup, BannerStyledOnlyOnATerminalWithoutNoColor) {
  TempDir dir;
  EXPECT_EQ(format_banner("http://127.0.0.1:7878", "/data/out", 3, false),
            "\n  lumra viewer\n  /data/out  3 file(s)\n  http://127.0.0.1:7878\n  Ctrl-C to stop\n\n");
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::fcntl(pipe_fds[0], F_SETFL, ::fcntl(pipe_fds[0], F_GETFL) | O_NONBLOCK);
  const struct {
    const char* name;
    bool terminal;
    const char* no_color;
    bool styled;
  } cases[] = {{"terminal", true, nullptr, true},
               {"terminal, empty NO_COLOR", true, "", true},
               {"terminal, NO_COLOR", true, "1", false},
               {"pipe", false, nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.terminal ? banner_printed_to(slave, master, c.no_color, dir.path())
                                        : banner_printed_to(pipe_fds[1], pipe_fds[0], c.no_color, dir.path());
    EXPECT_NE(text.find("Ctrl-C to stop"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b') != std::string::npos, c.styled) << text;
  }
  for (const int fd : {master, slave, pipe_fds[0], pipe_fds[1]}) ::close(fd);
}

TEST(BrowserLaunch, FirstLauncherThatStartsDecides) {
  const std::string url = "http://127.0.0.1:1";
  EXPECT_NO_THROW(launch_browser(url, {{"/nonexistent/launcher"}, {"true"}}));
  try {
    launch_browser(url, {{"/nonexistent/launcher"}, {"false"}, {"true"}});
    FAIL() << "expected an error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "false exited with status 1");
  }
  try {
    launch_browser(url, {{"/nonexistent/a"}, {"/nonexistent/b"}});
    FAIL() << "expected an error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "cannot start /nonexistent/b: No such file or directory (os error 2)");
  }
}

TEST(BrowserLaunch, ServingDoesNotWaitForTheLauncher) {
  // PATH holds only a launcher that never returns on its own.
  TempDir dir;
  write_text(dir / "bin/xdg-open", "#!/bin/sh\nsleep 3\n");
  fs::permissions(dir / "bin/xdg-open", fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  setenv("PATH", (dir / "bin").c_str(), 1);
  {
    RunningViewer v({.dir = dir.path(), .open = true});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(get(v.port(), "/api/files").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace lumra::test
